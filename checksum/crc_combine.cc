// Combining checksums: polynomial arithmetic modulo the checksum's polynomial
// in the register's own reflected form, where bit 31 holds the coefficient of
// x^0 and bit 0 that of x^31.
#include "checksum/crc_combine.h"

#include "checksum/crc_register.h"

namespace {

constexpr uint32_t kReflectedPoly = 0xEDB88320u;  // 0x04C11DB7 reversed
constexpr uint32_t kOne = 0x80000000u;            // the polynomial 1

// a * b modulo the polynomial, both reflected.
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = kOne; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kReflectedPoly : b >> 1;  // b * x
  }
  return product;
}

struct PowerTable {
  uint32_t power[64];  // x^(2^k) modulo the polynomial, reflected
};

constexpr PowerTable MakePowerTable() {
  PowerTable t{};
  uint32_t p = kOne >> 1;  // x^1
  for (int k = 0; k < 64; ++k) {
    t.power[k] = p;
    p = MultiplyModP(p, p);
  }
  return t;
}

constexpr PowerTable kPowers = MakePowerTable();

// x^(8 * count) modulo the polynomial: one product per set bit of the count.
uint32_t ZeroBytesFactor(uint64_t count) {
  uint32_t factor = kOne;
  for (int k = 3; count != 0 && k < 64; ++k, count >>= 1) {
    if (count & 1) factor = MultiplyModP(kPowers.power[k], factor);
  }
  return factor;
}

}  // namespace

uint32_t CRCRegisterOf(uint32_t checksum) { return ReverseBits(checksum ^ 0xFFFFFFFFu, 32); }

uint32_t CRCZeroBytes(uint32_t crcRegister, uint64_t count) {
  return MultiplyModP(ZeroBytesFactor(count), crcRegister);
}

uint32_t CRCAppendRange(uint32_t crcRegister, uint32_t rangeRegister, uint64_t rangeLength) {
  return rangeRegister ^ CRCZeroBytes(crcRegister ^ 0xFFFFFFFFu, rangeLength);
}

uint32_t CRCCombine(uint32_t checksumA, uint32_t checksumB, uint64_t lengthB) {
  return CRCFinish(CRCAppendRange(CRCRegisterOf(checksumA), CRCRegisterOf(checksumB), lengthB));
}
