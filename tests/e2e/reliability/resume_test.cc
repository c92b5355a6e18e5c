// An update in place cut short and finished by the next run of the same
// patch: the process killed at every write of the demo upgrade in place
// (classic and compact), the power cut at every change of the archive's
// pass, a resume that is itself cut, and the journals a run must refuse:
// another patch's, one whose head does not read, one whose newer progress
// slot is torn (the older is taken). Also the room the journal needs, a
// folder that refuses new files (no journal), and `patchtool check --dir`
// telling a journal it finds without touching it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "format/journal_format.h"
#include "payload/payload.h"
#include "tests/support/archive_scenarios.h"
#include "tests/support/demo_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/powercut.h"
#include "tests/support/support.h"
#include "tests/support/sweep.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const char kJournal[] = "~orvexupd-journal~";
const char kResuming[] = "\n*** Resuming the interrupted update. ***\n";

// The faulty build's patch in `dir` and the environment that makes the
// archive be written in place: room for the patch, none for a second copy.
struct InPlacePatch {
  std::string path;
  std::vector<std::string> room;
};

InPlacePatch MakeInPlacePatch(const fs::path& dir, bool compact) {
  fs::create_directories(dir);
  InPlacePatch p;
  p.path = FaultyPatch(dir.string(), "", compact);
  // A compact patch also stages its decoded delta archive, which the
  // classic patch's length makes room for.
  std::string classic = p.path;
  if (compact) {
    fs::create_directories(dir / "classic");
    classic = FaultyPatch((dir / "classic").string());
  }
  p.room.push_back("ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(classic)));
  return p;
}

std::vector<std::string> With(std::vector<std::string> env, const std::string& more) {
  env.push_back(more);
  return env;
}

long CountOf(const fs::path& report, const char* what) { return std::stol(ReadReport(report.string())[what]); }

// The demo's new files, exactly: no journal, no temporary or staging file.
// After a power cut (`leftTemps`) a temporary file of a target the first
// run had renamed may still stand beside it (its name's change was lost
// with the cut, and the target is found current): any other is not.
void ExpectNewVersion(const std::string& game, const std::string& out, bool leftTemps = false) {
  Files found = ReadFolder(game);
  if (leftTemps) {
    for (auto it = found.begin(); it != found.end();) {
      bool temp = it->first.rfind("~orvexupd-temp~", 0) == 0 && it->first != std::string("~orvexupd-temp~") + kJournal;
      it = temp ? found.erase(it) : std::next(it);
    }
  }
  const Files& expected = GetDemo().newFiles;
  std::string differing;
  for (const auto& [name, content] : found)
    if (!expected.count(name) || expected.at(name) != content) differing += " " + name;
  for (const auto& [name, content] : expected)
    if (!found.count(name)) differing += " " + name + " (missing)";
  EXPECT_TRUE(differing.empty()) << "differing:" << differing << "\n" << out;
}

// The process killed at every write of the upgrade in place: the second
// run of the same patch finishes the update, saying so where a journal was
// left, and ends with the exact new version. A few of the interrupted
// states are cut again during their resume, and a third run finishes.
void SweepCrashesInPlace(bool compact) {
  Demo& demo = GetDemo();
  TempDir work;
  InPlacePatch patch = MakeInPlacePatch(work.path() + "/patch", compact);
  std::string game0 = work.path() + "/count";
  Install(demo.oldFiles, game0);
  uint64_t inode = FileIdentity(game0 + "/orvex.dat");
  ASSERT_EQ(RunFaulty(game0, patch.path, With(patch.room, "ORVEX_FAULT_REPORT=" + work.path() + "/count.report")).status, 0);
  ASSERT_TRUE(ReadFolder(game0) == demo.newFiles);
  ASSERT_EQ(FileIdentity(game0 + "/orvex.dat"), inode) << "written in place";
  const long writes = CountOf(work.path() + "/count.report", "writes");

  std::mutex lock;
  long resumed = 0, recutPoints = 0, points = 0;
  SweepPoints(writes, [&](long n) {
    std::string game = work.path() + "/c" + std::to_string(n);
    Install(demo.oldFiles, game);
    ProcessResult crash = RunFaulty(game, patch.path, With(patch.room, "ORVEX_CRASH_AT=" + std::to_string(n)));
    bool journal = FileExists(game + "/" + kJournal);
    // A third of the states with a journal are cut again in their resume,
    // at every one of its writes up to a few.
    std::vector<long> recuts;
    if (journal && n % 3 == 0)
      for (long k = 1; k <= 6; ++k) recuts.push_back(k);
    Files interrupted = ReadFolder(game);
    ProcessResult second = RunFaulty(game, patch.path, patch.room);
    std::lock_guard<std::mutex> guard(lock);
    SCOPED_TRACE("crash at write " + std::to_string(n));
    EXPECT_EQ(crash.status, 99) << crash.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.find(kResuming) != std::string::npos, journal) << second.out;
    ExpectNewVersion(game, second.out);
    resumed += journal ? 1 : 0;
    ++points;
    for (long k : recuts) {
      std::string again = game + "-r" + std::to_string(k);
      Install(interrupted, again);
      ProcessResult cut = RunFaulty(again, patch.path, With(patch.room, "ORVEX_CRASH_AT=" + std::to_string(k)));
      ProcessResult third = RunFaulty(again, patch.path, patch.room);
      SCOPED_TRACE("resume cut at its write " + std::to_string(k));
      if (cut.status == 0) continue;  // the resume had fewer writes
      EXPECT_EQ(cut.status, 99) << cut.out;
      EXPECT_EQ(third.status, 0) << third.out;
      EXPECT_NE(third.out.find(kResuming), std::string::npos) << "a cut resume leaves its journal";
      ExpectNewVersion(again, third.out);
      ++recutPoints;
      fs::remove_all(again);
    }
    fs::remove_all(game);
  });
  EXPECT_GT(resumed, points / 2) << "most writes of the upgrade in place are the archive's, journaled";
  EXPECT_GT(recutPoints, 0);
  printf("in-place crash sweep (%s): %ld of %ld crash points, %ld resumed, %ld resumes cut again\n",
         compact ? "compact" : "classic", points, writes, resumed, recutPoints);
}

TEST(ResumeCrashSweep, EveryCrashInPlaceIsFinishedByTheNextRun) { SweepCrashesInPlace(false); }
TEST(ResumeCrashSweep, CompactPatchEveryCrashInPlaceIsFinishedByTheNextRun) { SweepCrashesInPlace(true); }

// The power cut at every change of the run from the journal's creation to
// the end, with the drive keeping only what was flushed, everything, or a
// seeded part of the rest: the next run finishes the exact new version.
TEST(ResumePowerCut, EveryCutOfTheArchivesPassIsFinishedByTheNextRun) {
  Demo& demo = GetDemo();
  TempDir work;
  InPlacePatch patch = MakeInPlacePatch(work.path() + "/patch", false);
  std::string game0 = work.path() + "/count";
  Install(demo.oldFiles, game0);
  std::vector<std::string> env = With(patch.room, "ORVEX_POWERCUT_LOG=" + work.path() + "/count.log");
  ASSERT_EQ(RunFaulty(game0, patch.path, env).status, 0);
  std::string log = ReadFile(work.path() + "/count.log");
  std::vector<CutRecord> records;
  ASSERT_TRUE(ParseCutLog(log, &records));
  // From the journal's first change (its temporary file's create) on.
  long first = 0;
  for (const CutRecord& r : records)
    if (first == 0 && r.kind == 'O' && r.bytes.find(kJournal) != std::string_view::npos) first = r.step;
  ASSERT_GT(first, 0) << "the run made a journal";
  const long last = records.back().step + 1;
  std::mutex lock;
  long cuts = 0;
  SweepPoints(last - first + 1, [&](long i) {
    const long n = first + i - 1;
    std::vector<CutDrive> drives = {{CutKeeps::kFlushedOnly, 0}, {CutKeeps::kEverything, 0},
                                    {CutKeeps::kSeededPart, (uint32_t)n}};
    std::vector<Files> after = FoldersAfterCut(demo.oldFiles, records, RecordsBeforeStep(records, n), drives);
    for (size_t d = 0; d < after.size(); ++d) {
      std::string game = work.path() + "/p" + std::to_string(n) + "-" + std::to_string(d);
      Install(after[d], game);
      ProcessResult second = RunFaulty(game, patch.path, patch.room);
      std::lock_guard<std::mutex> guard(lock);
      SCOPED_TRACE("cut at step " + std::to_string(n) + ", drive " + std::to_string(d));
      EXPECT_EQ(second.status, 0) << second.out;
      ExpectNewVersion(game, second.out, true);
      ++cuts;
      fs::remove_all(game);
    }
  });
  printf("in-place power-cut sweep: %ld cut drives from step %ld to %ld, every one finished\n", cuts, first, last);
}

// A folder holding the journal an interrupted run of the faulty patch left
// (cut in the middle of the archive's pass).
class JournalLeftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    patch_ = MakeInPlacePatch(work_.path() + "/patch", false);
    game_ = work_.path() + "/game";
    Install(GetDemo().oldFiles, game_);
    ASSERT_EQ(RunFaulty(game_, patch_.path, With(patch_.room, "ORVEX_FAULT_REPORT=" + work_.path() + "/r")).status, 0);
    long writes = CountOf(work_.path() + "/r", "writes");
    fs::remove_all(game_);
    Install(GetDemo().oldFiles, game_);
    ASSERT_EQ(RunFaulty(game_, patch_.path, With(patch_.room, "ORVEX_CRASH_AT=" + std::to_string(writes * 2 / 3))).status, 99);
    ASSERT_TRUE(FileExists(journal()));
    interrupted_ = ReadFolder(game_);
  }
  std::string journal() const { return game_ + "/" + kJournal; }
  // A refusal that changes nothing, names `what` and gives the advice to
  // run the interrupted patch again, never saying the original is intact.
  // The faulted run's output is text on every host (see RunFaulty); the
  // shipped patch's is the program's stream.
  void ExpectRefused(const ProcessResult& r, const std::string& what, bool faulty = true) {
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string text = ">>> Error: An interrupted update of " + what +
                             " must be finished first! <<<\n"
                             "The above error was encountered before the patch process.\n"
                             "Run the patch that was interrupted again.\n";
    EXPECT_NE(r.out.find(faulty ? text : ExpectedStream(text)), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("still intact"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Verifying"), std::string::npos) << "refused before the verification\n" << r.out;
  }
  TempDir work_;
  InPlacePatch patch_;
  std::string game_;
  Files interrupted_;
};

TEST_F(JournalLeftTest, AnotherPatchOrAHeadThatDoesNotReadIsRefusedUnchanged) {
  // The shipped patch carries the same payload behind another program: its
  // seal is another, and so is the patch.
  ProcessResult other = RunProgram({GetDemo().patch}, "y", game_);
  ExpectRefused(other, "orvex.dat", false);
  EXPECT_TRUE(ReadFolder(game_) == interrupted_) << "the refusing run changed nothing";

  struct Case {
    const char* what;
    std::function<void(std::string*)> spoil;
  } cases[] = {
      {"a byte of the head flipped", [](std::string* j) { (*j)[40] ^= 0x10; }},
      {"the head cut short", [](std::string* j) { j->resize(30); }},
      {"an empty journal", [](std::string* j) { j->clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = interrupted_.at(kJournal);
    c.spoil(&bytes);
    WriteFile(journal(), bytes);
    Files spoiled = ReadFolder(game_);
    ExpectRefused(RunFaulty(game_, patch_.path, patch_.room), kJournal);
    EXPECT_TRUE(ReadFolder(game_) == spoiled) << "the refusing run changed nothing";
  }
#ifndef _WIN32
  // A journal that is no plain file is not read through.
  fs::remove(journal());
  fs::create_symlink(work_.path() + "/elsewhere", journal());
  WriteFile(work_.path() + "/elsewhere", interrupted_.at(kJournal));
  ExpectRefused(RunFaulty(game_, patch_.path, patch_.room), kJournal);
  EXPECT_TRUE(fs::is_symlink(journal()));
#endif
}

// The power cut while a progress record is written, with part of it on
// the drive: that slot does not check, the other one (a group older) is
// taken, and the run still finishes the exact new version.
TEST(ResumePowerCut, ATornProgressSlotLeavesTheOtherOne) {
  Demo& demo = GetDemo();
  TempDir work;
  InPlacePatch patch = MakeInPlacePatch(work.path() + "/patch", false);
  std::string game0 = work.path() + "/count";
  Install(demo.oldFiles, game0);
  ASSERT_EQ(RunFaulty(game0, patch.path, With(patch.room, "ORVEX_POWERCUT_LOG=" + work.path() + "/count.log")).status, 0);
  std::string log = ReadFile(work.path() + "/count.log");
  std::vector<CutRecord> records;
  ASSERT_TRUE(ParseCutLog(log, &records));
  long journalFile = -1;
  std::vector<size_t> writes;  // the journal's writes: its head, then its records
  for (size_t i = 0; i < records.size(); ++i) {
    const CutRecord& r = records[i];
    if (r.kind == 'O' && r.bytes.find(kJournal) != std::string_view::npos) journalFile = r.file;
    if (r.kind == 'W' && r.file == journalFile) writes.push_back(i);
  }
  ASSERT_GE(writes.size(), 4u) << "a head and a few records";
  int torn = 0;
  for (size_t w = 2; w < writes.size(); ++w) {
    const CutRecord& record = records[writes[w]];
    // The drive after the record's write, with only its first half kept.
    Files whole = FoldersAfterCut(demo.oldFiles, records, writes[w] + 1, {{CutKeeps::kEverything, 0}})[0];
    Files before = FoldersAfterCut(demo.oldFiles, records, writes[w], {{CutKeeps::kEverything, 0}})[0];
    std::string& journal = whole.at(kJournal);
    const std::string& was = before.at(kJournal);
    const size_t half = (size_t)record.number + record.bytes.size() / 2;
    for (size_t i = half; i < (size_t)record.number + record.bytes.size(); ++i)
      journal[i] = i < was.size() ? was[i] : '\0';
    // Exactly one of the two slots checks now.
    JournalHead head;
    std::vector<JournalTarget> targets(16);
    uint32_t used = 0;
    ASSERT_TRUE(DecodeJournalHead(reinterpret_cast<const uint8_t*>(journal.data()), (uint32_t)journal.size(), &head,
                                  targets.data(), 16, &used));
    int checking = 0;
    for (int slot = 0; slot < 2; ++slot) {
      size_t at = used + slot * (size_t)kJournalProgressRoom;
      JournalProgress p;
      if (at < journal.size() &&
          DecodeJournalProgress(reinterpret_cast<const uint8_t*>(journal.data()) + at,
                                (uint32_t)std::min<size_t>(journal.size() - at, kJournalProgressRoom), &p))
        ++checking;
    }
    SCOPED_TRACE("record " + std::to_string(w - 1) + " torn");
    EXPECT_EQ(checking, 1);
    std::string game = work.path() + "/t" + std::to_string(w);
    Install(whole, game);
    ProcessResult r = RunFaulty(game, patch.path, patch.room);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(kResuming), std::string::npos) << r.out;
    ExpectNewVersion(game, r.out);
    torn += checking == 1 && r.status == 0;
    fs::remove_all(game);
  }
  EXPECT_GT(torn, 0);
}

TEST_F(JournalLeftTest, CheckTellsTheJournalAndTouchesNothing) {
  ProcessResult ours = Tool({"check", "--dir", game_, patch_.path});
  EXPECT_EQ(ours.status, 0) << ours.out << ours.err;
  EXPECT_NE(ours.out.find("journal " + std::string(kJournal) + ": an interrupted update of orvex.dat by this patch, "),
            std::string::npos)
      << ours.out;
  EXPECT_NE(ours.out.find("steps done: the update finishes it first"), std::string::npos) << ours.out;
  EXPECT_NE(ours.out.find("orvex.dat: resume"), std::string::npos) << ours.out;
  ProcessResult other = Tool({"check", "--dir", game_, GetDemo().patch});
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_NE(other.out.find("an interrupted update of orvex.dat by another patch (seal "), std::string::npos)
      << other.out;
  EXPECT_NE(other.out.find("Error: An interrupted update of orvex.dat must be finished first!"), std::string::npos)
      << other.out;
  EXPECT_TRUE(ReadFolder(game_) == interrupted_) << "a check writes nothing";
  // And the patch that was interrupted finishes it.
  ProcessResult r = RunFaulty(game_, patch_.path, patch_.room);
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectNewVersion(game_, r.out);
}

// Too little room for the journal is a refusal before anything changes; a
// folder that refuses new files gets no journal, and the archive is still
// written in place in one pass, unjournaled, with the new stamp first.
TEST(JournalRoom, TooLittleRoomRefusesAndAFolderWithoutNewFilesGetsNone) {
  TempDir work;
  // A patch of one small archive: the room it asks for (its own length) is
  // less than the journal's, so the space check passes and the readiness
  // check finds no room for the journal. Nothing changes.
  const ArchiveScenario scenario = ArchiveScenarios()[0];
  std::string small = work.path() + "/small";
  WriteFile(small, BuildPatch(ReadFile(ORVEXUPD_FAULTY_PATH),
                              {{"orvex.dat", 0, 0, PF_ARCHIVE | PF_NOCHECK, scenario.delta}}));
  fs::permissions(small, fs::perms::owner_all);
  // (An updater larger than the journal's room, as a sanitizer build's,
  // leaves no such room: the space check's own figure covers the journal.)
  if (fs::file_size(small) >= 2 * (uint64_t)kJournalProgressRoom) {
    printf("the journal's room is not checked here: the updater is larger than the journal\n");
  } else {
    std::string game = work.path() + "/tight";
    Install({{"orvex.dat", scenario.installed}}, game);
    ProcessResult tight = RunFaulty(game, small, {"ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(small))});
    EXPECT_EQ(tight.status, 1) << tight.out;
    EXPECT_NE(tight.out.find(">>> Error: File orvex.dat cannot be updated by this patch (no room for the journal). <<<\n" +
                             kBefore),
              std::string::npos)
        << tight.out;
    EXPECT_TRUE(ReadFolder(game) == Files({{"orvex.dat", scenario.installed}})) << "refused before anything changed";
  }

#ifndef _WIN32
  Demo& demo = GetDemo();
  std::string patch = FaultyPatch(work.path());
  std::string refusing = work.path() + "/refusing";
  Install(demo.oldFiles, refusing);
  ProcessResult r = RunFaulty(refusing, patch,
                              {"ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch)), "ORVEX_FOLDER_REFUSES=EACCES",
                               "ORVEX_FAULT_REPORT=" + work.path() + "/refusing.report"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ReadFolder(refusing) == demo.newFiles) << r.out;
  // A crash in its pass leaves a stamped archive and no journal: the next
  // run reports it torn, never intact.
  long writes = CountOf(work.path() + "/refusing.report", "writes");
  std::string cut = work.path() + "/cut";
  Install(demo.oldFiles, cut);
  ProcessResult crash = RunFaulty(cut, patch,
                                  {"ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch)),
                                   "ORVEX_FOLDER_REFUSES=EACCES", "ORVEX_CRASH_AT=" + std::to_string(writes - 2)});
  EXPECT_EQ(crash.status, 99);
  EXPECT_FALSE(FileExists(cut + "/" + kJournal));
  ProcessResult next = RunFaulty(cut, patch, {"ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch))});
  EXPECT_EQ(next.status, 1);
  EXPECT_NE(next.out.find("orvex.dat is missing or has changed! <<<\n" + std::string(kDuring)), std::string::npos)
      << next.out;
#endif
}

}  // namespace
