// The driver's own decisions and the operations whose failures the payload
// check normally reaches first, tested on the operation itself.
#include <gtest/gtest.h>

#include "driver/messages.h"
#include "driver/run.h"
#include "platform/names.h"
#include "platform/system.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "update/coded_entries.h"
#include "update/readiness.h"
#include "update/replace.h"

using namespace testsupport;

namespace {

// Tables of cases pin down the verdict on a file, the sizes the allocator refuses and the names a
// target may have. Operations that fail run under a FailureTrap: a small function makes the call
// from one void pointer, RunTrapped returns false on failure, and the trap then holds the message
// to compare. The copy tests share a fixture with an open patch file and target, and each sets the
// entry's offset and size before it copies.
TEST(Verdict, NewChecksumWinsThenOldOrNocheck) {
  struct Case {
    uint32_t oldCRC, newCRC, flags, actual;
    Verdict verdict;
  } cases[] = {
      {1, 2, 0, 2, VERDICT_CURRENT},
      {5, 5, PF_NOCHECK, 5, VERDICT_CURRENT},  // equal old and new: current, never rewritten
      {1, 2, 0, 1, VERDICT_ACCEPT},
      {1, 2, PF_NOCHECK, 9, VERDICT_ACCEPT},
      {1, 2, PF_NOCHECK, 0, VERDICT_ACCEPT},  // missing, not tested
      {1, 2, 0, 0, VERDICT_FAILED},           // missing counts as checksum 0
      {1, 2, PF_ARCHIVE, 3, VERDICT_FAILED},
      {0, 2, 0, 0, VERDICT_ACCEPT},  // a file the old version lacks
  };
  for (const Case& c : cases) {
    PatchEntry e = {};
    e.oldCRC = c.oldCRC;
    e.newCRC = c.newCRC;
    e.flags = c.flags;
    EXPECT_EQ(VerifyEntry(e, c.actual), c.verdict) << c.oldCRC << " " << c.newCRC << " " << c.actual;
  }
}

TEST(Allocator, RefusesZeroAndSixtyFourKilobytes) {
  EXPECT_EQ(BlockAlloc(0), nullptr);
  EXPECT_EQ(BlockAlloc(65536), nullptr);
  // 1821 * 36 is 65556, just past the limit, while 1820 * 36 = 65520 is still below it. Cut to 16
  // bits the product would look like 20, so the full size has to be the one tested.
  EXPECT_EQ(BlockAlloc(1821ull * 36), nullptr);
  void* block = BlockAlloc(65535);
  EXPECT_NE(block, nullptr);
  BlockFree(block);
}

// Fifteen characters pass and sixteen do not. A device name is refused in upper or lower case and
// with an extension behind it, but only as the whole stem: "console" and "AUXX" pass.
TEST(PayloadNames, PlainNamesOnly) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"orvex.dat", true},  {"FILE_ID.DIZ", true}, {"a", true},         {"123456789012345", true},
      {"1234567890123456", false}, {"", false},   {".", false},         {"..", false},
      {"a/b", false},       {"a\\b", false},       {"c:x", false},      {"a\x01", false},
      {"CON", false},       {"con.txt", false},    {"Nul", false},      {"lpt1.doc", false},
      {"COM9", false},      {"COM0", true},        {"console", true},   {"AUXX", true},
      {"conin$", false},    {"CONOUT$.x", false},  {"a?b", false},      {"a*", false},
      {"x<y", false},       {"q\"", false},        {"pipe|", false},    {"trail.", false},
      {"trail ", false},    {"in ner", true},      {"a.b.c", true},     {"~orvex", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainTargetName(c.name), c.ok) << c.name;
}

void LoadMissing(void* run) { LoadPayload(static_cast<RunState*>(run), "/nonexistent/orvex110"); }

// LoadPayload fills the run state it is handed, the fixture's.
class LoadPayloadTest : public RunStateTest {};

TEST_F(LoadPayloadTest, UnopenablePatchFile) {
  FailureTrap trap;
  EXPECT_FALSE(RunTrapped(&trap, LoadMissing, &run_));
  EXPECT_FALSE(trap.fatal);
  EXPECT_STREQ(trap.message, "Cannot open /nonexistent/orvex110 for reading!");
}

// A patch file shorter than its block: the copy fails with the source's text.
class CopyTest : public RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    WriteFile(dir_ / "patch", RandomBytes(100000, 4));
    run_.patchFile = HostFileSystem()->Open((dir_ / "patch").c_str(), OPEN_READ);
    ASSERT_NE(run_.patchFile, nullptr);
    target_ = HostFileSystem()->Open((dir_ / "target").c_str(), OPEN_CREATE);
    ASSERT_NE(target_, nullptr);
  }
  // Closes whatever target_ holds by then, so a test that swaps the handle must leave an open one
  // in its place.
  void TearDown() override {
    FileClose(run_.patchFile);
    FileClose(target_);
    RunStateTest::TearDown();
  }
  static void Copy(void* context) {
    CopyTest* self = static_cast<CopyTest*>(context);
    CopyFromPayload(self->run_, self->target_, self->entry_);
  }
  TempDir dir_;
  File* target_ = nullptr;
  PatchEntry entry_ = {};
};

// 30000 + 70001 is 100001, one byte past the file. The first piece of 64000 ends at 94000 and is
// written; the second wants 6001 bytes where 6000 remain.
TEST_F(CopyTest, BlockRunningPastTheEndOfThePatchFile) {
  entry_.dataOffset = 30000;
  entry_.size = 70001;
  FailureTrap trap;
  EXPECT_FALSE(RunTrapped(&trap, Copy, this));
  EXPECT_STREQ(trap.message, "Error reading source file.");
  EXPECT_EQ(ReadFile(dir_ / "target"), ReadFile(dir_ / "patch").substr(30000, 64000))
      << "the pieces before the failing one stay written";
}

TEST_F(CopyTest, CopiesTheBlockInPieces) {
  // 64001 bytes take one full piece and a second of a single byte. The offset of 1 shows that
  // reading starts at the block, not at the beginning of the file.
  entry_.dataOffset = 1;
  entry_.size = 64001;
  FailureTrap trap;
  EXPECT_TRUE(RunTrapped(&trap, Copy, this));
  EXPECT_EQ(ReadFile(dir_ / "target"), ReadFile(dir_ / "patch").substr(1, 64001));
}

TEST_F(CopyTest, WriteThatFailsIsAnAppendError) {
  // SetUp has created the file, so it can be opened for reading. The ten bytes lie well inside the
  // patch file, which leaves the write as the step that fails.
  FileClose(target_);
  target_ = HostFileSystem()->Open((dir_ / "target").c_str(), OPEN_READ);  // cannot be written
  entry_.dataOffset = 0;
  entry_.size = 10;
  FailureTrap trap;
  EXPECT_FALSE(RunTrapped(&trap, Copy, this));
  EXPECT_STREQ(trap.message, "Error appending target file.");
}

}  // namespace
