// What a run finds of an interrupted one. The journal's temporary name,
// left by a run cut short before the journal got its own name: the next run
// removes it, also one that writes nothing in place; a check only looks. A
// journal another patch's run left: the refusal never announces a resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/demo_run.h"
#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const char kJournalTemp[] = "~orvexupd-temp~~orvexupd-journal~";

TEST(JournalLeftover, TheNextRunRemovesItAndACheckLeavesIt) {
  const Demo& demo = GetDemo();
  TempDir work;
  const std::string game = work / "game";
  Install(demo.oldFiles, game);
  const std::string leftover = game + "/" + kJournalTemp;
  WriteFile(leftover, "a journal's head, cut short");

  ProcessResult check = Tool({"check", "--dir", game, demo.patch});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(FileExists(leftover)) << "a check writes nothing";

  // The archive is written atomically here (the drive has room), so no
  // journal is made that would take the name over.
  ProcessResult r = RunProgram({demo.patch}, "y", game);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(FileExists(leftover));
  EXPECT_TRUE(ReadFolder(game) == demo.newFiles);
}

TEST(JournalLeftover, AnotherPatchsJournalIsRefusedWithoutAResume) {
  TempDir work;
  fs::create_directories(work / "patch");
  const std::string patch = FaultyPatch(work / "patch");
  // Room for the patch, none for a second archive: the archive is written
  // in place, under a journal.
  const std::string room = "ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch));
  const std::string game = work / "game";
  Install(GetDemo().oldFiles, game);
  ASSERT_EQ(RunFaulty(game, patch, {room, "ORVEX_FAULT_REPORT=" + (work / "report")}).status, 0);
  const long writes = std::stol(ReadReport(work / "report")["writes"]);
  fs::remove_all(game);
  Install(GetDemo().oldFiles, game);
  ASSERT_EQ(RunFaulty(game, patch, {room, "ORVEX_CRASH_AT=" + std::to_string(writes * 2 / 3)}).status, 99);
  ASSERT_TRUE(FileExists(game + "/~orvexupd-journal~"));
  const Files interrupted = ReadFolder(game);

  // The shipped patch: the same payload behind another program, so another seal.
  ProcessResult other = RunProgram({GetDemo().patch}, "y", game);
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_NE(other.out.find("must be finished first!"), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("Resuming"), std::string::npos) << other.out;
  EXPECT_TRUE(ReadFolder(game) == interrupted) << "the refusing run changed nothing";
}

}  // namespace
