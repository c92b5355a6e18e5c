// The checksum's table and its reference register update.
#include "checksum/crc_register.h"

// Computes a bit-reversed CRC-32 with one table lookup per byte. The update functions build the
// shared table on first use, and the caller carries the register from call to call, so data may
// come in pieces.
uint32_t CRCTable[256];
uint16_t CRCTableReady = 0;

uint32_t ReverseBits(uint32_t value, int width) {
  uint32_t result = value;
  for (int k = 0; k < width; ++k) {
    uint32_t bit = 1u << (width - 1 - k);
    if (value & (1u << k)) result |= bit; else result &= ~bit;
  }
  return result;
}

void BuildCRCTable(uint32_t* table) {
  const uint32_t poly = ReverseBits(0x04C11DB7u, 32);
  // Entry 0 is not written: it must already be zero, as static storage makes it in CRCTable.
  for (uint32_t n = 1; n < 256; ++n) {
    uint32_t v = 0;
    // bit 8 marks the end of the eight data bits
    for (uint32_t b = n | 0x100; b != 1; b >>= 1) {
      uint32_t out = v & 1;
      v >>= 1;
      if (out) v ^= poly;
      if (b & 1) v ^= poly;
    }
    table[n] = v;
  }
  CRCTableReady = 1;
}

void EnsureCRCTable() {
  if (CRCTableReady == 0) BuildCRCTable(CRCTable);
}

uint32_t CRCUpdate(const void* data, uint32_t count, uint32_t crcRegister) {
  // The lookups below need the filled table, even when CRCUpdate is called directly.
  EnsureCRCTable();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < count; ++i) crcRegister = CRCTable[(crcRegister ^ p[i]) & 0xFF] ^ (crcRegister >> 8);
  return crcRegister;
}

uint32_t BufferCRC(const void* data, uint32_t length) {
  EnsureCRCTable();
  return CRCFinish(CRCUpdate(data, length, 0xFFFFFFFFu));
}
