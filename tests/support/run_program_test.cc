// The harness's deadline: a program still running at it is killed, and the
// test fails unless the caller counts a blocked program as an outcome.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <filesystem>

#include "tests/support/support.h"

using namespace testsupport;

namespace {

#ifndef _WIN32
// A program that blocks without spinning: the CPU limit never ends it.
const std::vector<std::string> kBlocks = {"/bin/sh", "-c", "exec sleep 30"};

TEST(RunProgramDeadline, ABlockedProgramIsKilledAndFailsTheTest) {
  TempDir dir;
  RunOptions options;
  options.deadlineSeconds = 1;
  ProcessResult r;
  EXPECT_NONFATAL_FAILURE(r = RunProgram(kBlocks, "", dir.path(), options), "still running after 1 s: killed");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + 9);
}

TEST(RunProgramDeadline, ABlockedProgramCountedAsAnOutcomeIsKilledQuietly) {
  TempDir dir;
  RunOptions options;
  options.deadlineSeconds = 1;
  options.hangIsOutcome = true;
  ProcessResult r = RunProgram(kBlocks, "", dir.path(), options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + 9);
  ProcessResult quick = RunProgram({"/bin/sh", "-c", "exit 3"}, "", dir.path(), options);
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.status, 3);
}

// The suite runs each test in a program of its own: whatever a program
// makes once for all its tests (the shared demo) must go when it ends, or
// a few runs of the suite fill the drive.
TEST(TestProgram, LeavesNoTemporaryFolderBehind) {
  // One test of each file that keeps a folder for the whole program.
  for (const char* test : {"EveryWayATargetIsWritten/SilentFaultTest.WrongBytesWrittenFailThePostCheck/WholeFileReplaced",
                           "Cases/UnreadableTargetTest.RefusedWithItsTrueReasonBeforeAnythingChanges/Case0",
                           "CodedPatch.DamagedCodedBlockIsRefusedNamingTheEntry",
                           "SharedBlock.VersionCountsTargetsWithoutIt"}) {
    SCOPED_TRACE(test);
    TempDir dir;
    // Some of them run the updater as another user, who must reach the folders made there.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    ProcessResult r = RunProgram({"/usr/bin/env", "TMPDIR=" + dir.path(),
                                  std::filesystem::read_symlink("/proc/self/exe").string(),
                                  std::string("--gtest_filter=") + test},
                                 "", "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << (left.empty() ? "" : left.front());
  }
}
#endif

}  // namespace
