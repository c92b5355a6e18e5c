// Resizing regions in place: every move and copy against a plain in-memory
// model of the same operation (stale bytes included), the piece order and
// count, the positionings, and every failure report.
#include <gtest/gtest.h>

#include <functional>

#include "driver/banner.h"
#include "driver/run.h"
#include "platform/console.h"
#include "tests/support/archive_builder.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/splice.h"
#include "update/virtual_file.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

// Runs the splice on random target and source files and checks the bytes, the reads, the writes
// and the spinner steps it leaves. ModelSplice gives the expected bytes for the tests that walk
// kSpliceCases, once on plain memory files and once on virtual ones, and Pieces gives the expected
// counts by rounding up to 64000-byte pieces, so 64000 bytes make one piece and 64001 make two.
// The other tests call the shifts or the splice directly and check positions, or make a file fail
// and compare the report. They all pass run_.copyBuffer from the fixture.
int64_t Pieces(int64_t n) { return (n + 63999) / 64000; }

// What a splice leaves in the file: the tail moved as one block (so the
// bytes it leaves behind keep their old values), then the new bytes.
std::string ModelSplice(std::string file, const std::string& source, int64_t regionStart, int64_t sourcePos,
                        int64_t oldSize, int64_t newSize, int64_t end) {
  // Positive when the region grows and negative when it shrinks: 150000 to 200000 gives 50000.
  int64_t displacement = newSize - oldSize;
  // Taken out before anything is written, so the model need not care that the tail's old and new
  // places may overlap.
  std::string tail = file.substr(regionStart + oldSize, end - regionStart - oldSize);
  if (displacement != 0) {
    // The file only ever gets longer here. Adding 64001 bytes behind 150000 makes it 214001, while
    // a shrink leaves its length alone.
    if ((int64_t)file.size() < end + displacement) file.resize(end + displacement, '\0');
    // Shrinking 150000 to 64000 at 5000 moves the 245000-byte tail from 155000 to 69000. It then
    // ends at 314000, and the bytes from there to the old end at 400000 stay as they were.
    file.replace(regionStart + newSize, tail.size(), tail);
  }
  if ((int64_t)file.size() < regionStart + newSize) file.resize(regionStart + newSize, '\0');
  file.replace(regionStart, newSize, source.substr(sourcePos, newSize));
  return file;
}

class SpliceTest : public RunStateTest {};

struct SpliceCase {
  const char* what;
  // `end` is where the data to move stops, not the file's length: bytes from there on are no part
  // of the tail.
  int64_t fileSize, regionStart, oldSize, newSize, end;
};

// The sizes sit on both sides of a piece boundary, for the new bytes and for the tail. Growing the
// last region to 80000 at 100000 has an empty tail and reaches 180000, past the 120000 bytes the
// file has.
const SpliceCase kSpliceCases[] = {
    {"nothing at all", 1000, 100, 0, 0, 900},
    {"insert one byte", 300000, 100, 0, 1, 250000},
    {"insert a whole piece", 300000, 100, 0, 64000, 250000},
    {"insert a piece and a byte", 300000, 100, 0, 64001, 250000},
    {"remove the region", 300000, 100, 70000, 0, 250000},
    {"grow 150000 to 200000", 500000, 5000, 150000, 200000, 400000},
    {"shrink 150000 to 64000", 500000, 5000, 150000, 64000, 400000},
    {"equal sizes are overwritten in place", 400000, 5000, 150000, 150000, 300000},
    {"tail of exactly one piece", 200000, 1000, 10, 20, 1000 + 10 + 64000},
    {"tail of one piece and a byte", 200000, 1000, 20, 10, 1000 + 20 + 64001},
    {"grow the last region before the end", 200000, 100000, 5000, 80000, 105000},
    {"grow the last region past the file's end", 120000, 100000, 5000, 80000, 105000},
    {"shrink the last region before the end", 200000, 100000, 80000, 5000, 180000},
    {"add behind the data", 150000, 150000, 0, 64001, 150000},
};

TEST_F(SpliceTest, MatchesTheModel) {
  for (const SpliceCase& c : kSpliceCases) {
    SCOPED_TRACE(c.what);
    std::string original = RandomBytes(c.fileSize, 1);
    // The new bytes start at 777, so a splice that ignored the source position would copy the
    // wrong ones.
    std::string sourceBytes = RandomBytes(c.newSize + 777, 2);
    MemoryFile target(original), source(sourceBytes);
    unsigned spins =
        SpinsOf([&] { SpliceRegion(target.file(), source.file(), c.regionStart, 777, c.oldSize, c.newSize, c.end, run_.copyBuffer); });
    std::string expected = ModelSplice(original, sourceBytes, c.regionStart, 777, c.oldSize, c.newSize, c.end);
    ASSERT_EQ(target.bytes().size(), expected.size());
    // Compared as a truth value, so a mismatch does not print both files.
    EXPECT_TRUE(target.bytes() == expected);
    int64_t tail = c.end - c.regionStart - c.oldSize;
    // Equal sizes leave the tail where it is, so the target is not read at all. Growing 150000 to
    // 200000 moves a tail of 245000 in 4 pieces and copies 4 more, which makes 8 spinner steps.
    int64_t movePieces = c.newSize == c.oldSize ? 0 : Pieces(tail);
    EXPECT_EQ(target.reads(), movePieces);
    EXPECT_EQ(source.reads(), Pieces(c.newSize));
    EXPECT_EQ(spins, movePieces + Pieces(c.newSize));
  }
}

// The readiness check's virtual archive records each move as one copy of
// extents: the same bytes as the model (stale ones included) and the same
// spinner steps as piece by piece, whatever the move's length, and the
// real files it stands over are not read.
TEST_F(SpliceTest, OnAVirtualFileMatchesTheModelWithTheSameSteps) {
  for (const SpliceCase& c : kSpliceCases) {
    SCOPED_TRACE(c.what);
    std::string original = RandomBytes(c.fileSize, 1);
    std::string sourceBytes = RandomBytes(c.newSize + 777, 2);
    MemoryFile realTarget(original), realSource(sourceBytes);
    VirtualSession session;
    VirtualSessionInit(&session);
    File* target = OpenVirtualFile(&session, realTarget.file(), c.fileSize);
    File* source = OpenVirtualFile(&session, realSource.file(), (int64_t)sourceBytes.size());
    ASSERT_NE(target, nullptr);
    ASSERT_NE(source, nullptr);
    unsigned spins =
        SpinsOf([&] { SpliceRegion(target, source, c.regionStart, 777, c.oldSize, c.newSize, c.end, run_.copyBuffer); });
    // Checked before the result is read back below, since that reading needs the real files'
    // bytes.
    EXPECT_EQ(realTarget.reads() + realSource.reads(), 0);
    std::string expected = ModelSplice(original, sourceBytes, c.regionStart, 777, c.oldSize, c.newSize, c.end);
    // Sized by the virtual file's own length, so the comparison with the model covers the length
    // too.
    std::string bytes((size_t)FileLength(target), '\0');
    ASSERT_TRUE(FileSeek(target, 0));
    ASSERT_EQ(FileRead(target, bytes.data(), (uint32_t)bytes.size()), (int64_t)bytes.size());
    EXPECT_TRUE(bytes == expected);
    int64_t tail = c.end - c.regionStart - c.oldSize;
    int64_t movePieces = c.newSize == c.oldSize ? 0 : Pieces(tail);
    EXPECT_EQ(spins, movePieces + Pieces(c.newSize));
    // Both files were opened on the session, so they are closed before it is released.
    FileClose(source);
    FileClose(target);
    VirtualSessionRelease(&session);
  }
}

// Each piece lands one byte above itself. Going from the low end, a piece would overwrite the
// first byte of the next one before that was read.
TEST_F(SpliceTest, OneByteUpAcrossLongRangeKeepsEveryByte) {
  std::string original = RandomBytes(200200, 3);
  MemoryFile target(original);
  unsigned spins = SpinsOf([&] { ShiftTailUp(target.file(), 100, 1, 200100, run_.copyBuffer); });
  std::string expected = original;
  // The byte at 100 keeps its old value, and so do those from 200101 on.
  expected.replace(101, 200000, original.substr(100, 200000));
  EXPECT_TRUE(target.bytes() == expected);
  EXPECT_EQ(spins, 4u);
}

// The shift has no shortcut for a zero distance: 150000 bytes are still read and written in 3
// pieces. Leaving out the move at equal sizes is therefore up to its caller.
TEST_F(SpliceTest, ShiftUpByZeroStillWalksItsPieces) {
  std::string original = RandomBytes(160000, 4);
  MemoryFile target(original);
  unsigned spins = SpinsOf([&] { ShiftTailUp(target.file(), 5000, 0, 155000, run_.copyBuffer); });
  EXPECT_TRUE(target.bytes() == original);
  EXPECT_EQ(target.reads(), 3);
  EXPECT_EQ(target.writes(), 3);
  EXPECT_EQ(spins, 3u);
}

// The pieces of a 150000-byte move by 1000, in the order they must go (a
// move down from the low end, a move up from the high end), each read and
// written at a position set just before it.
TEST_F(SpliceTest, PieceOrderDownFromTheLowEndUpFromTheHighEnd) {
  struct Case {
    const char* what;
    void (*shift)(File* target, int32_t from, int32_t displacement, int32_t end, uint8_t* buffer);
    int32_t displacement;
    uint32_t seed;
    std::vector<MemoryFile::Transfer> expected;
  };
  // The 150000 bytes from 20000 to 170000 split into 64000, 64000 and 22000, and the short piece
  // comes last either way. Moving up, the first piece starts at 170000 - 64000 = 106000 and the
  // short one is left at 20000.
  const Case cases[] = {
      {"down", ShiftTailDown, -1000, 5,
       {
           {false, 20000, 64000},  {true, 19000, 64000},  {false, 84000, 64000},
           {true, 83000, 64000},   {false, 148000, 22000}, {true, 147000, 22000},
       }},
      {"up", ShiftTailUp, 1000, 6,
       {
           {false, 106000, 64000}, {true, 107000, 64000}, {false, 42000, 64000},
           {true, 43000, 64000},   {false, 20000, 22000}, {true, 21000, 22000},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile target(RandomBytes(200000, c.seed));
    ASSERT_TRUE(Completes([&] { c.shift(target.file(), 20000, c.displacement, 170000, run_.copyBuffer); }));
    // Stops here on a wrong count, as the loop below indexes the log by the expected length.
    ASSERT_EQ(target.log().size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(target.log()[i].write, c.expected[i].write) << i;
      EXPECT_EQ(target.log()[i].position, c.expected[i].position) << i;
      EXPECT_EQ(target.log()[i].length, c.expected[i].length) << i;
    }
    // One for each of the three reads and three writes, as the two sides of a piece lie at
    // different places in the same file.
    EXPECT_EQ(target.seeks(), 6);
  }
}

TEST_F(SpliceTest, CopyPositionsEachStreamOnce) {
  MemoryFile target(RandomBytes(300000, 7)), source(RandomBytes(200000, 8));
  // Equal sizes, so no move adds positionings of its own. The third piece starts 2 * 64000 =
  // 128000 bytes in, on both sides.
  ASSERT_TRUE(Completes([&] { SpliceRegion(target.file(), source.file(), 1000, 100, 150000, 150000, 250000, run_.copyBuffer); }));
  EXPECT_EQ(target.seeks(), 1);
  EXPECT_EQ(source.seeks(), 1);
  ASSERT_EQ(source.log().size(), 3u);
  EXPECT_EQ(source.log()[2].position, 100 + 128000);
  EXPECT_EQ(target.log()[2].position, 1000 + 128000);
}

struct FailureCase {
  const char* what;
  // Called once both files hold their 200000 bytes, just before the splice.
  std::function<void(MemoryFile& target, MemoryFile& source)> arrange;
  int64_t oldSize, newSize, end;
  const char* message;
};

TEST_F(SpliceTest, FailuresAreReportedWithTheirTexts) {
  // The sizes decide which step meets the fault. With 100 to 100 there is no move, so the first
  // write belongs to the copy; with 200 to 100 it belongs to the move. A source of 100000 bytes
  // takes two reads, so the second can be refused. Growing by 100 would end at 200100, past the
  // cap of 200050.
  const FailureCase cases[] = {
      {"source piece short", [](MemoryFile&, MemoryFile& s) { s.bytes().resize(1000); }, 100, 5000, 200000,
       "Error reading source file."},
      {"source read refused", [](MemoryFile&, MemoryFile& s) { s.FailReadAt(2); }, 100, 100000, 200000,
       "Error reading source file."},
      {"target read refused moving up", [](MemoryFile& t, MemoryFile&) { t.FailReadAt(2); }, 100, 200, 200000,
       "Error reading target file."},
      {"target read refused moving down", [](MemoryFile& t, MemoryFile&) { t.FailReadAt(2); }, 200, 100, 200000,
       "Error reading target file."},
      {"move reaches past the file's end", [](MemoryFile&, MemoryFile&) {}, 100, 200, 300000, "Error reading target file."},
      {"target write refused in the move", [](MemoryFile& t, MemoryFile&) { t.FailWriteAt(1); }, 200, 100, 200000,
       "Error appending target file."},
      {"target write refused in the copy", [](MemoryFile& t, MemoryFile&) { t.FailWriteAt(1); }, 100, 100, 200000,
       "Error appending target file."},
      {"disk full while growing", [](MemoryFile& t, MemoryFile&) { t.CapLength(200050); }, 100, 200, 200000,
       "Error appending target file."},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so no fault or changed length carries over to the next.
    MemoryFile target(RandomBytes(200000, 9)), source(RandomBytes(200000, 10));
    c.arrange(target, source);
    std::string message = Trapped([&] {
      SpliceRegion(target.file(), source.file(), 500, 0, (int32_t)c.oldSize, (int32_t)c.newSize, (int32_t)c.end, run_.copyBuffer);
    });
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
