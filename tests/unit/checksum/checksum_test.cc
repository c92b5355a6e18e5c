// The checksum engine: check values, agreement with an independent CRC-32,
// block and spinner counts, and its failure lines.
#include <gtest/gtest.h>

#include <cstring>

#include "checksum/crc.h"
#include "driver/banner.h"
#include "driver/spinner.h"
#include "driver/messages.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#ifdef ORVEX_HAVE_ZLIB
#include <zlib.h>
#endif

using namespace testsupport;

namespace {

// These are the usual CRC-32 values with their 32 bits reversed: for "123456789" the standard
// gives 0xCBF43926, which reads backwards as 0x649C2FD3.
struct CheckValue {
  const char* input;
  uint32_t checksum;
} const kCheckValues[] = {{"123456789", 0x649C2FD3u}, {"abc", 0x438224ACu}, {"", 0x00000000u}};

TEST(Checksum, CheckValues) {
  for (const CheckValue& c : kCheckValues) {
    EXPECT_EQ(BufferCRC(c.input, (uint32_t)strlen(c.input)), c.checksum) << c.input;
  }
}

TEST(Checksum, TableAndBitReversal) {
  uint32_t table[256] = {};
  BuildCRCTable(table);
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 0x77073096u);
  // Index 128 has only bit 7 set, which reaches the low bit after seven shifts, so the eighth step
  // leaves the reflected polynomial itself.
  EXPECT_EQ(table[128], 0xEDB88320u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);
  EXPECT_EQ(ReverseBits(0x04C11DB7u, 32), 0xEDB88320u);
  EXPECT_EQ(ReverseBits(0x1u, 4), 0x8u);
  // Only the low four bits turn round: 0xF1 has 0001 there, which becomes 1000, and the upper 0xF
  // stays, giving 0xF8.
  EXPECT_EQ(ReverseBits(0xF1u, 4), 0xF8u) << "bits above the width keep their value";
}

#ifdef ORVEX_HAVE_ZLIB
TEST(Checksum, EqualsTheStandardCrcBitReversed) {
  // The lengths lie on both sides of powers of two and of the 64000-byte block, and each length
  // seeds its own data.
  for (size_t length : {1u, 2u, 3u, 7u, 8u, 15u, 16u, 63u, 255u, 1000u, 4096u, 64000u, 64001u, 200003u}) {
    std::string data = RandomBytes(length, (uint32_t)length);
    uint32_t standard = (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(data.data()), (uInt)length);
    EXPECT_EQ(BufferCRC(data.data(), (uint32_t)length), ReverseBits(standard, 32)) << length;
  }
}
#endif

// A file over the host layer that counts its reads, so the engine's blocks
// can be seen.
struct CountingFile {
  // The methods below cast the File pointer straight back to a CountingFile, so this must stay the
  // first member.
  File base;
  File* real;
  int reads;
  std::vector<uint32_t> sizes;
};
int64_t CountRead(File* f, void* b, uint32_t n) {
  CountingFile* c = reinterpret_cast<CountingFile*>(f);
  ++c->reads;
  // Records the size asked for, not the bytes returned, so a short read still shows the block the
  // engine wanted.
  c->sizes.push_back(n);
  return FileRead(c->real, b, n);
}
int64_t CountWrite(File* f, const void* b, uint32_t n) { return FileWrite(reinterpret_cast<CountingFile*>(f)->real, b, n); }
bool CountSeek(File* f, int64_t p) { return FileSeek(reinterpret_cast<CountingFile*>(f)->real, p); }
int64_t CountTell(File* f) { return FileTell(reinterpret_cast<CountingFile*>(f)->real); }
int64_t CountLength(File* f) { return FileLength(reinterpret_cast<CountingFile*>(f)->real); }
// Closes only the wrapped file; the CountingFile itself is a local of the test, and its counts can
// still be read afterwards.
bool CountClose(File* f) { return FileClose(reinterpret_cast<CountingFile*>(f)->real); }
const FileMethods kCounting = {CountRead, CountWrite, CountSeek, CountTell, CountLength, CountClose,
                              CopyThroughBuffer};

class ChecksumFileTest : public ::testing::Test {
 protected:
  // Rewrites the same path on each call, so a test closes one file before opening the next. The
  // caller passes &f.base to the engine and closes it through the same pointer.
  CountingFile Open(const std::string& content) {
    path_ = dir_ / "data";
    WriteFile(path_, content);
    File* real = HostFileSystem()->Open(path_.c_str(), OPEN_READ);
    EXPECT_NE(real, nullptr);
    return CountingFile{{&kCounting}, real, 0, {}};
  }
  TempDir dir_;
  std::string path_;
};

// An empty range reads nothing yet still turns the spinner once; a longer one turns it once per
// block, so 64001 bytes give reads of 64000 and 1 and two steps.
TEST_F(ChecksumFileTest, BlocksAndSpinnerSteps) {
  struct Case {
    int32_t length;
    std::vector<uint32_t> reads;
    int spins;
  } cases[] = {
      {0, {}, 1}, {1, {1}, 1}, {64000, {64000}, 1}, {64001, {64000, 1}, 2}, {128000, {64000, 64000}, 2},
  };
  for (const Case& c : cases) {
    // Ten spare bytes keep the range, which starts at offset 3, inside the file, so a read that
    // ran on too far would return data and show up in the sizes.
    std::string content = RandomBytes((size_t)c.length + 10, 11);
    CountingFile f = Open(content);
    // Position 7 differs from the range's start at 3 and, for these lengths, from its end, so
    // finding it again afterwards means it was put back.
    FileSeek(&f.base, 7);
    uint16_t before = g_spinnerCounter;
    uint32_t got = 0;
    EXPECT_TRUE(Completes([&] { got = ValidateFP(&f.base, 3, c.length); })) << c.length;
    EXPECT_EQ(got, BufferCRC(content.data() + 3, (uint32_t)c.length)) << c.length;
    EXPECT_EQ(f.sizes, c.reads) << c.length;
    // The counter is 16 bits wide; casting the difference back to that width keeps it right when
    // the counter wraps.
    EXPECT_EQ((uint16_t)(g_spinnerCounter - before), c.spins) << c.length;
    EXPECT_EQ(FileTell(&f.base), 7) << "the position is restored";
    FileClose(&f.base);
  }
}

// RunTrapped takes a plain function and a context pointer, so the call under test sits here rather
// than in a lambda.
void RangePastTheEnd(void* context) {
  File* f = static_cast<File*>(context);
  // In the 64000-byte file the first block, starting at 10, finds only 63990 bytes, so the failure
  // is already met there.
  ValidateFP(f, 10, 64010);
}

TEST_F(ChecksumFileTest, RangePastTheEndIsAReadError) {
  CountingFile f = Open(RandomBytes(64000, 3));
  FailureTrap trap;
  EXPECT_FALSE(RunTrapped(&trap, RangePastTheEnd, &f.base));
  EXPECT_TRUE(trap.fatal);
  EXPECT_STREQ(trap.message, "ERROR: (ValidateFP) File Read Error!");
  FileClose(&f.base);
}

TEST_F(ChecksumFileTest, FileChecksumOfMissingAndPresentFiles) {
  std::string content = RandomBytes(70000, 5);
  WriteFile(dir_ / "present.bin", content);
  std::string cwd = std::string(getenv("PWD") ? getenv("PWD") : ".");
  // The names below are relative, so the working directory has to be the temporary one while they
  // are looked up.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  uint16_t before = g_spinnerCounter;
  // A start value of 1 tells a returned 0 for the missing file from a variable left untouched.
  uint32_t missing = 1, present = 0, folded = 0;
  EXPECT_TRUE(Completes([&] { missing = FileCRC("missing.bin"); }));
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(g_spinnerCounter, before) << "a file that cannot be opened turns no spinner";
  EXPECT_TRUE(Completes([&] {
    present = FileCRC("present.bin");
    folded = FileCRC("PRESENT.BIN");
  }));
  EXPECT_EQ(present, BufferCRC(content.data(), (uint32_t)content.size()));
  EXPECT_EQ(folded, BufferCRC(content.data(), (uint32_t)content.size())) << "names fold case";
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(ChecksumFileTest, SilentRangeChecksum) {
  std::string content = RandomBytes(100000, 6);
  CountingFile f = Open(content);
  uint16_t before = g_spinnerCounter;
  uint32_t sum = 0;
  // Unlike ValidateFP, this reports failure through its result and leaves the spinner alone, so it
  // needs no trap around it.
  EXPECT_TRUE(RangeCRC(&f.base, 5, 90000, &sum));
  EXPECT_EQ(sum, BufferCRC(content.data() + 5, 90000));
  EXPECT_EQ(g_spinnerCounter, before);
  // The range ends at 100001, a single byte beyond the 100000 in the file.
  EXPECT_FALSE(RangeCRC(&f.base, 50000, 50001, &sum)) << "past the end";
  FileClose(&f.base);
}

TEST_F(ChecksumFileTest, SelfVerifiedFile) {
  std::string body = RandomBytes(1000, 8);
  uint32_t sum = BufferCRC(body.data(), (uint32_t)body.size());
  std::string stored(4, '\0');
  // The checksum follows the body as four bytes, lowest first: 0x11223344 would be stored as 44 33
  // 22 11.
  for (int i = 0; i < 4; ++i) stored[i] = (char)(sum >> (8 * i));
  WriteFile(dir_ / "good", body + stored);
  // One flipped bit in the stored checksum, with the body unchanged, is enough to turn the
  // verdict.
  stored[0] ^= 1;
  WriteFile(dir_ / "bad", body + stored);
  std::string good = dir_ / "good", bad = dir_ / "bad";
  // Starting at -1 keeps a verdict that was not set apart from both real answers, 0 and 1.
  int goodVerdict = -1, badVerdict = -1;
  EXPECT_TRUE(Completes([&] {
    goodVerdict = SelfVerify(good.c_str());
    badVerdict = SelfVerify(bad.c_str());
  }));
  EXPECT_EQ(goodVerdict, 1);
  EXPECT_EQ(badVerdict, 0);
}

}  // namespace
