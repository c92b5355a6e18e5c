// The in-memory file stands in for a real one in the tests of the patcher
// and of the readiness check (which compare the virtual copy against it), so
// it must answer every transfer exactly as the host's file layer does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

// One step of a sequence. A SEEK uses only the position, a READ or WRITE only the length; the rows
// give 0 for the other.
struct Op {
  enum Kind { SEEK, READ, WRITE } kind;
  int64_t position;  // SEEK
  uint32_t length;   // READ, WRITE
};

// The steps run in order on one open file, so each starts at the position the step before left.
struct Sequence {
  const char* what;
  std::string initial;
  std::vector<Op> ops;
};

// Every step is done on a host file and on a MemoryFile that began with the same bytes, and the
// two answers are compared; the host's answer is the expected value, so none is written down.
TEST(MemoryFileTest, TransfersMatchTheHostFileLayer) {
  const std::vector<Sequence> sequences = {
      {"zero-length write past the end", "0123456789", {{Op::SEEK, 100, 0}, {Op::WRITE, 0, 0}}},
      {"zero-length write at the end", "0123456789", {{Op::SEEK, 10, 0}, {Op::WRITE, 0, 0}}},
      {"write past the end leaves zeros before it", "", {{Op::SEEK, 10, 0}, {Op::WRITE, 0, 5}}},
      {"overwrite inside", "abcdefghijklmnopqrst", {{Op::SEEK, 5, 0}, {Op::WRITE, 0, 3}, {Op::READ, 0, 4}}},
      {"reads at and past the end", "0123456789",
       {{Op::SEEK, 8, 0}, {Op::READ, 0, 5}, {Op::SEEK, 20, 0}, {Op::READ, 0, 4}, {Op::WRITE, 0, 0}}},
      {"write straddling the end", "0123456789", {{Op::SEEK, 7, 0}, {Op::WRITE, 0, 6}, {Op::READ, 0, 1}}},
  };
  TempDir dir;
  int index = 0;
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.what);
    std::string path = dir / (std::string("f") + std::to_string(index++));
    WriteFile(path, s.initial);
    File* real = HostFileSystem()->Open(path.c_str(), OPEN_UPDATE);
    ASSERT_NE(real, nullptr);
    MemoryFile memory(s.initial);
    File* mem = memory.file();
    // A WRITE takes its bytes from the front of this, so its length may be at most 8.
    std::string data = "WXYZWXYZ";
    for (size_t i = 0; i < s.ops.size(); ++i) {
      const Op& op = s.ops[i];
      SCOPED_TRACE("operation " + std::to_string(i));
      // Zeroed, so that bytes a short read leaves untouched compare equal; a READ may ask for at
      // most 16.
      char fromReal[16] = {}, fromMemory[16] = {};
      switch (op.kind) {
        case Op::SEEK:
          EXPECT_EQ(FileSeek(mem, op.position), FileSeek(real, op.position));
          break;
        case Op::READ:
          EXPECT_EQ(FileRead(mem, fromMemory, op.length), FileRead(real, fromReal, op.length));
          // Compared over the length asked for: 5 bytes from position 8 of 10 find only two, and
          // the rest must match too.
          EXPECT_EQ(std::string(fromMemory, op.length), std::string(fromReal, op.length));
          break;
        case Op::WRITE:
          EXPECT_EQ(FileWrite(mem, data.data(), op.length), FileWrite(real, data.data(), op.length));
          break;
      }
      // Checked after every step, so a zero-length write that moved or lengthened only one file
      // shows at once.
      EXPECT_EQ(FileTell(mem), FileTell(real));
      EXPECT_EQ(FileLength(mem), FileLength(real));
    }
    FileClose(real);
    EXPECT_EQ(memory.bytes(), ReadFile(path));
  }
}

}  // namespace
