// Real disk-full and file-size limits: the updater on a small tmpfs (as
// root; skipped otherwise) and under RLIMIT_FSIZE. A drive without room for
// the patch is refused by the free-space check before anything changes,
// even where what the update writes would fit; with room, the update
// completes; a write the system cuts short during the update pass is
// reported as the failed write with the during-phase advice.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <errno.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/payload_builder.h"
#include "tests/support/support.h"

using namespace testsupport;

namespace {

using Files = std::map<std::string, std::string>;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

uint64_t FreeBytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return (uint64_t)st.f_bavail * st.f_frsize;
}

std::string Absolute(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : path;
}

void Install(const Files& files, const std::string& dir) {
  for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
}

// The free-space check's refusal, exactly as the run ends with it.
std::string FreeSpaceRefusal(uint64_t free, uint64_t required) {
  char text[160];
  snprintf(text, sizeof text,
           "\n*** Checking Disk Space. ***\n   - C: %" PRIu64 " bytes -> FAILED!\n\n\n>>> %" PRIu64
           " bytes of free disk space is required. <<<\n",
           free, required);
  return text + kBefore;
}

// The demo, generated once for the suite.
struct Demo {
  TempDir dir;
  Files oldFiles, newFiles;
  std::string patch;
  int64_t patchLength = 0;
};

class DiskFullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    demo_ = new Demo;
    std::string base = demo_->dir / "demo";
    ProcessResult r = RunProgram({PATCHTOOL_PATH, "demo", base}, "", "");
    ASSERT_EQ(r.status, 0) << r.err;
    demo_->oldFiles = ReadFolder(base + "/old");
    demo_->newFiles = ReadFolder(base + "/new");
    demo_->patch = Absolute(base + "/" + testsupport::kDemoPatch);
    demo_->patchLength = (int64_t)ReadFile(demo_->patch).size();
  }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  void TearDown() override {
    if (mounted_) {
      // The runs have ended; a lazy unmount still frees the folder if
      // something holds it.
      if (umount(game_.c_str()) != 0) umount2(game_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
  }

  // The game folder as a tmpfs of `bytes`; false (with the reason) when it
  // cannot be mounted here.
  bool MountGame(uint64_t bytes, std::string* why) {
    if (geteuid() != 0) {
      *why = "mounting a tmpfs needs root";
      return false;
    }
    game_ = dir_ / "game";
    mkdir(game_.c_str(), 0755);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", game_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      *why = std::string("cannot mount a tmpfs: ") + strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  // Fills the drive until exactly `left` bytes are free (a multiple of the
  // block size).
  void LeaveFree(uint64_t left) {
    uint64_t free = FreeBytes(game_);
    ASSERT_GE(free, left);
    WriteFile(game_ + "/filler", std::string((size_t)(free - left), 'F'));
    ASSERT_EQ(FreeBytes(game_), left);
  }

  static Demo* demo_;
  TempDir dir_;
  std::string game_;
  bool mounted_ = false;
};

Demo* DiskFullTest::demo_ = nullptr;

TEST_F(DiskFullTest, FileSizeLimitBelowTheArchivesNewLengthIsRefusedBeforeThePass) {
  // Every whole file fits under the limit, and so does the archive as it is
  // installed; the patched archive is longer than the limit, which only the
  // readiness check's dry run can know.
  int64_t largestWhole = 0;
  for (const Files* files : {&demo_->oldFiles, &demo_->newFiles})
    for (const auto& [name, content] : *files)
      if (name != "orvex.dat") largestWhole = std::max(largestWhole, (int64_t)content.size());
  int64_t oldArchive = (int64_t)demo_->oldFiles.at("orvex.dat").size();
  int64_t newArchive = (int64_t)demo_->newFiles.at("orvex.dat").size();
  ASSERT_LT(oldArchive, newArchive);
  RunOptions options;
  options.fileSizeLimit = (long)((oldArchive + newArchive) / 2);
  ASSERT_GT(options.fileSizeLimit, largestWhole);

  game_ = dir_ / "game";
  mkdir(game_.c_str(), 0755);
  Install(demo_->oldFiles, game_);
  ProcessResult r = RunProgram({demo_->patch}, "y", game_, options);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "\n\n>>> Error: File orvex.dat cannot be updated by this patch (file size limit). <<<\n" +
                                  kBefore))
      << r.out;
  EXPECT_EQ(r.out.find("Upgrading"), std::string::npos);
  EXPECT_EQ(ReadFolder(game_), demo_->oldFiles);
}

// A player's `ulimit -f` leaves SIGXFSZ at its default action, which would
// end the process at the first write past the limit: the run ignores it, so
// the write fails and is reported. (Refused before the pass, once the
// readiness check knows the limit; in the pass, as the failed write.)
TEST_F(DiskFullTest, FileSizeLimitUnderAShellsDefaultSignalIsReportedNotFatal) {
  int64_t newArchive = (int64_t)demo_->newFiles.at("orvex.dat").size();
  int64_t oldArchive = (int64_t)demo_->oldFiles.at("orvex.dat").size();
  RunOptions options;
  options.fileSizeLimit = (long)((oldArchive + newArchive) / 2);
  options.ignoreFileSizeSignal = false;
  game_ = dir_ / "game";
  mkdir(game_.c_str(), 0755);
  Install(demo_->oldFiles, game_);
  ProcessResult r = RunProgram({demo_->patch}, "y", game_, options);
  ASSERT_NE(r.status, 128 + SIGXFSZ) << "killed by SIGXFSZ:\n" << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  bool inThePass = EndsWith(r.out, "\n\n>>> Error appending target file. <<<\n" + kDuring);
  bool beforeIt = EndsWith(
      r.out, "\n\n>>> Error: File orvex.dat cannot be updated by this patch (file size limit). <<<\n" + kBefore);
  EXPECT_TRUE(inThePass || beforeIt) << r.out;
  for (const auto& [name, content] : ReadFolder(game_)) {
    EXPECT_EQ(name.find("~orvexupd-temp~"), std::string::npos) << name;
    EXPECT_LE((int64_t)content.size(), options.fileSizeLimit) << name;
  }
}

// The demo on a drive filled to either side of the patch's length: one
// block short of it is refused, though the archive's growth would fit many
// times over (the check asks for the patch's length, which bounds what the
// update can need: every block it writes comes from the patch); room for it
// completes with the archive patched in place, and room for a second copy
// of the archive completes with it written beside and renamed.
TEST_F(DiskFullTest, OneBlockShortOfThePatchIsRefusedAndRoomForItCompletes) {
  int64_t installed = 0;
  for (const auto& [name, content] : demo_->oldFiles) installed += (int64_t)content.size();
  int64_t growth = (int64_t)demo_->newFiles.at("orvex.dat").size() - (int64_t)demo_->oldFiles.at("orvex.dat").size();
  const uint64_t page = 4096;
  auto pages = [&](int64_t bytes) { return ((uint64_t)bytes + page - 1) / page * page; };
  const uint64_t required = (uint64_t)demo_->patchLength;
  ASSERT_GT(growth, 0);
  ASSERT_LT(4 * pages(growth), pages((int64_t)required) - page);
  // What a second copy of the archive needs: its new length, what the
  // whole files before it grow by, and the margin the updater keeps.
  int64_t secondCopy = (int64_t)demo_->newFiles.at("orvex.dat").size() + (1 << 20);
  for (const auto& [name, content] : demo_->newFiles) {
    auto old = demo_->oldFiles.find(name);
    int64_t grows = (int64_t)content.size() - (old == demo_->oldFiles.end() ? 0 : (int64_t)old->second.size());
    if (name != "orvex.dat" && grows > 0) secondCopy += (int64_t)pages(grows);
  }
  ASSERT_LT(required, (uint64_t)secondCopy) << "the demo's patch must be shorter than a second archive";
  struct Level {
    const char* what;
    uint64_t free;
    bool completes;
    bool inPlace;  // the archive keeps its inode: patched in place
  } levels[] = {
      {"one block short of the patch", pages((int64_t)required) - page, false, false},
      {"room for the patch, not for a second archive", pages((int64_t)required), true, true},
      {"room for a second archive", pages(secondCopy) + 16 * page, true, false},
  };
  // Room for the installation, its files' blocks and the largest level.
  uint64_t size = pages(installed) + 64 * page + pages(secondCopy) + (2 << 20);
  for (const Level& level : levels) {
    SCOPED_TRACE(level.what);
    std::string why;
    if (!MountGame(size, &why)) GTEST_SKIP() << why;
    Install(demo_->oldFiles, game_);
    ASSERT_NO_FATAL_FAILURE(LeaveFree(level.free));
    Files before = ReadFolder(game_);
    uint64_t archiveInode = FileIdentity(game_ + "/orvex.dat");

    ProcessResult r = RunProgram({demo_->patch}, "y", game_);
    Files after = ReadFolder(game_);
    after.erase("filler");
    size_t report = r.out.rfind(">>> ");
    std::string outcome = r.status == 0 || report == std::string::npos
                              ? "completed"
                              : r.out.substr(report, r.out.find('\n', report) - report);
    printf("disk full: %s (%" PRIu64 " bytes free): exit %d, %s\n", level.what, level.free, r.status, outcome.c_str());
    if (level.completes) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(after, demo_->newFiles);
      EXPECT_EQ(FileIdentity(game_ + "/orvex.dat") == archiveInode, level.inPlace)
          << (level.inPlace ? "patched in place" : "written beside and renamed");
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(EndsWith(r.out, FreeSpaceRefusal(level.free, required))) << r.out;
      EXPECT_EQ(ReadFolder(game_), before);
    }
    TearDown();
  }
}

// A whole file written in place (the game's folder refuses new files to
// the user the run is made as) on a drive that another program fills after
// the free-space check: the room for its new length is asked for before its
// first byte, so the run fails with the failed write and the file keeps its
// old content, whole. The test build tells the check there is room.
TEST_F(DiskFullTest, AWholeFileInPlaceOnAFullDriveFailsBeforeAByteIsLost) {
  std::string why;
  if (!MountGame(8 << 20, &why)) GTEST_SKIP() << why;
  const std::string oldExe = RandomBytes(100000, 21), newExe = RandomBytes(600000, 22);
  const std::string patch = dir_ / "orvex110-faulty";
  WriteFile(patch, BuildPatch(ReadFile(ORVEXUPD_FAULTY_PATH), {{"orvex.exe", Checksum(oldExe), Checksum(newExe), 0, newExe}}));
  chmod(patch.c_str(), 0755);
  chmod(dir_.path().c_str(), 0755);
  WriteFile(game_ + "/orvex.exe", oldExe);
  chmod((game_ + "/orvex.exe").c_str(), 0666);
  ASSERT_NO_FATAL_FAILURE(LeaveFree(200 * 1024));
  RunOptions options;
  options.uid = 65534;
  ProcessResult r = RunProgram({"/usr/bin/env", "ORVEX_FREE_SPACE=1000000000", patch}, "y", game_, options);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "\n\n>>> Error appending target file. <<<\n" + kDuring)) << r.out;
  EXPECT_TRUE(ReadFile(game_ + "/orvex.exe") == oldExe) << "the old file is whole";
}

}  // namespace

#else  // _WIN32

TEST(DiskFullTest, NeedsTmpfsAndFileSizeLimits) {
  GTEST_SKIP() << "no tmpfs to mount and no file size limit to give a child process on Windows";
}

#endif
