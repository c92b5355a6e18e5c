// A real power cut: the demo upgraded on an XFS image on a loop device, the
// filesystem shut down right after the run ended (`xfs_io -x -c shutdown`:
// no log flush, as when the power goes), then mounted again, which replays
// its log. Every target must be new: the run printed "is now complete"
// only once everything it reports was on the drive. Needs root, a loop
// device and XFS; xfsprogs is installed when it can be, and the test skips
// with the reason otherwise.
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
  bool CutAndRemount(std::string* why) {
    std::string out;
    if (Shell("xfs_io -x -c shutdown " + mount_, &out) != 0) {
      *why = "xfs_io shutdown failed: " + out;
      return false;
    }
    if (Shell("umount " + mount_, &out) != 0) {
      *why = "umount after the shutdown failed: " + out;
      return false;
    }
    mounted_ = false;
    return Mount(why);
  }

 private:
  std::string image_, mount_, device_;
  bool mounted_ = false;
};

TEST(XfsPowerCut, EveryFileNewAfterAShutdownRightAfterTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a loop device and a mount";
  if (!HaveXfsTools()) {
    Shell("apt-get install -y -qq xfsprogs");
    if (!HaveXfsTools()) GTEST_SKIP() << "xfsprogs (mkfs.xfs, xfs_io) is not installed and could not be";
  }
  Demo& demo = GetDemo();
  TempDir work;
  XfsImage xfs(work.path());
  std::string why;
  if (!xfs.Create(&why)) GTEST_SKIP() << why;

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

}  // namespace

#endif  // _WIN32
