// Power cuts over the whole demo upgrade. The fault layer's build runs the
// upgrade and the power goes at each of its changes to the drive in turn;
// from its log, each cut is turned into the drives it may leave (nothing
// not flushed kept, everything kept, every folder entry kept without the
// bytes not flushed, and seeded parts of each), and on each of them:
// every target is old or new, whole, but for an archive patched in place,
// which may be torn only beside its journal; nothing but the run's own
// temporary files and journal lies beside them; and the same patch run
// again completes the new version, resuming the interrupted update first
// exactly when the drive holds the journal. Once "is now complete" was
// printed, the drive holds the new version and no journal whatever it
// kept. Every cut point is swept. On a sample of the cuts that leave a
// journal, the power goes at every change of the resume too, and a third
// run completes.
#include <gtest/gtest.h>

// The model is the same on every host: the sweep runs on POSIX hosts, where
// it takes a minute, not under Wine.
#ifndef _WIN32
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/demo_run.h"
#include "tests/support/powercut.h"
#include "tests/support/support.h"
#include "tests/support/sweep.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr char kTemp[] = "~orvexupd-temp~";
constexpr char kJournal[] = "~orvexupd-journal~";
constexpr char kComplete[] = "is now complete.";
constexpr char kResuming[] = "\n*** Resuming the interrupted update. ***";
// The drives each cut is turned into: the three fixed ones and three draws.
constexpr int kDraws = 3;
// Of each shard's cut points from the archive's first write on, one in so
// many has the resume cut at every other one of its changes, on the first
// of its drives that holds the journal; those drives kept in the ways of
// kResumeKeeps.
constexpr long kResumeCutStride = 8;

struct Keep {
  CutKeeps keeps;
  uint32_t seed;
  const char* name;
};
constexpr Keep kKeeps[] = {{CutKeeps::kFlushedOnly, 0, "flushed only"},
                           {CutKeeps::kEverything, 0, "everything"},
                           {CutKeeps::kEntriesWithoutData, 0, "entries without data"},
                           {CutKeeps::kSeededPart, 1, "draw 1"},
                           {CutKeeps::kSeededPart, 2, "draw 2"},
                           {CutKeeps::kSeededPart, 3, "draw 3"}};
static_assert(sizeof kKeeps / sizeof kKeeps[0] == 3 + kDraws);
// The ways of keeping a resume's drive: nothing not flushed, entries
// without data, one draw.
constexpr size_t kResumeKeeps[] = {0, 2, 3};
static_assert(kKeeps[1].keeps == CutKeeps::kEverything);

bool IsTemporary(const std::string& name) { return name.rfind(kTemp, 0) == 0; }

// The archive neither old nor new after a cut.
bool Torn(const Files& files, const Demo& demo) {
  auto it = files.find("orvex.dat");
  return it == files.end() || (it->second != demo.oldFiles.at("orvex.dat") && it->second != demo.newFiles.at("orvex.dat"));
}

struct Figures {
  long points = 0, drives = 0, completed = 0, resumed = 0, leftovers = 0;
  long resumeCuts = 0, resumeDrives = 0, resumeDrivesCompleted = 0;
  std::vector<long> tornAt;  // cut points that left the archive torn on some drive
};

// The patch every run takes, and the room the drive reports to it.
struct Upgrade {
  std::string patch;
  std::vector<std::string> room;
};

// The sweep's folders, in memory where the host has a memory filesystem:
// its drives are rebuilt from the log, and the runs' real flushes would
// only slow it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                          "/orvex-powercut-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFolder(const Files& files, const std::string& dir) {
  fs::create_directories(dir);
  for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
}

// The checks on one drive after a cut; `complete`: the run had printed its
// completion line. The same patch is then run on it, and must complete.
void JudgeDrive(const Files& cut, const std::string& game, const Upgrade& upgrade, bool inPlace, bool complete,
                const Demo& demo, Figures* figures, bool* torn) {
  const bool journal = cut.count(kJournal) != 0;
  for (const auto& [name, content] : cut) {
    if (IsTemporary(name) || name == "ORDER_DE.DOC" || name == kJournal) continue;
    auto oldIt = demo.oldFiles.find(name);
    EXPECT_NE(oldIt, demo.oldFiles.end()) << "an unknown file " << name << " is left: a temporary file taken for it";
  }
  EXPECT_TRUE(inPlace || !journal) << "a journal with room on the drive";
  for (const std::string& target : demo.order) {
    auto it = cut.find(target);
    if (it == cut.end()) {
      ADD_FAILURE() << target << " is missing";
      continue;
    }
    bool whole = it->second == demo.oldFiles.at(target) || it->second == demo.newFiles.at(target);
    // Only the archive patched in place may be torn, and only beside the
    // journal that lets the next run finish it.
    EXPECT_TRUE(whole || (inPlace && target == "orvex.dat" && journal))
        << target << " is neither old nor new" << (journal ? "" : ", and no journal is left");
  }
  *torn = Torn(cut, demo);
  if (complete) {
    Files expected = demo.newFiles;
    Files got = cut;
    // The obsolete document's removal is no part of what the closing lines report.
    if (got.count("ORDER_DE.DOC")) expected["ORDER_DE.DOC"] = demo.oldFiles.at("ORDER_DE.DOC");
    for (auto it = got.begin(); it != got.end();) it = IsTemporary(it->first) ? got.erase(it) : std::next(it);
    EXPECT_TRUE(got == expected) << "after \"" << kComplete << "\", a file is not new on the drive"
                                 << (journal ? " (the journal is still there)" : "");
  }

  WriteFolder(cut, game);
  ProcessResult second = RunFaulty(game, upgrade.patch, upgrade.room);
  Files after = ReadFolder(game);
  EXPECT_EQ(second.status, 0) << "the second run failed\n" << second.out;
  EXPECT_EQ(second.out.find(kResuming) != std::string::npos, journal)
      << (journal ? "the journal was there and the second run did not resume\n"
                  : "the second run resumed without a journal\n")
      << second.out;
  // A temporary file may be left beside a target the second run found
  // current: a drive that kept a create and not the removal after it.
  bool leftover = false;
  for (auto it = after.begin(); it != after.end();) {
    leftover = leftover || IsTemporary(it->first);
    it = IsTemporary(it->first) ? after.erase(it) : std::next(it);
  }
  EXPECT_TRUE(after == demo.newFiles) << "the second run did not leave the new version\n" << second.out;
  if (second.status == 0 && after == demo.newFiles) ++figures->completed;
  figures->leftovers += leftover;
  figures->resumed += journal;
  ++figures->drives;
}

// The drives a cut after the first `count` records of `records` leaves,
// starting from the folder `before`: one for each way of keeping, those
// alike judged once.
std::vector<Files> DistinctDrives(const Files& before, const std::vector<CutRecord>& records, size_t count) {
  std::vector<CutDrive> ways;
  for (const Keep& k : kKeeps) ways.push_back({k.keeps, k.seed});
  return FoldersAfterCut(before, records, count, ways);
}

// The resume on a drive that holds the journal, cut at every other change
// it makes (fewer where ORVEX_SWEEP_STEP is set): each drive that leaves is
// completed by a third run. The resume's
// own log (uncut; the run is deterministic) serves every cut.
void CutTheResume(const Files& drive, const std::string& dir, const Upgrade& upgrade, const Demo& demo,
                  Figures* figures) {
  std::string game = dir + "/resume";
  WriteFolder(drive, game);
  std::vector<std::string> env = upgrade.room;
  env.push_back("ORVEX_FAULT_REPORT=" + dir + "/resume.report");
  env.push_back("ORVEX_POWERCUT_LOG=" + dir + "/resume.log");
  ProcessResult resume = RunFaulty(game, upgrade.patch, env);
  ASSERT_EQ(resume.status, 0) << resume.out;
  std::string log = ReadFile(dir + "/resume.log");
  std::vector<CutRecord> records;
  ASSERT_TRUE(ParseCutLog(log, &records));
  const long steps = std::stol(ReadReport(dir + "/resume.report")["steps"]);
  ASSERT_GT(steps, 0);
  for (long m : ShardPoints(steps, 2 * SweepStep(), 0, 1)) {
    SCOPED_TRACE("the resume cut at its step " + std::to_string(m));
    std::vector<CutDrive> ways;
    for (size_t k : kResumeKeeps) ways.push_back({kKeeps[k].keeps, kKeeps[k].seed});
    std::vector<Files> drives = FoldersAfterCut(drive, records, RecordsBeforeStep(records, m), ways);
    ++figures->resumeCuts;
    for (size_t k = 0; k < drives.size(); ++k) {
      if (std::find(drives.begin(), drives.begin() + (long)k, drives[k]) != drives.begin() + (long)k) continue;
      SCOPED_TRACE(std::string("drive kept ") + kKeeps[kResumeKeeps[k]].name);
      Figures third;
      bool torn = false;
      const std::string again = dir + "/r" + std::to_string(m) + "-" + std::to_string(k);
      JudgeDrive(drives[k], again, upgrade, true, false, demo, &third, &torn);
      ++figures->resumeDrives;
      figures->resumeDrivesCompleted += third.completed;
      // The drives live in memory: each goes once judged.
      std::error_code ec;
      fs::remove_all(again, ec);
    }
  }
}

// The steps of the archive's writes in place: from its first change to its
// flush (0 and 0 when it has none).
void ArchiveWrites(const std::vector<CutRecord>& records, long* first, long* flushed) {
  std::set<long> archive;  // the log's numbers of its opens
  *first = *flushed = 0;
  for (const CutRecord& r : records) {
    if (r.kind == 'O' && r.bytes == "orvex.dat") archive.insert(r.file);
    if (!archive.count(r.file)) continue;
    if ((r.kind == 'W' || r.kind == 'T' || r.kind == 'R') && *first == 0) *first = r.step;
    if (r.kind == 'F') *flushed = r.step;
  }
}

// Sweeps every cut point n ≡ shard (mod shards) of the upgrade.
void SweepPowerCuts(bool inPlace, int shard, int shards) {
  Demo& demo = GetDemo();
  Scratch work;
  ASSERT_FALSE(work.path().empty()) << "no scratch folder";
  std::string patch = FaultyPatch(work.path());
  std::vector<std::string> room;
  // Room for the patch (the free-space check) but not for a second archive.
  if (inPlace) room.push_back("ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch)));

  // The whole run, uncut: its number of steps.
  std::string game0 = work / "count";
  Install(demo.oldFiles, game0);
  std::vector<std::string> countEnv = room;
  countEnv.push_back("ORVEX_FAULT_REPORT=" + work / "count.report");
  countEnv.push_back("ORVEX_POWERCUT_LOG=" + work / "count.log");
  uint64_t archiveInode = FileIdentity(game0 + "/orvex.dat");
  ProcessResult whole = RunFaulty(game0, patch, countEnv);
  ASSERT_EQ(whole.status, 0) << whole.out;
  ASSERT_TRUE(ReadFolder(game0) == demo.newFiles);
  ASSERT_EQ(FileIdentity(game0 + "/orvex.dat") == archiveInode, inPlace) << "the mode the readiness check chose";
  long steps = std::stol(ReadReport(work / "count.report")["steps"]);
  std::vector<CutRecord> records;
  std::string wholeLog = ReadFile(work / "count.log");
  ASSERT_TRUE(ParseCutLog(wholeLog, &records));
  ASSERT_EQ((long)records.size(), steps + std::count_if(records.begin(), records.end(), [](const CutRecord& r) {
                                            return r.kind == 'O' && r.number == 'u';
                                          }))
      << "one record for each step, and one for each open to update";
  // The log rebuilds the run's own result.
  ASSERT_TRUE(FoldersAfterCut(demo.oldFiles, records, records.size(), {{CutKeeps::kEverything, 0}})[0] ==
              demo.newFiles);

  auto started = std::chrono::steady_clock::now();
  std::mutex lock;
  Figures figures;
  const Upgrade upgrade{patch, room};
  long firstWrite = 0, flushed = 0;
  if (inPlace) ArchiveWrites(records, &firstWrite, &flushed);
  // The cut points: every step, and steps + 1, the cut right after the run
  // ended.
  SweepPoints(steps + 1, [&](long n) {
    std::string dir = work / ("p" + std::to_string(n));
    std::string game = dir + "/run";
    Install(demo.oldFiles, game);
    std::vector<std::string> env = room;
    // The run is deterministic: the whole run's log, up to step n, is the
    // cut run's own.
    env.push_back("ORVEX_POWERCUT_AT=" + std::to_string(n));
    env.push_back("ORVEX_POWERCUT_LOG=/dev/null");
    ProcessResult cut = RunFaulty(game, patch, env);
    Files ended = ReadFolder(game);
    bool complete = cut.out.find(kComplete) != std::string::npos;
    Figures mine;
    bool tornHere = false;
    {
      SCOPED_TRACE("power cut at step " + std::to_string(n));
      EXPECT_EQ(cut.status, n <= steps ? 99 : 0) << cut.out;
      std::vector<Files> drives = DistinctDrives(demo.oldFiles, records, RecordsBeforeStep(records, n));
      // Kept whole, the drive is what the ended process left.
      EXPECT_TRUE(drives[1] == ended) << "the log does not rebuild the folder the cut run left";
      bool resumeCut = false;
      for (size_t k = 0; k < drives.size(); ++k) {
        // A drive that two ways of keeping give alike is judged once.
        if (std::find(drives.begin(), drives.begin() + (long)k, drives[k]) != drives.begin() + (long)k) continue;
        SCOPED_TRACE(std::string("drive kept ") + kKeeps[k].name);
        bool torn = false;
        JudgeDrive(drives[k], dir + "/" + std::to_string(k), upgrade, inPlace, complete, demo, &mine, &torn);
        tornHere = tornHere || torn;
        // The first drive of a sampled point that holds the journal: its
        // resume cut at every change.
        if (!resumeCut && drives[k].count(kJournal) && InShardSample(n, firstWrite, shards, kResumeCutStride)) {
          resumeCut = true;
          CutTheResume(drives[k], dir + "/resume" + std::to_string(k), upgrade, demo, &mine);
        }
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    ++figures.points;
    figures.drives += mine.drives;
    figures.completed += mine.completed;
    figures.resumed += mine.resumed;
    figures.leftovers += mine.leftovers;
    figures.resumeCuts += mine.resumeCuts;
    figures.resumeDrives += mine.resumeDrives;
    figures.resumeDrivesCompleted += mine.resumeDrivesCompleted;
    if (tornHere) figures.tornAt.push_back(n);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }, shard, shards);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::sort(figures.tornAt.begin(), figures.tornAt.end());
  std::string torn;  // as ranges of cut points
  for (size_t i = 0; i < figures.tornAt.size(); ++i) {
    size_t j = i;
    while (j + 1 < figures.tornAt.size() && figures.tornAt[j + 1] - figures.tornAt[j] <= shards) ++j;
    torn += " " + std::to_string(figures.tornAt[i]) + (j > i ? "-" + std::to_string(figures.tornAt[j]) : "");
    i = j;
  }
  if (inPlace) printf("archive written in place at steps %ld-%ld\n", firstWrite, flushed);
  printf("power-cut sweep (%s, shard %d of %d): %ld cut points of %ld steps, %ld drives: %ld completed by a second "
         "run, %ld of them resuming the interrupted update, %ld with a temporary file left beside a current target; "
         "archive torn at%s; resumes cut: %ld cut points, %ld drives, %ld completed by a third run; %.1f s\n",
         inPlace ? "archive in place" : "archive written once", shard + 1, shards, figures.points, steps + 1,
         figures.drives, figures.completed, figures.resumed, figures.leftovers,
         torn.empty() ? " no cut point" : torn.c_str(), figures.resumeCuts, figures.resumeDrives,
         figures.resumeDrivesCompleted, seconds);
  EXPECT_EQ(figures.completed, figures.drives);
  EXPECT_EQ(figures.resumeDrivesCompleted, figures.resumeDrives);
  if (!inPlace) {
    EXPECT_TRUE(figures.tornAt.empty());
  }
}

// Each mode's sweep in shards, tests of their own that ctest runs side by
// side; the sanitizers' run takes a sample of it (ORVEX_SWEEP_STEP).
constexpr int kShards = 8;

class PowerCut : public testing::TestWithParam<int> {};

TEST_P(PowerCut, ArchiveWrittenOnceEveryCutLeavesOldOrNewAndASecondRunCompletes) {
  SweepPowerCuts(false, GetParam(), kShards);
}

// The archive patched in place: every whole file old or new, the archive
// torn only beside its journal, every cut completed by the next run (which
// resumes exactly when the journal is there), and once the closing lines
// are printed everything is new on the drive, the journal gone.
TEST_P(PowerCut, InPlaceEveryCutIsCompletedByASecondRunResumingIt) { SweepPowerCuts(true, GetParam(), kShards); }

INSTANTIATE_TEST_SUITE_P(Shard, PowerCut, testing::Range(0, kShards));

}  // namespace

#endif  // _WIN32
