// The coded block's headers, encoded and decoded field by field.
#include "codec/coded_format.h"

#include <cstring>

#include "platform/endian.h"

void DecodeCodedHeader(const uint8_t raw[kCodedHeaderSize], CodedHeader* h) {
  h->coding = GetU32(raw);
  h->decodedLength = GetU32(raw + 4);
  h->decodedCRC = GetU32(raw + 8);
  h->codedLength = GetU32(raw + 12);
  h->baseLength = GetU32(raw + 16);
  h->codedCRC = GetU32(raw + 20);
}

void EncodeCodedHeader(const CodedHeader& h, uint8_t raw[kCodedHeaderSize]) {
  PutU32(raw, h.coding);
  PutU32(raw + 4, h.decodedLength);
  PutU32(raw + 8, h.decodedCRC);
  PutU32(raw + 12, h.codedLength);
  PutU32(raw + 16, h.baseLength);
  PutU32(raw + 20, h.codedCRC);
}

uint32_t PieceHeaderLength(uint32_t coding) {
  return kPieceHeaderSize + (coding == CODING_DELTA ? kPieceBaseSize : 0);
}

void DecodePieceHeader(const uint8_t* raw, PieceHeader* p) {
  memset(p, 0, sizeof *p);
  p->coding = GetU32(raw);
  p->decodedLength = GetU32(raw + 4);
  p->codedLength = GetU32(raw + 8);
  if (p->coding != CODING_DELTA) return;
  p->baseLength = GetU32(raw + 12);
  memcpy(p->baseName, raw + 16, sizeof p->baseName);
}

void EncodePieceHeader(const PieceHeader& p, uint8_t* raw) {
  PutU32(raw, p.coding);
  PutU32(raw + 4, p.decodedLength);
  PutU32(raw + 8, p.codedLength);
  if (p.coding != CODING_DELTA) return;
  PutU32(raw + 12, p.baseLength);
  memcpy(raw + 16, p.baseName, sizeof p.baseName);
}
