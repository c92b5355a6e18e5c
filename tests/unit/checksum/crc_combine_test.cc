// Combined checksums against the reference computed over the joined bytes:
// every split of many lengths, empty parts on either side, long runs of
// zeros, and registers other than the preset.
#include "checksum/crc_combine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checksum/crc.h"
#include "tests/support/support.h"

namespace {

// Returns the raw register without CRCFinish, so results can be carried on from or compared with
// other registers; the default is the preset that a fresh checksum starts from.
uint32_t Reference(const std::string& bytes, uint32_t crcRegister = 0xFFFFFFFFu) {
  return CRCUpdate(bytes.data(), (uint32_t)bytes.size(), crcRegister);
}

TEST(CRCCombine, RegisterOfUndoesFinish) {
  for (uint32_t r : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0x9E3779B9u})
    EXPECT_EQ(CRCRegisterOf(CRCFinish(r)), r) << std::hex << r;
}

TEST(CRCCombine, EverySplitOfManyLengths) {
  const std::string data = testsupport::RandomBytes(1100, 7);
  const size_t lengths[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 63, 64, 65, 255, 256, 257, 1023, 1100};
  for (size_t n : lengths) {
    const std::string whole = data.substr(0, n);
    // Splits 0 and n are included, so either part can be empty, and for length 0 both are.
    for (size_t split = 0; split <= n; ++split) {
      const std::string a = whole.substr(0, split), b = whole.substr(split);
      // Both inputs are finished checksums, each begun from the preset; the length passed is that
      // of the second part, whose bytes the first checksum has to be carried across.
      ASSERT_EQ(CRCCombine(BufferCRC(a.data(), (uint32_t)a.size()), BufferCRC(b.data(), (uint32_t)b.size()), b.size()),
                BufferCRC(whole.data(), (uint32_t)whole.size()))
          << "length " << n << " split " << split;
    }
  }
}

TEST(CRCCombine, ManyPiecesInTurn) {
  const std::string data = testsupport::RandomBytes(300000, 11);
  const size_t pieces[] = {0, 64000, 1, 0, 3, 12345, 64001, 7, 99999, 0, 2};
  // The checksum of no bytes is the neutral start: combining it with the first piece must give
  // that piece's own checksum.
  uint32_t combined = BufferCRC("", 0);
  size_t at = 0;
  for (size_t n : pieces) {
    // Each result feeds the next step, so a wrong one would spoil those after it; checking every
    // prefix shows which piece did it.
    combined = CRCCombine(combined, BufferCRC(data.data() + at, (uint32_t)n), n);
    at += n;
    ASSERT_EQ(combined, BufferCRC(data.data(), (uint32_t)at)) << "after " << at << " bytes";
  }
}

TEST(CRCCombine, ZeroBytesMatchesTheReference) {
  const std::string zeros(200000, '\0');
  const size_t counts[] = {0, 1, 2, 3, 5, 8, 13, 64, 127, 128, 129, 4096, 65535, 65536, 199999, 200000};
  // Register 0 stays 0 over any run of zeros, while the others have to change as the reference
  // does.
  for (uint32_t r : {0xFFFFFFFFu, 0u, 0x9E3779B9u, 0x00000080u, 0x80000000u}) {
    for (size_t n : counts)
      ASSERT_EQ(CRCZeroBytes(r, n), Reference(zeros.substr(0, n), r)) << "register " << std::hex << r << " count " << n;
  }
}

// Carrying a register over 2^32 zero bytes and more: the long way round is a
// register update over the same zeros in pieces.
TEST(CRCCombine, ZeroBytesBeyondThirtyTwoBits) {
  // This is 4294967299; a count cut to 32 bits would advance the register by just 3 bytes. The
  // loop below takes 4096 pieces of 1 MiB and then those 3.
  const uint64_t big = (1ull << 32) + 3;
  uint32_t stepped = 0x9E3779B9u;
  uint64_t left = big;
  const uint64_t piece = 1ull << 20;
  while (left > 0) {
    uint64_t n = left < piece ? left : piece;
    stepped = CRCZeroBytes(stepped, n);
    left -= n;
  }
  EXPECT_EQ(CRCZeroBytes(0x9E3779B9u, big), stepped);
}

TEST(CRCCombine, AppendRangeFromAnyRegister) {
  const std::string data = testsupport::RandomBytes(5000, 3);
  for (uint32_t r : {0xFFFFFFFFu, 0u, 0x9E3779B9u, 0x00000080u})
    for (size_t n : {0, 1, 9, 100, 4999, 5000}) {
      const std::string b = data.substr(0, n);
      // Takes registers, not finished checksums: b's own register begins at the preset, and the
      // result must equal running b's bytes on from r. With n = 0 that is r itself.
      ASSERT_EQ(CRCAppendRange(r, Reference(b), n), Reference(b, r)) << "register " << std::hex << r << " length " << n;
    }
}

}  // namespace
