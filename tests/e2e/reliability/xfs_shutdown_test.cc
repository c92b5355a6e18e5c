// A real power cut: the demo upgraded on an XFS image on a loop device, the
// filesystem shut down right after the run ended (`xfs_io -x -c shutdown`:
// no log flush, as when the power goes), then mounted again, which replays
// its log. Every target must be new: the run printed "is now complete"
// only once everything it reports was on the drive. And the archive patched
// in place, the filesystem shut down in the middle of its writes: the same
// patch run again after the remount completes the update, resuming it from
// the journal the drive kept. Needs root, a loop device and XFS; xfsprogs
// is installed when it can be, and the test skips with the reason
// otherwise.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/demo_run.h"
#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A shell command's status, its output (both streams) in *out.
int Shell(const std::string& command, std::string* out = nullptr) {
  std::string text;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
  int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveXfsTools() { return Shell("command -v mkfs.xfs && command -v xfs_io") == 0; }

// The image, its loop device and its mount, undone in reverse order.
class XfsImage {
 public:
  explicit XfsImage(const std::string& dir) : image_(dir + "/xfs.img"), mount_(dir + "/mnt") {}
  ~XfsImage() {
    if (mounted_) Shell("umount " + mount_);
    if (!device_.empty()) Shell("losetup -d " + device_);
  }
  const std::string& mount() const { return mount_; }

  // False with the reason when the image cannot be made or mounted.
  bool Create(std::string* why) {
    fs::create_directories(mount_);
    std::string out;
    // mkfs.xfs needs at least 300 MB; the file is sparse.
    if (Shell("truncate -s 320M " + image_ + " && mkfs.xfs -q -f " + image_, &out) != 0) {
      *why = "mkfs.xfs failed: " + out;
      return false;
    }
    if (Shell("losetup -f --show " + image_, &out) != 0) {
      *why = "no loop device: " + out;
      return false;
    }
    device_ = out.substr(0, out.find('\n'));
    return Mount(why);
  }
  bool Mount(std::string* why) {
    std::string out;
    if (Shell("mount -t xfs " + device_ + " " + mount_, &out) != 0) {
      *why = "cannot mount XFS: " + out;
      return false;
    }
    mounted_ = true;
    return true;
  }
  // The power cut: the log is not flushed, nothing more reaches the drive.
  bool CutAndShutdownOnly(std::string* why) {
    std::string out;
    if (Shell("xfs_io -x -c shutdown " + mount_, &out) != 0) {
      *why = "xfs_io shutdown failed: " + out;
      return false;
    }
    return true;
  }
  // After the cut: the filesystem mounted again, its log replayed.
  bool Remount(std::string* why) {
    std::string out;
    if (Shell("umount " + mount_, &out) != 0) {
      *why = "umount after the shutdown failed: " + out;
      return false;
    }
    mounted_ = false;
    return Mount(why);
  }
  bool CutAndRemount(std::string* why) { return CutAndShutdownOnly(why) && Remount(why); }

 private:
  std::string image_, mount_, device_;
  bool mounted_ = false;
};

// Why the XFS tests cannot run here, or "" when they can.
std::string XfsMissing() {
  if (geteuid() != 0) return "needs root, for a loop device and a mount";
  if (!HaveXfsTools()) {
    Shell("apt-get install -y -qq xfsprogs");
    if (!HaveXfsTools()) return "xfsprogs (mkfs.xfs, xfs_io) is not installed and could not be";
  }
  return "";
}

// An XFS image mounted for each test, or the test skipped with the reason.
class XfsPowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = XfsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string why;
    if (!xfs.Create(&why)) GTEST_SKIP() << why;
  }
  TempDir work;
  XfsImage xfs{work.path()};
};

TEST_F(XfsPowerCut, EveryFileNewAfterAShutdownRightAfterTheRun) {
  Demo& demo = GetDemo();
  std::string why;
  std::string game = xfs.mount() + "/game";
  Install(demo.oldFiles, game);
  // The old version on the drive before the run, as an installed game is.
  ASSERT_EQ(Shell("sync -f " + game), 0);
  ProcessResult run = RunProgram({demo.patch}, "y", game);
  ASSERT_TRUE(xfs.CutAndRemount(&why)) << why;
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_NE(run.out.find("is now complete."), std::string::npos) << run.out;

  Files after = ReadFolder(game);
  Files expected = demo.newFiles;
  // The obsolete document's removal is no part of what the closing lines report.
  if (after.count("ORDER_DE.DOC")) expected["ORDER_DE.DOC"] = demo.oldFiles.at("ORDER_DE.DOC");
  for (const auto& [name, content] : expected) {
    auto it = after.find(name);
    if (it == after.end()) {
      ADD_FAILURE() << name << " is gone after the cut";
    } else if (it->second != content) {
      ADD_FAILURE() << name << " is not new after the cut: " << it->second.size() << " bytes, "
                    << (demo.oldFiles.count(name) && it->second == demo.oldFiles.at(name) ? "the old content"
                                                                                            : "neither old nor new");
    }
  }
  EXPECT_EQ(after.size(), expected.size()) << "a file other than the targets is left";
}

TEST_F(XfsPowerCut, InPlaceShutdownDuringTheArchivesWritesIsFinishedByTheNextRun) {
  Demo& demo = GetDemo();
  std::string why;
  std::string patch = FaultyPatch(work.path());
  // Room for the patch, not for a second archive.
  const std::string noRoom = "ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch));
  std::string count = xfs.mount() + "/count";
  Install(demo.oldFiles, count);
  ProcessResult clean = RunFaulty(count, patch, {noRoom, "ORVEX_FAULT_REPORT=" + work / "count.report"});
  ASSERT_EQ(clean.status, 0) << clean.out;
  const long writes = std::stol(ReadReport(work / "count.report")["writes"]);
  fs::remove_all(count);
  // The archive is the demo's last target: its writes are the run's last.
  // The shutdown at the last write, a few before it, and half-way through
  // the archive's share.
  long resumed = 0;
  for (long at : {writes, writes - 3, writes - 12}) {
    SCOPED_TRACE("shut down before write " + std::to_string(at) + " of " + std::to_string(writes));
    std::string game = xfs.mount() + "/game" + std::to_string(at);
    Install(demo.oldFiles, game);
    ASSERT_EQ(Shell("sync -f " + game), 0);
    RunOptions options;
    bool cut = false;
    options.onPause = [&] { cut = xfs.CutAndShutdownOnly(&why); };
    ProcessResult run = RunFaulty(game, patch, {noRoom, "ORVEX_PAUSE_AT=" + std::to_string(at), "ORVEX_PAUSE_MS=300"},
                                  options);
    ASSERT_TRUE(cut) << why;
    EXPECT_NE(run.status, 0) << "the run did not see its drive go\n" << run.out;
    ASSERT_TRUE(xfs.Remount(&why)) << why;
    const bool journal = fs::exists(game + "/~orvexupd-journal~");
    ProcessResult next = RunFaulty(game, patch, {noRoom});
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(next.out.find("\n*** Resuming the interrupted update. ***") != std::string::npos, journal) << next.out;
    EXPECT_TRUE(ReadFolder(game) == demo.newFiles) << next.out;
    resumed += journal;
  }
  EXPECT_GT(resumed, 0) << "no shutdown came inside the pass in place";
}

}  // namespace

#endif  // _WIN32
