// The fast register updates against the reference CRCUpdate: every length up
// to a few blocks of each path's inner loop, every alignment within a cache
// line, large buffers, and the known checksums. Each path is tested on its
// own where the CPU can run it, plus the one CRCUpdateFast picks.
#include "checksum/crc_fast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checksum/crc.h"
#include "tests/support/support.h"

namespace {

using UpdatePath = uint32_t (*)(const void*, uint64_t, uint32_t);

struct PathCase {
  const char* name;
  UpdatePath update;
  bool (*available)();
};

// Failure messages name the path rather than dumping the record's bytes.
void PrintTo(const PathCase& path, std::ostream* os) { *os << path.name; }

bool Always() { return true; }

const PathCase kPaths[] = {
    {"dispatch", CRCUpdateFast, Always},
    {"slice8", CRCUpdateSlice8, Always},
#if defined(__x86_64__)
    {"pclmul", CRCUpdateClmul, CRCClmulAvailable},
    {"vpclmul", CRCUpdateVpclmul, CRCVpclmulAvailable},
#endif
};

// Registers a range may start from: the preset, zero, and values that light
// up each byte of the register differently.
const uint32_t kStartRegisters[] = {0xFFFFFFFFu, 0x00000000u, 0x9E3779B9u, 0x00000080u, 0x80000000u};

std::vector<uint8_t> RandomBuffer(size_t n, uint32_t seed) {
  std::string s = testsupport::RandomBytes(n, seed);
  return std::vector<uint8_t>(s.begin(), s.end());
}

class CRCFastPath : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " needs CPU features this machine lacks";
  }
  uint32_t Update(const void* data, uint64_t count, uint32_t crcRegister) {
    return GetParam().update(data, count, crcRegister);
  }
};

TEST_P(CRCFastPath, KnownChecksums) {
  const struct {
    const char* input;
    uint32_t checksum;
  } cases[] = {{"123456789", 0x649C2FD3u}, {"abc", 0x438224ACu}, {"", 0x00000000u}};
  for (const auto& c : cases)
    EXPECT_EQ(CRCFinish(Update(c.input, strlen(c.input), 0xFFFFFFFFu)), c.checksum) << "input \"" << c.input << "\"";
}

// Each length gets a buffer of exactly its size, so that a read past the end
// shows under the sanitizers, and the reference is run alongside byte by byte.
TEST_P(CRCFastPath, EveryLengthUpTo4096MatchesReference) {
  const std::vector<uint8_t> data = RandomBuffer(4096, 11);
  for (uint32_t start : kStartRegisters) {
    uint32_t expected = start;
    for (size_t n = 0; n <= data.size(); ++n) {
      if (n > 0) expected = CRCUpdate(&data[n - 1], 1, expected);
      std::vector<uint8_t> exact(data.begin(), data.begin() + n);
      ASSERT_EQ(Update(exact.data(), n, start), expected) << "length " << n << ", register 0x" << std::hex << start;
    }
  }
}

TEST_P(CRCFastPath, EveryAlignmentMatchesReference) {
  const std::vector<uint8_t> data = RandomBuffer(64 + 5000, 12);
  const uint32_t lengths[] = {1,   7,   8,   15,  16,  17,  31,  32,  33,  127,  128,  129,
                             143, 255, 256, 257, 287, 303, 511, 512, 513, 1000, 4095, 5000};
  for (uint32_t offset = 0; offset < 64; ++offset)
    for (uint32_t n : lengths)
      ASSERT_EQ(Update(&data[offset], n, 0x9E3779B9u), CRCUpdate(&data[offset], n, 0x9E3779B9u))
          << "offset " << offset << ", length " << n;
}

TEST_P(CRCFastPath, LargeBuffersMatchReference) {
  const uint32_t lengths[] = {kCRCBlock, kCRCBlock + 1, 1u << 20, (1u << 20) + 7, 16u << 20};
  for (uint32_t n : lengths) {
    const std::vector<uint8_t> data = RandomBuffer(n, n);
    for (uint32_t start : {0xFFFFFFFFu, 0x12345678u})
      EXPECT_EQ(Update(data.data(), n, start), CRCUpdate(data.data(), n, start))
          << "length " << n << ", register 0x" << std::hex << start;
  }
}

// Long runs of one value: zeros leave the folding nothing but the start
// register to carry, 0xFF bytes set every bit of every multiplicand.
TEST_P(CRCFastPath, UniformBuffersMatchReference) {
  for (uint8_t fill : {0x00, 0xFF}) {
    const std::vector<uint8_t> data(100003, fill);
    for (uint32_t start : {0xFFFFFFFFu, 0x00000000u})
      EXPECT_EQ(Update(data.data(), data.size(), start), CRCUpdate(data.data(), (uint32_t)data.size(), start))
          << "fill 0x" << std::hex << (int)fill << ", register 0x" << start;
  }
}

INSTANTIATE_TEST_SUITE_P(CRCFast, CRCFastPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The CPU's features as the kernel lists them for this machine, an account
// independent of the dispatcher's own tests: it names only what the CPU has
// and the operating system keeps the registers of (AVX2 is left out where
// the YMM state is not saved). Empty where the host has no such list.
std::set<std::string> KernelCPUFlags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
    break;
  }
  return flags;
}

// Each folding path is offered exactly when the machine can run it (the
// wide one needs all that the 128-bit one does, which it hands short ranges
// to, and AVX2), and the dispatcher takes the widest offered.
TEST(CRCFast, PathsOfferedAndChosenFollowTheMachine) {
  const std::set<std::string> flags = KernelCPUFlags();
  if (flags.empty()) GTEST_SKIP() << "no CPU feature list from the kernel here";
  const bool clmul = flags.count("pclmulqdq") && flags.count("sse4_1");
  const bool wide = clmul && flags.count("vpclmulqdq") && flags.count("avx2");
  EXPECT_EQ(CRCClmulAvailable(), clmul);
  EXPECT_EQ(CRCVpclmulAvailable(), wide);
  EXPECT_STREQ(CRCFastPathName(), wide ? "vpclmul" : clmul ? "pclmul" : "slice8");
}

}  // namespace
