// The coded block's headers, encoded and decoded field by field.
#include "codec/coded_format.h"

#include <cstring>

namespace {

uint32_t Get32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

void DecodeCodedHeader(const uint8_t raw[kCodedHeaderSize], CodedHeader* h) {
  h->coding = Get32(raw);
  h->decodedLength = Get32(raw + 4);
  h->decodedCRC = Get32(raw + 8);
  h->codedLength = Get32(raw + 12);
  h->baseLength = Get32(raw + 16);
  h->codedCRC = Get32(raw + 20);
}

void EncodeCodedHeader(const CodedHeader& h, uint8_t raw[kCodedHeaderSize]) {
  Put32(raw, h.coding);
  Put32(raw + 4, h.decodedLength);
  Put32(raw + 8, h.decodedCRC);
  Put32(raw + 12, h.codedLength);
  Put32(raw + 16, h.baseLength);
  Put32(raw + 20, h.codedCRC);
}

uint32_t PieceHeaderLength(uint32_t coding) {
  return kPieceHeaderSize + (coding == CODING_DELTA ? kPieceBaseSize : 0);
}

void DecodePieceHeader(const uint8_t* raw, PieceHeader* p) {
  memset(p, 0, sizeof *p);
  p->coding = Get32(raw);
  p->decodedLength = Get32(raw + 4);
  p->codedLength = Get32(raw + 8);
  if (p->coding != CODING_DELTA) return;
  p->baseLength = Get32(raw + 12);
  memcpy(p->baseName, raw + 16, sizeof p->baseName);
}

void EncodePieceHeader(const PieceHeader& p, uint8_t* raw) {
  Put32(raw, p.coding);
  Put32(raw + 4, p.decodedLength);
  Put32(raw + 8, p.codedLength);
  if (p.coding != CODING_DELTA) return;
  Put32(raw + 12, p.baseLength);
  memcpy(raw + 16, p.baseName, sizeof p.baseName);
}
