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

uint32_t PutVarint(uint8_t* out, uint32_t v) {
  uint32_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = (uint8_t)(v | 0x80);
  out[n++] = (uint8_t)v;
  return n;
}

uint32_t ZigZag(int32_t v) { return ((uint32_t)v << 1) ^ (uint32_t)(v >> 31); }
int32_t UnZigZag(uint32_t v) { return (int32_t)((v >> 1) ^ (0u - (v & 1))); }

uint32_t EncodePieceHeader(const PieceHeader& p, uint8_t* raw) {
  uint32_t n = 0;
  raw[n++] = (uint8_t)p.coding;
  n += PutVarint(raw + n, p.decodedLength);
  if (p.coding != CODING_DELTA) return n;
  n += PutVarint(raw + n, p.baseLength);
  const uint32_t nameLength = (uint32_t)strnlen(p.baseName, sizeof p.baseName);
  raw[n++] = (uint8_t)nameLength;
  memcpy(raw + n, p.baseName, nameLength);
  return n + nameLength;
}
