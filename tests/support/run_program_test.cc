// The harness's deadline: a program still running at it is killed, and the
// test fails unless the caller counts a blocked program as an outcome.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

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
#endif

}  // namespace
