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

uint32_t PutVarint(uint8_t* out, uint32_t v) {
  uint32_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = (uint8_t)(v | 0x80);
  out[n++] = (uint8_t)v;
  return n;
}

uint32_t GetVarint(const uint8_t* in, uint32_t n, uint32_t* v) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < n && i < kMaxVarintSize; ++i) {
    if (i == kMaxVarintSize - 1 && in[i] > 0x0F) return 0;
    value |= (uint32_t)(in[i] & 0x7F) << (7 * i);
    if (!(in[i] & 0x80)) {
      *v = value;
      return i + 1;
    }
  }
  return 0;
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
