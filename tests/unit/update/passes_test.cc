// The pass API with an observer that collects, as `patchtool check` runs it:
// a failing entry is told and the pass goes on; the later passes leave it out.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/payload_builder.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "platform/system.h"
#include "update/passes.h"

using namespace testsupport;

namespace {

// Runs the load, verify and readiness passes over a three-entry patch and checks the exact
// sequence of observer calls. The callbacks share one Told, passed as the untyped context, and
// each appends a line of text, so a single vector comparison covers order, pass, entry, verdict
// and message. The fixture makes a temporary folder the current directory, because the patch and
// its targets are opened by relative name.
struct Told {
  std::vector<std::string> events;
};

void Begins(void* context, PassKind pass, const PatchEntry& entry) {
  static_cast<Told*>(context)->events.push_back("begins " + std::to_string(pass) + " " + entry.name);
}
void Verified(void* context, const PatchEntry& entry, Verdict verdict, bool readable) {
  static_cast<Told*>(context)->events.push_back("verified " + std::string(entry.name) + " " + std::to_string(verdict) +
                                                (readable ? "" : " unreadable"));
}
void Failed(void* context, PassKind pass, const PatchEntry* entry, const char* message) {
  // A failure may come without an entry, and then "-" takes the place of the name.
  static_cast<Told*>(context)->events.push_back("failed " + std::to_string(pass) + " " +
                                                (entry != nullptr ? entry->name : "-") + ": " + message);
}

class CollectingPassesTest : public RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    char cwd[4096];
    // Saved before the change of directory, so that TearDown can return to it.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // Leaves the temporary folder while dir_ still exists; fixture members are destroyed only
    // after TearDown.
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    RunStateTest::TearDown();
  }
  TempDir dir_;
  std::string cwd_;
};

TEST_F(CollectingPassesTest, AFailedEntryIsToldAndLeftOutOfTheLaterPasses) {
  const std::string oldA = "old a", oldB = "old b", newB = "new b!";
  WriteFile(dir_ / "a", "changed a");  // neither version
  WriteFile(dir_ / "b", oldB);
  // Only b matches its old checksum: a holds "changed a", and gone is never written to disk.
  std::vector<TestEntry> entries = {{"a", Checksum(oldA), Checksum("new a"), 0, "new a"},
                                    {"b", Checksum(oldB), Checksum(newB), 0, newB},
                                    {"gone", Checksum("x"), Checksum("y"), 0, "y"}};
  WriteFile(dir_ / "patch", BuildPatch(std::string(100, 'S'), entries));

  Told told;
  // Initialised by position: the first field is the context handed to each callback, and a null
  // leaves that event unobserved.
  const PassObserver observer = {&told, true, nullptr, nullptr, Begins, nullptr, Verified, nullptr, nullptr, Failed, nullptr};
  UpdateRun run = {&run_, &observer, nullptr, nullptr, "patch", nullptr};
  RunPass(&run, PASS_LOAD);
  RunPass(&run, PASS_VERIFY);
  RunPass(&run, PASS_READY);
  ReleaseUpdateRun(&run);
  const std::string verify = std::to_string(PASS_VERIFY), ready = std::to_string(PASS_READY);
  // No line for PASS_LOAD is expected, so an unexpected callback there fails the comparison too.
  const std::vector<std::string> expected = {
      "begins " + verify + " a",
      "verified a 2",
      "failed " + verify + " a: Error: File a is missing or has changed!",
      "begins " + verify + " b",
      "verified b 1",
      "begins " + verify + " gone",
      "verified gone 2",  // a missing target reads as neither version
      "failed " + verify + " gone: Error: File gone is missing or has changed!",
      "begins " + ready + " b",  // the readiness check: only the entry that passed
  };
  EXPECT_EQ(told.events, expected);
  EXPECT_EQ(ReadFile(dir_ / "b"), oldB) << "a collecting run writes nothing";
  // The directory hangs on run_ rather than on the UpdateRun, and the test frees it here.
  if (run_.directory != nullptr) BlockFree(run_.directory);
}

}  // namespace
