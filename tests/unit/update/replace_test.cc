// The readiness check and the update pass of a whole file, in process, on
// an in-memory folder: what they change in the folder, step by step, and
// what they do when the drive fills, a rename is refused, another program
// holds the target or swaps it at the worst moment, or the process may not
// keep the target's owner. The target is always either old or new, and a
// failure leaves nothing of the run behind once its cleanup has run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/report.h"
#include "tests/support/memory_folder.h"
#include "tests/support/payload_builder.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/readiness.h"
#include "update/replace.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

using Files = std::map<std::string, std::string>;
using Changes = std::vector<std::string>;

const std::string kTarget = "GAME.EXE";
const std::string kTemp = std::string(kTempPrefix) + kTarget;

class ReplaceTest : public RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    run_.patchFile = patch_.file();
  }
  void TearDown() override {
    // The cleanups a run's end makes on every path.
    ReleaseInPlaceTargets();
    RunCleanups();
    RunStateTest::TearDown();
  }
  // The entry that rewrites kTarget from `old` to `now`, its block in the patch.
  PatchEntry Entry(const std::string& old, const std::string& now) {
    PatchEntry entry = {};
    snprintf(entry.name, sizeof entry.name, "%s", kTarget.c_str());
    entry.oldCRC = Checksum(old);
    entry.newCRC = Checksum(now);
    entry.size = (uint32_t)now.size();
    entry.dataOffset = (uint32_t)patch_.bytes().size();
    patch_.bytes() += now;
    return entry;
  }
  // What the folder's changes were since the last call.
  Changes ChangesSince() {
    Changes all = folder_.changes();
    Changes since(all.begin() + (long)seen_, all.end());
    seen_ = all.size();
    return since;
  }

  MemoryFolder folder_;
  MemoryFile patch_{std::string(1000, 'P')};
  size_t seen_ = 0;
};

const std::string kOld = RandomBytes(150000, 1);
const std::string kNew = RandomBytes(200000, 2);

TEST_F(ReplaceTest, ReadinessChangesNothingAndThePassRenamesANewFileOntoTheTarget) {
  folder_.Put(kTarget, kOld, 0750);
  folder_.Put("OTHER.DAT", "other");
  uint64_t inode = folder_.InodeOf(kTarget);
  PatchEntry entry = Entry(kOld, kNew);

  ASSERT_TRUE(Completes([&] { CheckEntryReady(run_, entry); }));
  EXPECT_EQ(ChangesSince(), (Changes{"create " + kTemp, "remove " + kTemp})) << "only the probe, removed again";
  EXPECT_EQ(folder_.Files(), (Files{{kTarget, kOld}, {"OTHER.DAT", "other"}}));

  ASSERT_TRUE(Completes([&] { ReplaceFile(run_, entry); }));
  EXPECT_EQ(ChangesSince(), (Changes{"create " + kTemp, "write " + kTemp, "rename " + kTemp + " " + kTarget}))
      << "the target's name moves from the old file to the whole new one in one step";
  EXPECT_EQ(folder_.Files(), (Files{{kTarget, kNew}, {"OTHER.DAT", "other"}}));
  EXPECT_NE(folder_.InodeOf(kTarget), inode);
  EXPECT_EQ(folder_.ModeOf(kTarget), 0750u) << "the old permission bits";
}

// A failure in the update pass, after a readiness check that passed: the
// target keeps its old content (or, swapped in by another program, the
// stranger's), and the cleanup removes the temporary file.
struct PassFault {
  const char* name;
  std::function<void(MemoryFolder&, size_t used)> make;
  const char* report;
  const char* left;  // what the target's name holds at the end: "old", "stranger"
};

void PrintTo(const PassFault& c, std::ostream* os) { *os << c.name; }

class ReplacePassFault : public ReplaceTest, public ::testing::WithParamInterface<PassFault> {};

TEST_P(ReplacePassFault, LeavesTheTargetWholeAndNoTemporaryFile) {
  const PassFault& c = GetParam();
  folder_.Put(kTarget, kOld);
  PatchEntry entry = Entry(kOld, kNew);
  ASSERT_TRUE(Completes([&] { CheckEntryReady(run_, entry); }));
  c.make(folder_, kOld.size());
  EXPECT_EQ(Trapped([&] { ReplaceFile(run_, entry); }), c.report);
  folder_.after = nullptr;
  RunCleanups();
  EXPECT_EQ(folder_.Files(), (Files{{kTarget, std::string(c.left) == "old" ? kOld : "stranger"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Pass, ReplacePassFault,
    ::testing::Values(
        PassFault{"RenameRefused", [](MemoryFolder& f, size_t) { f.RefuseRenames(EACCES); },
                  "Cannot open GAME.EXE for writing!", "old"},
        PassFault{"DriveFullHalfwayThroughTheTemporaryFile",
                  [](MemoryFolder& f, size_t used) { f.SetCapacity((int64_t)(used + kNew.size() / 2)); },
                  "Error appending target file.", "old"},
        PassFault{"TargetSwappedRightAfterTheRename",
                  [](MemoryFolder& f, size_t) {
                    f.after = [&f](const std::string& operation, const std::string& name) {
                      if (operation == "rename" && name == kTarget) f.Put(kTarget, "stranger");
                    };
                  },
                  "Error: File GAME.EXE was replaced by another program during the update!", "stranger"}),
    [](const ::testing::TestParamInfo<PassFault>& info) { return std::string(info.param.name); });

// A folder that refuses new files: a plain target is written in place,
// through the handle the readiness check verified.
class InPlaceTest : public ReplaceTest {
 protected:
  void SetUp() override {
    ReplaceTest::SetUp();
    folder_.RefuseNewFiles(EACCES);
  }
};

TEST_F(InPlaceTest, WritesTheVerifiedFileItself) {
  folder_.Put(kTarget, kOld);
  uint64_t inode = folder_.InodeOf(kTarget);
  PatchEntry entry = Entry(kOld, kNew);
  ASSERT_TRUE(Completes([&] { CheckEntryReady(run_, entry); }));
  EXPECT_EQ(ChangesSince(), Changes{});
  ASSERT_TRUE(Completes([&] { ReplaceFile(run_, entry); }));
  EXPECT_EQ(ChangesSince(), Changes{"write " + kTarget});
  EXPECT_EQ(folder_.Files(), (Files{{kTarget, kNew}}));
  EXPECT_EQ(folder_.InodeOf(kTarget), inode);
}

TEST_F(InPlaceTest, AFullDriveFailsBeforeAnyOldByteIsLost) {
  folder_.Put(kTarget, kOld);
  PatchEntry entry = Entry(kOld, kNew);
  ASSERT_TRUE(Completes([&] { CheckEntryReady(run_, entry); }));
  // One byte short of the new length's growth.
  folder_.SetCapacity((int64_t)kNew.size() - 1);
  EXPECT_EQ(Trapped([&] { ReplaceFile(run_, entry); }), "Error appending target file.");
  EXPECT_EQ(ChangesSince(), Changes{});
  EXPECT_EQ(folder_.Files(), (Files{{kTarget, kOld}}));
}

TEST_F(InPlaceTest, ATargetSwappedBetweenCheckAndPassIsNotTakenForTheOneChecked) {
  folder_.Put(kTarget, kOld);
  PatchEntry entry = Entry(kOld, kNew);
  ASSERT_TRUE(Completes([&] { CheckEntryReady(run_, entry); }));
  folder_.Put(kTarget, "stranger");  // another program's file now has the name
  EXPECT_EQ(Trapped([&] { ReplaceFile(run_, entry); }),
            "Error: File GAME.EXE was replaced by another program during the update!");
  EXPECT_EQ(folder_.Files(), (Files{{kTarget, "stranger"}})) << "the stranger's file is left alone";
}

// The readiness check's refusals: each before anything changes.
struct Refusal {
  const char* name;
  std::function<void(MemoryFolder&)> make;
  const char* report;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ReadinessRefusal : public ReplaceTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ReadinessRefusal, RefusesBeforeAnythingChanges) {
  const Refusal& c = GetParam();
  folder_.Put(kTarget, kOld);
  c.make(folder_);
  PatchEntry entry = Entry(kOld, kNew);
  EXPECT_EQ(Trapped([&] { CheckEntryReady(run_, entry); }), c.report);
  EXPECT_EQ(ChangesSince(), Changes{});
  EXPECT_EQ(folder_.Files(), (Files{{kTarget, kOld}}));
}

INSTANTIATE_TEST_SUITE_P(
    Check, ReadinessRefusal,
    ::testing::Values(
        Refusal{"HeldByAnotherProgram", [](MemoryFolder& f) { f.HoldElsewhere(kTarget); },
                "Error: File GAME.EXE is in use by another program!"},
        // Written in place, a file with another link would change outside
        // the folder too.
        Refusal{"NoNewFilesAndAnotherLink",
                [](MemoryFolder& f) {
                  f.RefuseNewFiles(EACCES);
                  f.AddOutsideLink(kTarget);
                },
                "Cannot open GAME.EXE for writing!"},
        // Only a folder that refuses by permission is written in place.
        Refusal{"NewFilesRefusedAsReadOnly", [](MemoryFolder& f) { f.RefuseNewFiles(EROFS); },
                "Cannot open GAME.EXE for writing!"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The replacement keeps the target's permission bits and, where the process
// may give it away, its owner; a set-id bit only with the old owner.
TEST_F(ReplaceTest, ASetIdBitIsKeptOnlyWithTheOldOwner) {
  for (bool mayGiveAway : {false, true}) {
    SCOPED_TRACE(mayGiveAway ? "the process may give files away" : "the process may not");
    folder_.SetProcessOwner(0, 0, true);
    folder_.Put(kTarget, kOld, 04755);  // root's
    folder_.SetProcessOwner(1000, 1000, mayGiveAway);
    PatchEntry entry = Entry(kOld, kNew);
    ASSERT_TRUE(Completes([&] { CheckEntryReady(run_, entry); }));
    ASSERT_TRUE(Completes([&] { ReplaceFile(run_, entry); }));
    EXPECT_EQ(folder_.Files(), (Files{{kTarget, kNew}}));
    EXPECT_EQ(folder_.ModeOf(kTarget), mayGiveAway ? 04755u : 0755u);
    EXPECT_EQ(folder_.OwnerOf(kTarget), mayGiveAway ? 0u : 1000u);
  }
}

}  // namespace
