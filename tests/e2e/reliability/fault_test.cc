// Reliability of the whole demo upgrade under faults: every file operation
// failing in turn, the process killed at every write, a write that stores
// wrong bytes, signals during the update pass, and a standard output that
// closes early. The promise: no fault turns into a reported success,
// nothing changes before the update pass, and a second run either completes
// the update or refuses before it changes anything.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "format/archive_format.h"
#include "tests/support/archive_builder.h"
#include "tests/support/demo_run.h"
#include "tests/support/support.h"
#include "tests/support/sweep.h"
#include "update/readiness.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Every message a failing run may end with, framed or from the checksum engine.
bool KnownReport(const std::string& out, std::string* advice) {
  static const std::regex framed(
      "\n\n>>> (?:Cannot open \\S+ for (?:reading|writing)!|Error Reading Patch Header|Error Reading Patch "
      "Directory\\.|Out of Memory\\.|Error reading (?:source|target|patch) file\\.|Error reading patch "
      "source\\.|Error appending target file\\.|Error reading resource (?:header|directory)\\.|Error in source "
      "file\\.|Cannot get free disk space!|[0-9]+ bytes of free disk space is required\\.|Error: File \\S+ (?:is "
      "missing or has changed!|did not verify after the update!|cannot be updated by this patch \\(.*\\)\\.)|Error: "
      "Patch file is damaged \\(.*\\)\\.) <<<\n([^]*)$");
  static const std::regex engine("ERROR: \\(ValidateFP\\) File (Read|Seek) Error!\n$");
  std::smatch m;
  if (std::regex_search(out, m, framed)) {
    *advice = m[1];
    return true;
  }
  if (std::regex_search(out, m, engine)) {
    advice->clear();
    return true;
  }
  return false;
}

bool NoTemporaries(const Files& files) {
  for (const auto& [name, content] : files)
    if (name.rfind("~orvexupd-temp~", 0) == 0) return false;
  return true;
}

// The last target the update pass had begun when the run ended.
std::string FailingTarget(const std::string& out) {
  static const std::regex updating("\n   - Updating (\\S+) ");
  std::string last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), updating); it != std::sregex_iterator(); ++it)
    last = (*it)[1];
  return last;
}

struct SweepFigures {
  long points = 0, before = 0, during = 0, completed = 0;
};

// What a run that met a fault may end with. A completed run: only what the
// run ignores by design failed (`ignorable` names the kinds it ignores in
// some steps, `completing` those it ignores in every step, which must then
// complete), never an operation or call given a target's own name (its
// lookup, its open, the rename onto it), and the result is exactly the new
// version. A failed run: none of `completing` failed, a known report with
// the advice of its phase; a failure given a target's name in the
// verification pass is "-> FAILED!" and the reading failure with that name,
// never "missing or has changed"; before the update pass nothing changed; in
// it, every target before the failing one is new, the failing whole file old
// or new, every one behind it old, and no temporary file is left.
void JudgeFaultedRun(const ProcessResult& r, const Files& after, const std::string& kind, const std::string& name,
                     const std::set<std::string>& ignorable, const std::set<std::string>& completing,
                     SweepFigures* figures) {
  Demo& demo = GetDemo();
  bool inPass = r.out.find("*** Upgrading Game Version. ***") != std::string::npos;
  const bool ofTarget = std::find(demo.order.begin(), demo.order.end(), name) != demo.order.end();
  std::string advice;
  ++figures->points;
  if (r.status == 0) {
    ++figures->completed;
    Files expected = demo.newFiles;
    if (after.count("ORDER_DE.DOC")) expected["ORDER_DE.DOC"] = demo.oldFiles.at("ORDER_DE.DOC");
    EXPECT_EQ(after, expected) << r.out;
    EXPECT_TRUE(ignorable.count(kind) || completing.count(kind)) << kind << "\n" << r.out;
    EXPECT_FALSE(ofTarget) << "a failing " << kind << " of " << name << " ended as a completed update\n" << r.out;
    return;
  }
  EXPECT_FALSE(completing.count(kind)) << "a failing " << kind << " ended the run\n" << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(KnownReport(r.out, &advice)) << r.out;
  if (ofTarget && r.out.find("*** Checking Disk Space. ***") == std::string::npos) {
    // The faulted run's output is text on every host (see RunFaulty).
    EXPECT_NE(r.out.find("-> FAILED!\n\n\n>>> Cannot open " + name + " for reading! <<<\n" + kBefore), std::string::npos)
        << "a failing " << kind << " of " << name << " in the verification pass\n" << r.out;
  }
  if (!inPass) {
    ++figures->before;
    EXPECT_TRUE(advice.empty() || advice == kBefore) << r.out;
    EXPECT_EQ(after, demo.oldFiles) << r.out;
    return;
  }
  ++figures->during;
  EXPECT_TRUE(advice.empty() || advice == kDuring) << r.out;
  std::string failing = FailingTarget(r.out);
  bool seen = false;
  for (const std::string& name : demo.order) {
    if (name == failing) {
      // With room on the drive the archive too is written beside and
      // renamed: the failing entry, whichever it is, is old or new.
      seen = true;
      EXPECT_TRUE(after.at(name) == demo.oldFiles.at(name) || after.at(name) == demo.newFiles.at(name)) << name;
      continue;
    }
    if (!seen) {
      EXPECT_EQ(after.at(name), demo.newFiles.at(name)) << name << " before the failing entry";
    } else {
      EXPECT_EQ(after.at(name), demo.oldFiles.at(name)) << name << " after the failing entry";
    }
  }
  EXPECT_TRUE(NoTemporaries(after));
}

// One faulted run per point of shard `shard` of `shards`, judged;
// `variable` chooses the point (ORVEX_FAULT_AT for operations,
// ORVEX_SYSCALL_FAULT_AT for system calls), `counted` is the report's count
// of such points, `failedKey` its kind.
void SweepFaults(const std::string& variable, const std::string& counted, const std::string& failedKey,
                 const std::set<std::string>& ignorable, const std::set<std::string>& completing, const char* what,
                 bool compact, int shard, int shards) {
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path(), "", compact);
  // One run without a fault counts the points.
  std::string game0 = work / "count";
  Install(demo.oldFiles, game0);
  ProcessResult clean = RunFaulty(game0, patch, {"ORVEX_FAULT_REPORT=" + work / "count.report"});
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_EQ(ReadFolder(game0), demo.newFiles);
  long total = std::stol(ReadReport(work / "count.report")[counted]);
  ASSERT_GT(total, 20);

  std::mutex lock;
  SweepFigures figures;
  SweepPoints(total, [&](long n) {
    std::string game = work / ("p" + std::to_string(n));
    Install(demo.oldFiles, game);
    std::string report = game + ".report";
    ProcessResult r = RunFaulty(game, patch, {variable + "=" + std::to_string(n), "ORVEX_FAULT_REPORT=" + report});
    Files after = ReadFolder(game);
    std::map<std::string, std::string> counts = ReadReport(report);
    std::string kind = counts[failedKey], name = counts["failedname"];
    std::lock_guard<std::mutex> guard(lock);
    SCOPED_TRACE(std::string(what) + " " + std::to_string(n) + " failing (" + kind + " " + name + ")");
    JudgeFaultedRun(r, after, kind, name, ignorable, completing, &figures);
    std::error_code ec;
    fs::remove_all(game, ec);
  }, shard, shards);
  printf("%s sweep (shard %d of %d): %ld points of %ld: %ld before the update pass, %ld in it, %ld completed\n", what,
         shard + 1, shards, figures.points, total, figures.before, figures.during, figures.completed);
}

// The long sweeps run in shards, tests of their own that ctest runs side by
// side; each shard runs its share of the points (see SweepPoints).
constexpr int kFaultShards = 4;

class FaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(FaultSweep, EveryFailingOperationEndsTruthfully) {
  // Only the operations the run ignores by design may fail on a completed
  // run. In every step: a close, a removal (ORDER_DE.DOC, the readiness
  // check's probe file), the folder lock (a filesystem that cannot lock);
  // so these must complete. Besides: the lookup of ORDER_DE.DOC, which then
  // stays, or a temporary file's create refused (a folder that refuses new
  // files: the target is written in place). A target that cannot be looked
  // up, opened or measured in the verification pass is refused, never read
  // as missing (checksum 0, a rewrite of an unchecked target).
  SweepFaults("ORVEX_FAULT_AT", "operations", "failed", {"open", "status"}, {"close", "remove", "lock"}, "operation",
              false, GetParam(), kFaultShards);
}

// The same over the compact patch: the staged delta archive and the
// decoding into the temporary files fail as truthfully.
TEST_P(FaultSweep, CompactPatchEveryFailingOperationEndsTruthfully) {
  SweepFaults("ORVEX_FAULT_AT", "operations", "failed", {"open", "length", "list", "status"},
              {"close", "remove", "lock"}, "operation (compact patch)", true, GetParam(), kFaultShards);
}

#ifndef _WIN32
TEST_P(FaultSweep, EveryFailingSystemCallEndsTruthfully) {
  // Inside the operations: the status lookups, the type checks around every
  // open, each read of a listing, each positional read of a checksum's
  // workers. The same kinds as above are ignorable, by the calls that make
  // them: ORDER_DE.DOC's lookup (lstat, mountroot), and the folder's open
  // for its lock, which then falls back on a lock file. A filesystem whose
  // kind cannot be read (fstatfs) has the archive's room set aside, as
  // anywhere it is cheap: the run completes.
  SweepFaults("ORVEX_SYSCALL_FAULT_AT", "calls", "failedcall", {"open", "fstat", "lstat", "mountroot"},
              {"close", "closedir", "unlink", "flock", "fstatfs"}, "system call", false, GetParam(),
              kFaultShards);
}
#endif

INSTANTIATE_TEST_SUITE_P(Shard, FaultSweep, ::testing::Range(0, kFaultShards));

// The process killed at every write of a whole upgrade, then a second run
// of the same patch, which must complete the exact result of an
// uninterrupted run. With room on the drive every file, the archive
// included, is written beside the old one and renamed. Patched in place (no
// room for a second copy of the archive) the run journals what it
// overwrites: a crash that leaves the journal makes the second run resume
// the update first, and only such a crash does. On a sample of those points
// the resume is killed at its writes too (every other one, fewer where
// ORVEX_SWEEP_STEP is set; every one in a short sweep), and a third run
// completes.
constexpr char kJournal[] = "~orvexupd-journal~";
constexpr char kResuming[] = "\n*** Resuming the interrupted update. ***";
// Of each shard's crash points from a quarter of the writes on, one in so
// many has its resume killed at every other write, when the crash left a
// journal; in a sweep of at most kEveryResumeCrashed writes, every point at
// every write.
constexpr long kResumeCrashStride = 12;
constexpr long kEveryResumeCrashed = 64;

// One upgrade as the crash sweep runs it: the installed files and the
// result of an uninterrupted run, the fault layer's build of the patch and
// the environment every run of it gets (the room the drive reports).
struct CrashUpgrade {
  Files oldFiles, newFiles;
  std::string patch;
  std::vector<std::string> room;
};

struct CrashFigures {
  long points = 0, completed = 0, resumed = 0, resumeCrashes = 0, resumeCrashesCompleted = 0;
};

// The run that follows a crash: it completes the new version, resuming
// first exactly when the crash left a journal. `what` names the run in the
// failures; its write count goes to *writes.
bool CompletesAfterCrash(const CrashUpgrade& u, const std::string& game, const std::string& what, long* writes) {
  const bool journal = FileExists(game + "/" + kJournal);
  std::vector<std::string> env = u.room;
  env.push_back("ORVEX_FAULT_REPORT=" + game + ".next");
  ProcessResult next = RunFaulty(game, u.patch, env);
  Files after = ReadFolder(game);
  std::map<std::string, std::string> report = ReadReport(game + ".next");
  *writes = report.count("writes") ? std::stol(report["writes"]) : 0;
  EXPECT_EQ(next.status, 0) << what << " did not complete\n" << next.out;
  EXPECT_EQ(next.out.find(kResuming) != std::string::npos, journal)
      << what << (journal ? " found the journal and did not resume\n" : " resumed without a journal\n") << next.out;
  EXPECT_TRUE(after == u.newFiles) << what << " did not leave the new version\n" << next.out;
  return next.status == 0 && after == u.newFiles;
}

// Sweeps shard `shard` of `shards` of the crash points of `u`; `inPlace`:
// the mode the readiness check must choose for the archive.
void SweepCrashes(const CrashUpgrade& u, const std::string& archive, bool inPlace, const std::string& what, int shard,
                  int shards) {
  TempDir work;
  std::string game0 = work / "count";
  Install(u.oldFiles, game0);
  std::vector<std::string> countEnv = u.room;
  countEnv.push_back("ORVEX_FAULT_REPORT=" + work / "count.report");
  uint64_t archiveInode = FileIdentity(game0 + "/" + archive);
  ProcessResult clean = RunFaulty(game0, u.patch, countEnv);
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_TRUE(ReadFolder(game0) == u.newFiles);
  ASSERT_EQ(FileIdentity(game0 + "/" + archive) == archiveInode, inPlace) << "the mode the readiness check chose";
  long writes = std::stol(ReadReport(work / "count.report")["writes"]);
  ASSERT_GT(writes, 3);

  std::mutex lock;
  CrashFigures figures;
  SweepPoints(writes, [&](long n) {
    std::string game = work / ("c" + std::to_string(n));
    Install(u.oldFiles, game);
    std::vector<std::string> env = u.room;
    env.push_back("ORVEX_CRASH_AT=" + std::to_string(n));
    ProcessResult crash = RunFaulty(game, u.patch, env);
    const bool journal = FileExists(game + "/" + kJournal);
    EXPECT_TRUE(inPlace || !journal) << "a journal with room on the drive, crash at write " << n;
    // The crashed folder, for the resume's own crashes.
    Files crashed;
    const bool small = writes <= kEveryResumeCrashed;
    const bool crashResume = journal && InShardSample(n, small ? 1 : writes / 4, shards, small ? 1 : kResumeCrashStride);
    if (crashResume) crashed = ReadFolder(game);
    long resumeWrites = 0;
    bool completed = CompletesAfterCrash(u, game, "the run after a crash at write " + std::to_string(n), &resumeWrites);
    EXPECT_EQ(crash.status, 99) << "crash at write " << n << "\n" << crash.out;
    CrashFigures mine;
    if (crashResume) {
      EXPECT_GT(resumeWrites, 0);
      for (long k : ShardPoints(resumeWrites, (small ? 1 : 2) * SweepStep(), 0, 1)) {
        std::string again = game + "-r" + std::to_string(k);
        Install(crashed, again);
        std::vector<std::string> resumeEnv = u.room;
        resumeEnv.push_back("ORVEX_CRASH_AT=" + std::to_string(k));
        ProcessResult resume = RunFaulty(again, u.patch, resumeEnv);
        EXPECT_EQ(resume.status, 99) << "the resume after a crash at write " << n << ", killed at its write " << k
                                     << "\n" << resume.out;
        long ignored = 0;
        ++mine.resumeCrashes;
        mine.resumeCrashesCompleted += CompletesAfterCrash(
            u, again, "the run after a crash at write " + std::to_string(n) + " and its resume's at " + std::to_string(k),
            &ignored);
        std::error_code ec;
        fs::remove_all(again, ec);
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    ++figures.points;
    figures.completed += completed;
    figures.resumed += journal;
    figures.resumeCrashes += mine.resumeCrashes;
    figures.resumeCrashesCompleted += mine.resumeCrashesCompleted;
    std::error_code ec;
    fs::remove_all(game, ec);
  }, shard, shards);
  printf("crash sweep (%s, %s, shard %d of %d): %ld crash points of %ld writes: %ld completed by a second run, %ld "
         "of them resuming the interrupted update; resumes killed at their writes: %ld, %ld completed by a third "
         "run\n",
         what.c_str(), inPlace ? "archive in place" : "archive written once", shard + 1, shards, figures.points, writes,
         figures.completed, figures.resumed, figures.resumeCrashes, figures.resumeCrashesCompleted);
  EXPECT_EQ(figures.completed, figures.points);
}

// The demo's upgrade, classic or compact, with room or without.
CrashUpgrade DemoUpgrade(const std::string& dir, bool inPlace, bool compact) {
  Demo& demo = GetDemo();
  CrashUpgrade u{demo.oldFiles, demo.newFiles, FaultyPatch(dir, "", compact), {}};
  // Room for the patch (the free-space check) but not for a second archive;
  // a compact patch also stages its decoded delta archive, which the
  // classic patch's length makes room for.
  if (inPlace) {
    std::string classic = u.patch;
    if (compact) {
      fs::create_directories(dir + "/classic");
      classic = FaultyPatch(dir + "/classic");
    }
    u.room.push_back("ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(classic)));
  }
  return u;
}

void SweepDemoCrashes(bool inPlace, bool compact, int shard = 0, int shards = 1) {
  TempDir dir;
  SweepCrashes(DemoUpgrade(dir.path(), inPlace, compact), "orvex.dat", inPlace,
               compact ? "demo, compact patch" : "demo", shard, shards);
}

TEST(CrashSweep, WithRoomEveryCrashIsCompletedByASecondRun) { SweepDemoCrashes(false, false); }

TEST(CrashSweep, CompactPatchWithRoomEveryCrashIsCompletedByASecondRun) { SweepDemoCrashes(false, true); }

// Patched in place the demo's archive makes the most writes of the sweeps:
// those run in shards.
constexpr int kInPlaceCrashShards = 6;

class CrashSweep : public ::testing::TestWithParam<int> {};

TEST_P(CrashSweep, InPlaceEveryCrashIsCompletedByASecondRunResumingIt) {
  SweepDemoCrashes(true, false, GetParam(), kInPlaceCrashShards);
}

TEST_P(CrashSweep, CompactPatchInPlaceEveryCrashIsCompletedByASecondRunResumingIt) {
  SweepDemoCrashes(true, true, GetParam(), kInPlaceCrashShards);
}

INSTANTIATE_TEST_SUITE_P(Shard, CrashSweep, ::testing::Range(0, kInPlaceCrashShards));

// Random archives patched in place: resources of up to 200 KB (so that
// what moves spans many copy buffers) changed in bytes, length or aux,
// bitmaps added to a collection, resources added; the archive grows or
// shrinks, its pieces move up and down. A whole file before it. The
// expected result is the uninterrupted run's with room, written once: the
// archive patched in place must give the same bytes.
struct RandomInstallation {
  Files oldFiles, newFiles;
};

RandomInstallation MakeRandomInstallation(uint32_t seed) {
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return (uint32_t)(random() % n); };
  uint32_t bytesSeed = seed * 1000;
  auto length = [&] { return below(4) == 0 ? below(300) : below(200000); };
  // First a long resource the delta leaves alone, which stays where it is:
  // it makes the archive longer than any test build's patch, so that the
  // drive can have room for the patch and not for a second archive.
  std::vector<Resource> was = {Plain("Unchanged", RandomBytes(4000000, seed + 500))}, is;
  const uint32_t count = 3 + below(10);
  for (uint32_t i = 0; i < count; ++i) {
    if (i == count / 2) {
      std::vector<std::string> bitmaps;
      for (uint32_t k = 0, n = 1 + below(6); k < n; ++k) bitmaps.push_back(RandomBytes(1 + below(5000), ++bytesSeed));
      was.push_back(Bitmaps("WallBitmaps", bitmaps));
    } else {
      was.push_back(Plain("Res" + std::to_string(i), RandomBytes(length(), ++bytesSeed), (uint16_t)below(3)));
    }
  }
  is.push_back(was[0]);
  for (size_t i = 1; i < was.size(); ++i) {
    Resource changed = was[i];
    switch (below(5)) {
      case 0: if (!changed.collection) changed.bytes = RandomBytes(length(), ++bytesSeed); break;
      case 1: if (!changed.collection) changed.bytes = RandomBytes(changed.bytes.size(), ++bytesSeed); break;
      case 2: changed.aux = (uint16_t)(changed.aux + 1 + below(100)); break;
      case 3:
        if (changed.collection) changed.bitmaps.push_back(RandomBytes(1 + below(5000), ++bytesSeed));
        break;
      default: break;  // unchanged
    }
    is.push_back(changed);
  }
  for (uint32_t k = 0, n = below(3); k < n; ++k)
    is.push_back(Plain("Added" + std::to_string(k), RandomBytes(length(), ++bytesSeed), (uint16_t)k));
  RandomInstallation out;
  out.oldFiles = {{"orvex.dat", BuildArchive(was)}, {"orvex.exe", RandomBytes(5000 + seed, seed)}};
  out.newFiles = {{"orvex.dat", BuildArchive(is, kArchiveStamp)}, {"orvex.exe", RandomBytes(4000 + seed, seed + 1)}};
  return out;
}

// The random installation's upgrade, its patch built on the fault layer's
// build, its expected result the one written once with room.
CrashUpgrade RandomUpgrade(const std::string& dir, uint32_t seed) {
  RandomInstallation installation = MakeRandomInstallation(seed);
  Install(installation.oldFiles, dir + "/old");
  Install(installation.newFiles, dir + "/new");
  WriteFile(dir + "/manifest", "orvex.exe\norvex.dat archive\n");
  CrashUpgrade u{installation.oldFiles, {}, dir + "/patch", {}};
  ProcessResult built = RunProgram({PATCHTOOL_PATH, "build", "--classic", "--stub", ORVEXUPD_FAULTY_PATH, "--old",
                                    dir + "/old", "--new", dir + "/new", "--manifest", dir + "/manifest", "-o", u.patch},
                                   "", "");
  EXPECT_EQ(built.status, 0) << built.err;
  Install(u.oldFiles, dir + "/once");
  ProcessResult once = RunFaulty(dir + "/once", u.patch, {});
  EXPECT_EQ(once.status, 0) << once.out;
  u.newFiles = ReadFolder(dir + "/once");
  const std::string& made = u.newFiles["orvex.dat"];
  const std::string& wanted = installation.newFiles.at("orvex.dat");
  EXPECT_TRUE(made.size() >= wanted.size() && made.compare(0, wanted.size(), wanted) == 0)
      << "the new archive, and behind it at most a stale tail";
  // Room for the journal (whose progress slots may outgrow a small
  // archive), not for a second archive: just under what writing it once
  // would ask.
  u.room.push_back("ORVEX_FREE_SPACE=" + std::to_string((int64_t)made.size() + kArchiveRoomMargin - 1));
  return u;
}

class RandomArchiveCrashSweep : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomArchiveCrashSweep, InPlaceEveryCrashIsCompletedByASecondRunResumingIt) {
  TempDir dir;
  CrashUpgrade u = RandomUpgrade(dir.path(), GetParam());
  ASSERT_FALSE(HasFailure());
  SweepCrashes(u, "orvex.dat", true, "random archive, seed " + std::to_string(GetParam()), 0, 1);
}

INSTANTIATE_TEST_SUITE_P(Seed, RandomArchiveCrashSweep, ::testing::Range(1u, 9u));

// The console window closed while the archive is patched in place. The
// update pass holds the close event, but the system ends the process once
// its grace has passed (about 5 seconds), which a long pass outlasts: the
// run must leave the journal, and the next run finish the update. The
// archive is the demo's last target, so its writes are the run's last: a
// close at each of them with a grace of 0 (the process ends right after
// the close), and at two of them with the system's own grace (the close
// held until the pass ends). Each time the next run completes, resuming
// exactly when a journal was left.
TEST(ConsoleClose, DuringTheInPlacePassTheNextRunFinishesTheUpdate) {
#ifndef _WIN32
  GTEST_SKIP() << "a console window's close event (Windows)";
#else
  TempDir dir;
  CrashUpgrade u = DemoUpgrade(dir.path(), true, false);
  std::string game0 = dir / "count";
  Install(u.oldFiles, game0);
  std::vector<std::string> countEnv = u.room;
  countEnv.push_back("ORVEX_FAULT_REPORT=" + dir / "count.report");
  ASSERT_EQ(RunFaulty(game0, u.patch, countEnv).status, 0);
  const long writes = std::stol(ReadReport(dir / "count.report")["writes"]);
  struct Close {
    long graceMs;
    long lastWrites;  // a close at each of the run's last so many writes
  } closes[] = {{0, 16}, {5000, 2}};
  long points = 0, journals = 0, completed = 0;
  for (const Close& c : closes) {
    for (long n = std::max(1L, writes - c.lastWrites + 1); n <= writes; ++n) {
      std::string what = "a close at write " + std::to_string(n) + " of " + std::to_string(writes) + " (grace " +
                         std::to_string(c.graceMs) + " ms)";
      SCOPED_TRACE(what);
      std::string game = dir / (std::to_string(c.graceMs) + "-" + std::to_string(n));
      Install(u.oldFiles, game);
      std::vector<std::string> env = u.room;
      env.push_back("ORVEX_CLOSE_AT=" + std::to_string(n));
      env.push_back("ORVEX_CLOSE_MS=" + std::to_string(c.graceMs));
      RunFaulty(game, u.patch, env);
      const bool journal = FileExists(game + "/" + kJournal);
      long ignored = 0;
      ++points;
      journals += journal;
      completed += CompletesAfterCrash(u, game, "the run after " + what, &ignored);
    }
  }
  printf("console closed at %ld points among the last of %ld writes: %ld left the journal, %ld completed by the next "
         "run\n",
         points, writes, journals, completed);
  EXPECT_EQ(completed, points);
  EXPECT_GT(journals, 0) << "no close ended the run inside the pass in place";
#endif
}

// A write that goes wrong silently: the fault layer stores the last write of
// a run with one byte changed and reports success. That write lands in the
// run's last target, written whichever way the run chose for it; each way
// checks the whole result against newCRC before it calls the target done.
// Through a temporary file the target then keeps its old content.
struct SilentFault {
  const char* what;
  bool archive;  // orvex.dat, last of the demo; else orvex.exe, last of its whole files
  bool inPlace;  // the archive without room for a second copy; a whole file in a folder that refuses new files
};

void PrintTo(const SilentFault& c, std::ostream* os) { *os << c.what; }

std::string SilentFaultName(const ::testing::TestParamInfo<SilentFault>& info) {
  return std::string(info.param.archive ? "Archive" : "WholeFile") + (info.param.inPlace ? "InPlace" : "Replaced");
}

class SilentFaultTest : public ::testing::TestWithParam<SilentFault> {};

TEST_P(SilentFaultTest, WrongBytesWrittenFailThePostCheck) {
  const SilentFault& c = GetParam();
  const bool refuseNewFiles = c.inPlace && !c.archive;
#ifdef _WIN32
  if (refuseNewFiles) GTEST_SKIP() << "needs another user to run the updater as";
#else
  if (refuseNewFiles && geteuid() != 0) GTEST_SKIP() << "needs root, to run the updater as another user";
#endif
  Demo& demo = GetDemo();
  TempDir work;
  const std::string target = c.archive ? "orvex.dat" : "orvex.exe";
  std::string patch;
  if (c.archive) {
    patch = FaultyPatch(work.path());
  } else {
    // The demo's whole files alone, in their order, orvex.exe the last.
    std::string manifest, line;
    std::istringstream lines(ReadFile(demo.dir.path() + "/demo/manifest"));
    while (std::getline(lines, line))
      if (line.find(" archive") == std::string::npos) manifest += line + "\n";
    WriteFile(work / "manifest", manifest);
    patch = FaultyPatch(work.path(), work / "manifest");
    ASSERT_EQ(demo.order[demo.order.size() - 2], target) << "the last whole file of the demo";
  }
  ASSERT_EQ(demo.order.back(), "orvex.dat") << "the last target of the demo";
  std::vector<std::string> env;
  // Room for the patch (the free-space check) but not for a second archive.
  if (c.inPlace && c.archive) env.push_back("ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch)));
  RunOptions options;
  std::string reports = work / "reports";
  fs::create_directories(reports);
  // A game folder of root's that the run, made as another user, may not add
  // to; its files stay writable. The reports go where that user may write.
  auto installGame = [&](const std::string& game) {
    Install(demo.oldFiles, game);
#ifndef _WIN32
    if (!refuseNewFiles) return;
    options.uid = 65534;
    chmod(work.path().c_str(), 0755);
    chmod(reports.c_str(), 0777);
    chmod(game.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(game)) chmod(entry.path().c_str(), 0666);
#endif
  };

  // A clean run counts the writes, and shows the way the target is written.
  std::string game0 = work / "count";
  installGame(game0);
  uint64_t inode0 = FileIdentity(game0 + "/" + target);
  std::vector<std::string> countEnv = env;
  countEnv.push_back("ORVEX_FAULT_REPORT=" + reports + "/count");
  ProcessResult clean = RunFaulty(game0, patch, countEnv, options);
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_TRUE(ReadFile(game0 + "/" + target) == demo.newFiles.at(target));
  ASSERT_EQ(FileIdentity(game0 + "/" + target) == inode0, c.inPlace) << "written in place, or renamed over";
  long writes = std::stol(ReadReport(reports + "/count")["writes"]);

  std::string game = work / "game";
  installGame(game);
  uint64_t inode = FileIdentity(game + "/" + target);
  // A whole file written in place ends with its cut to length, which the
  // layer counts as a write: the last bytes come just before it.
  env.push_back("ORVEX_CORRUPT_AT=" + std::to_string(refuseNewFiles ? writes - 1 : writes));
  ProcessResult r = RunFaulty(game, patch, env, options);
  EXPECT_EQ(r.status, 1) << r.out;
  std::string tail = "\n\n>>> Error: File " + target + " did not verify after the update! <<<\n" + kDuring;
  EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
      << r.out;
  Files after = ReadFolder(game);
  EXPECT_TRUE(NoTemporaries(after));
  const std::string& content = after.at(target);
  if (c.inPlace) {
    EXPECT_EQ(FileIdentity(game + "/" + target), inode);
    EXPECT_TRUE(content != demo.oldFiles.at(target) && content != demo.newFiles.at(target))
        << "the wrong byte is in the target itself";
  } else {
    EXPECT_TRUE(content == demo.oldFiles.at(target)) << "the target keeps its old content";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayATargetIsWritten, SilentFaultTest,
    ::testing::Values(SilentFault{"a whole file through its temporary file", false, false},
                      SilentFault{"a whole file in place, in a folder that refuses new files", false, true},
                      SilentFault{"the archive written once beside it", true, false},
                      SilentFault{"the archive patched in place, without room for a second copy", true, true}),
    SilentFaultName);

#ifndef _WIN32
// An archive that is a symbolic link or has another hard link is replaced
// like a whole file when there is room for a second copy; without room it
// could only be patched through the link, outside the folder, and is
// refused before anything changes.
TEST(LinkedArchive, ReplacedWithRoomRefusedWithout) {
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path());
  std::string noRoom = "ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch));
  for (bool symbolic : {true, false}) {
    for (bool room : {true, false}) {
      SCOPED_TRACE(std::string(symbolic ? "symbolic link" : "hard link") + (room ? ", room" : ", no room"));
      std::string game = work / (std::string("g") + std::to_string(symbolic) + std::to_string(room));
      std::string outside = game + "-outside";
      Install(demo.oldFiles, game);
      fs::create_directories(outside);
      if (symbolic) {
        fs::rename(game + "/orvex.dat", outside + "/orvex.dat");
        fs::create_symlink(outside + "/orvex.dat", game + "/orvex.dat");
      } else {
        fs::create_hard_link(game + "/orvex.dat", outside + "/orvex.dat");
      }
      Files before = ReadFolder(game);
      std::vector<std::string> env;
      if (!room) env.push_back(noRoom);
      ProcessResult r = RunFaulty(game, patch, env);
      EXPECT_EQ(ReadFile(outside + "/orvex.dat"), demo.oldFiles.at("orvex.dat")) << "written outside the folder";
      if (room) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ReadFolder(game), demo.newFiles);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game + "/orvex.dat")));
      } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("\n\n>>> Cannot open orvex.dat for writing! <<<\n" + kBefore), std::string::npos) << r.out;
        EXPECT_EQ(ReadFolder(game), before);
      }
    }
  }
}
#endif

std::string MaskFreeSpace(const std::string& out) {
  return std::regex_replace(out, std::regex("   - ([A-Z]): [0-9]+ bytes "), "   - $1: N bytes ");
}

// Standard output to a file is flushed at every line's end: a run killed
// without any chance to flush leaves every line it had printed.
TEST(KilledRun, LeavesEveryLineItPrinted) {
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path());
  std::string game0 = work / "count";
  Install(demo.oldFiles, game0);
  ProcessResult clean = RunFaulty(game0, patch, {"ORVEX_FAULT_REPORT=" + work / "count.report"});
  ASSERT_EQ(clean.status, 0) << clean.out;
  long writes = std::stol(ReadReport(work / "count.report")["writes"]);
  std::string whole = MaskFreeSpace(clean.out);
  struct Point {
    long write;
    std::string lastLine;  // the last whole line printed before that write
  } points[] = {
      {1, "   +++ This may take up to 20 minutes\n"},
      {writes, "      - Updating Directory "},  // the directory is the archive's last write
  };
  for (const Point& p : points) {
    SCOPED_TRACE("killed at write " + std::to_string(p.write));
    std::string game = work / ("k" + std::to_string(p.write));
    Install(demo.oldFiles, game);
    ProcessResult killed = RunFaulty(game, patch, {"ORVEX_CRASH_AT=" + std::to_string(p.write)});
    EXPECT_EQ(killed.status, 99);
    std::string out = MaskFreeSpace(killed.out);
    EXPECT_EQ(whole.compare(0, out.size(), out), 0) << "not the run's own output:\n" << out;
    size_t line = whole.find(p.lastLine);
    ASSERT_NE(line, std::string::npos);
    size_t printed = whole.rfind('\n', line + p.lastLine.size() - 1) + 1;
    EXPECT_GE(out.size(), printed) << "lines printed before the kill are missing:\n" << out;
  }
}

TEST(Signals, NothingThatWouldEndOrStopTheRunStopsTheUpdatePass) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals (the Windows break keys reach only a console's processes)";
#else
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path());
  // Every catchable signal whose default action ends or stops the process
  // and that comes from outside it.
  const std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGTSTP, SIGTTIN,   SIGTTOU,
                                    SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
                                    SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
  struct Run {
    int sig;
    std::string game;
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string output;
    std::thread reader;
    ~Run() {
      if (reader.joinable()) reader.join();
    }
  };
  std::vector<Run> runs(signals.size());
  // The runs go side by side: each pauses at its third write, which lies in
  // the update pass, and is signalled there.
  for (size_t i = 0; i < signals.size(); ++i) {
    Run& run = runs[i];
    run.sig = signals[i];
    run.game = work / (std::string("s") + std::to_string(run.sig));
    Install(demo.oldFiles, run.game);
    int err[2], in[2], out[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // A process group of its own whose parent is outside it: not orphaned,
      // so a stop signal would stop it rather than be dropped by the system.
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(run.game.c_str()) != 0) _exit(127);
      setenv("ORVEX_PAUSE_AT", "3", 1);
      setenv("ORVEX_PAUSE_MS", "2000", 1);
      execl(patch.c_str(), patch.c_str(), (char*)nullptr);
      _exit(127);
    }
    run.pid = pid;
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ASSERT_EQ(write(in[1], "y", 1), 1);
    close(in[1]);
    run.out = out[0];
    run.err = err[0];
    run.reader = std::thread([&run] {
      char buf[4096];
      for (ssize_t n; (n = read(run.out, buf, sizeof buf)) > 0;) run.output.append(buf, (size_t)n);
    });
  }
  for (Run& run : runs) {
    char buf[16] = {};
    pollfd paused = {run.err, POLLIN, 0};
    EXPECT_GT(poll(&paused, 1, kDeadlineSeconds * 1000), 0) << "no pause within the deadline";
    EXPECT_GT(read(run.err, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "PAUSED\n");
    kill(run.pid, run.sig);
  }
  for (Run& run : runs) {
    SCOPED_TRACE("signal " + std::to_string(run.sig) + " (" + strsignal(run.sig) + ")");
    int status = 0;
    ASSERT_TRUE(WaitWithin(run.pid, &status, WUNTRACED));
    if (WIFSTOPPED(status)) {
      ADD_FAILURE() << "the update pass was stopped";
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
    }
    run.reader.join();
    close(run.out);
    close(run.err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by the signal" : "exit status " + std::to_string(WEXITSTATUS(status)))
        << "\n" << run.output;
    EXPECT_EQ(ReadFolder(run.game), demo.newFiles);
  }
#endif
}

TEST(Signals, StandardOutputClosingEarlyDoesNotStopTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "a POSIX shell pipeline and SIGPIPE";
#endif
  Demo& demo = GetDemo();
  TempDir work;
  std::string game = work / "game";
  Install(demo.oldFiles, game);
  // `head -c 1` closes the pipe after the first byte.
  ProcessResult r = RunProgram(
      {"/bin/bash", "-c", "echo y | \"$0\" | head -c 1 >/dev/null; exit ${PIPESTATUS[1]}", demo.patch}, "", game);
  EXPECT_EQ(r.status, 0) << "the updater's own exit status";
  EXPECT_EQ(ReadFolder(game), demo.newFiles);
}

}  // namespace
