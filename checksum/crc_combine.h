// Checksums of joined ranges from the checksums of their parts. The register
// update is affine over GF(2): the register after a range B from a register r
// is B's register from the preset with (r XOR preset) carried over |B| zero
// bytes XORed in, and carrying a register over n zero bytes is a product with
// x^(8n) modulo the polynomial, which takes O(log n) multiplications. So a
// range whose checksum is already known need not be read again to be part of
// a larger one.
#pragma once

#include <cstdint>

// The register the checksum `checksum` was finished from (CRCFinish undone).
uint32_t CRCRegisterOf(uint32_t checksum);

// The register after `count` zero bytes from `crcRegister`; the same as
// CRCUpdate over that many zeros, for any count.
uint32_t CRCZeroBytes(uint32_t crcRegister, uint64_t count);

// The register after a range B from `crcRegister`, given B's register from
// the preset 0xFFFFFFFF (`rangeRegister`) and B's length: the same as
// CRCUpdate over B's bytes from `crcRegister`.
uint32_t CRCAppendRange(uint32_t crcRegister, uint32_t rangeRegister, uint64_t rangeLength);

// The checksum of A||B from A's checksum, B's checksum and B's length.
uint32_t CRCCombine(uint32_t checksumA, uint32_t checksumB, uint64_t lengthB);
