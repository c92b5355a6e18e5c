// The run on its boundaries, one byte either side: the room the readiness
// check wants for writing the archive beside the old one (its new length,
// what the whole files before it grow by, and the margin), the file-size
// limit against a new length, the free-space figure of a drive with blocks
// reserved for root, and a folder that refuses new files with EACCES or
// with EPERM. The test build's file layer reports the free space and refuses
// new files where a case asks; a small ext4 on a loop device (as root;
// skipped otherwise) has reserved blocks and takes `chattr +i`.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <cinttypes>
#include <climits>
#include <filesystem>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tests/support/archive_builder.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "update/readiness.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// An archive (longer than any build of the test program, so that the room
// it needs passes the free-space check of the whole patch), a delta that
// grows one resource and adds another, and three whole files: one that
// grows, one that shrinks, one the old version lacks; the result of the
// archive's patching found by a run.
struct Installation {
  Files oldFiles, newFiles;
  std::string delta;
};

Installation MakeInstallation() {
  Installation i;
  i.oldFiles["orvex.dat"] =
      BuildArchive({Plain("First", RandomBytes(40000, 1)), Plain("Second", RandomBytes(5000000, 2))});
  i.delta = BuildArchive({Plain("First", RandomBytes(70000, 3)), Plain("Third", RandomBytes(30000, 4))}, kArchiveStamp);
  i.oldFiles["grows.doc"] = RandomBytes(20000, 5);
  i.newFiles["grows.doc"] = RandomBytes(27000, 6);
  i.oldFiles["shrinks.exe"] = RandomBytes(50000, 7);
  i.newFiles["shrinks.exe"] = RandomBytes(45000, 8);
  i.newFiles["added.txt"] = RandomBytes(12000, 9);
  return i;
}

void Install(const Files& files, const std::string& dir) {
  fs::create_directories(dir);
  for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
}

std::string Absolute(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : path;
}

// The test build run in `game` with `environment` added ("NAME=value").
ProcessResult RunFaulty(const std::string& patch, const std::string& game, const std::vector<std::string>& environment,
                        const RunOptions& options = RunOptions()) {
#ifdef _WIN32
  (void)options;
  return RunProgramWithEnvironment({patch}, environment, "y", game);
#else
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(patch);
  return RunProgram(argv, "y", game, options);
#endif
}

#ifndef _WIN32
// The framed report a refusing run ends with, as it ends it.
std::string Refusal(const std::string& report) { return ExpectedStream("\n\n>>> " + report + " <<<\n" + kBefore); }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
#endif

class BoundariesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared;
    Shared& s = *shared_;
    s.installation = MakeInstallation();
    const Installation& i = s.installation;
    // The archive's result, from a run of a patch that does not check it.
    std::string stub = ReadFile(ORVEXUPD_FAULTY_PATH);
    std::string probe = s.dir / "probe";
    WriteFile(probe, BuildPatch(stub, {{"orvex.dat", 0, 0, PF_ARCHIVE | PF_NOCHECK, i.delta}}));
    fs::permissions(probe, fs::perms(0755), fs::perm_options::replace);
    std::string game = s.dir / "probe-game";
    Install(i.oldFiles, game);
    ProcessResult r = RunFaulty(Absolute(probe), game, {});
    ASSERT_EQ(r.status, 0) << r.out;
    s.installation.newFiles["orvex.dat"] = ReadFile(game + "/orvex.dat");
    fs::remove_all(game);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  const Installation& installation() const { return shared_->installation; }
  int64_t NewLength(const std::string& name) const { return (int64_t)installation().newFiles.at(name).size(); }

  // A checked patch of the test build for the named targets, in this order
  // (the archive's entry by its name, "orvex.dat").
  std::string Patch(const std::vector<std::string>& names) {
    const Installation& i = installation();
    std::vector<TestEntry> entries;
    for (const std::string& name : names) {
      bool archive = name == "orvex.dat";
      uint32_t oldCRC = i.oldFiles.count(name) ? Checksum(i.oldFiles.at(name)) : 0;
      entries.push_back({name, oldCRC, Checksum(i.newFiles.at(name)),
                         archive ? PF_ARCHIVE : 0u, archive ? i.delta : i.newFiles.at(name)});
    }
    std::string path = dir_ / ("patch" + std::to_string(++patches_));
    WriteFile(path, BuildPatch(ReadFile(ORVEXUPD_FAULTY_PATH), entries));
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
    return Absolute(path);
  }

  // A fresh game folder holding the old version of the named targets.
  std::string Game(const std::vector<std::string>& names, const std::string& under = "") {
    std::string game = (under.empty() ? dir_.path() : under) + "/game" + std::to_string(++games_);
    fs::create_directories(game);
    for (const std::string& name : names)
      if (installation().oldFiles.count(name)) WriteFile(game + "/" + name, installation().oldFiles.at(name));
    return game;
  }

  Files Expected(const std::vector<std::string>& names, bool updated) const {
    Files files;
    const Files& version = updated ? installation().newFiles : installation().oldFiles;
    for (const std::string& name : names)
      if (version.count(name)) files[name] = version.at(name);
    return files;
  }

  struct Shared {
    TempDir dir;
    Installation installation;
  };
  static Shared* shared_;
  TempDir dir_;
  int patches_ = 0, games_ = 0;
};

BoundariesTest::Shared* BoundariesTest::shared_ = nullptr;

// The archive is written beside the old one and renamed over it (a new
// file) exactly when the drive reports the room: its new length, the growth
// of the whole files before it (not of those behind it, nor their
// shrinking), and the margin; a byte less and it is patched in place.
TEST_F(BoundariesTest, TheArchiveIsWrittenBesideOnlyWithTheWholeRoom) {
  const int64_t archive = NewLength("orvex.dat");
  const int64_t growth = NewLength("grows.doc") - (int64_t)installation().oldFiles.at("grows.doc").size();
  ASSERT_GT(growth, 0);
  struct Case {
    const char* what;
    std::vector<std::string> order;
    int64_t free;
    bool beside;
  } cases[] = {
      {"the archive alone, exact room", {"orvex.dat"}, archive + kArchiveRoomMargin, true},
      {"the archive alone, a byte short", {"orvex.dat"}, archive + kArchiveRoomMargin - 1, false},
      {"the archive alone, room without the margin", {"orvex.dat"}, archive, false},
      {"behind a file that grows and one that shrinks, exact room",
       {"grows.doc", "shrinks.exe", "orvex.dat"}, archive + growth + kArchiveRoomMargin, true},
      {"behind a file that grows and one that shrinks, a byte short",
       {"grows.doc", "shrinks.exe", "orvex.dat"}, archive + growth + kArchiveRoomMargin - 1, false},
      {"before the file that grows, exact room without its growth",
       {"orvex.dat", "grows.doc"}, archive + kArchiveRoomMargin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string patch = Patch(c.order);
    ASSERT_LE((int64_t)fs::file_size(patch), c.free) << "the free-space check itself must pass";
    std::string game = Game(c.order);
    uint64_t before = FileIdentity(game + "/orvex.dat");
    ProcessResult r = RunFaulty(patch, game, {"ORVEX_FREE_SPACE=" + std::to_string(c.free)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFolder(game), Expected(c.order, true));
    EXPECT_EQ(FileIdentity(game + "/orvex.dat") != before, c.beside)
        << (c.beside ? "patched in place" : "written beside and renamed");
  }
}

// A new length equal to the file-size limit can be written, so it is let
// through; one byte more is refused before anything changes. For a whole
// file its length, for the archive the length of its result.
TEST_F(BoundariesTest, ANewLengthEqualToTheFileSizeLimitIsLetThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit";
#else
  struct Case {
    const char* what;
    std::string target;
    long limit;
    bool refused;
  } cases[] = {
      {"a whole file, its length", "grows.doc", (long)NewLength("grows.doc"), false},
      {"a whole file, a byte short", "grows.doc", (long)NewLength("grows.doc") - 1, true},
      {"a new file, its length", "added.txt", (long)NewLength("added.txt"), false},
      {"a new file, a byte short", "added.txt", (long)NewLength("added.txt") - 1, true},
      {"the archive, its result's length", "orvex.dat", (long)NewLength("orvex.dat"), false},
      {"the archive, a byte short", "orvex.dat", (long)NewLength("orvex.dat") - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string patch = Patch({c.target});
    std::string game = Game({c.target});
    RunOptions options;
    options.fileSizeLimit = c.limit;
    ProcessResult r = RunFaulty(patch, game, {}, options);
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(EndsWith(r.out, Refusal("Error: File " + c.target + " cannot be updated by this patch (file size limit).")))
          << r.out;
      EXPECT_EQ(ReadFolder(game), Expected({c.target}, false));
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ReadFolder(game), Expected({c.target}, true));
    }
  }
#endif
}

#ifndef _WIN32

const char* const kPrograms[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};

// The path of a system program, "" when none is installed.
std::string Program(const std::string& name) {
  for (const char* folder : kPrograms)
    if (access((folder + name).c_str(), X_OK) == 0) return folder + name;
  return "";
}

// A 64 MiB ext4 of its own with 5% of its blocks reserved for root, on a
// loop device, mounted at path(); unmounted with the object. Needs root,
// mkfs.ext4 and a free loop device; why() says which was missing.
class LoopExt4 {
 public:
  LoopExt4() {
    if (geteuid() != 0) {
      why_ = "mounting a loop device needs root";
      return;
    }
    std::string mkfs = Program("mkfs.ext4"), mount = Program("mount");
    if (mkfs.empty() || mount.empty()) {
      why_ = "mkfs.ext4 or mount is not installed";
      return;
    }
    std::string image = dir_ / "ext4.img";
    path_ = dir_ / "mnt";
    fs::create_directories(path_);
    fs::resize_file((WriteFile(image, ""), image), 64 << 20);
    ProcessResult made = RunProgram({mkfs, "-q", "-F", "-m", "5", image}, "", "");
    if (made.status != 0) {
      why_ = "mkfs.ext4 failed: " + made.err;
      return;
    }
    ProcessResult mounted = RunProgram({mount, "-o", "loop,noatime", image, path_}, "", "");
    if (mounted.status != 0) {
      why_ = "cannot mount a loop device here: " + mounted.err;
      return;
    }
    mounted_ = true;
    chmod(path_.c_str(), 0755);
  }
  ~LoopExt4() {
    if (!mounted_) return;
    std::string umount = Program("umount");
    if (RunProgram({umount, path_}, "", "").status != 0) RunProgram({umount, "-l", path_}, "", "");
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_, why_;
  bool mounted_ = false;
};

// The drive line shows the bytes this process may use: on a drive with
// blocks reserved for root, fewer than are free.
TEST_F(BoundariesTest, TheFreeSpaceLineShowsTheBytesAvailableNotTheBytesFree) {
  LoopExt4 drive;
  if (!drive.mounted()) GTEST_SKIP() << drive.why();
  std::string patch = Patch({"grows.doc"});
  std::string game = Game({"grows.doc"}, drive.path());
  struct statvfs st;
  ASSERT_EQ(statvfs(game.c_str(), &st), 0);
  const uint64_t available = (uint64_t)st.f_bavail * st.f_frsize, free = (uint64_t)st.f_bfree * st.f_frsize;
  ASSERT_GT(free, available) << "the drive has blocks reserved for root";
  ProcessResult r = RunFaulty(patch, game, {});
  EXPECT_EQ(r.status, 0) << r.out;
  char line[96];
  snprintf(line, sizeof line, "\n   - C: %" PRIu64 " bytes -> OK!\n", available);
  EXPECT_NE(r.out.find(line), std::string::npos) << "expected" << line << "in:\n" << r.out;
}

#endif  // _WIN32

// A folder that refuses new files, for want of permission (EACCES) or
// because it may not change at all (EPERM: an immutable folder, some network
// filesystems): nothing can be written beside, so every target, the archive
// included, is written in place, and the run completes.
TEST_F(BoundariesTest, AFolderThatRefusesNewFilesWithEitherErrorIsWrittenInPlace) {
  const std::vector<std::string> order = {"grows.doc", "shrinks.exe", "orvex.dat"};
  struct Case {
    const char* what;
    std::string refuses;  // ORVEX_FOLDER_REFUSES; "" for an immutable folder on ext4
  } cases[] = {{"EACCES, from the file layer", "EACCES"},
               {"EPERM, from the file layer", "EPERM"},
               {"EPERM, an immutable folder (chattr +i) on ext4", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string patch = Patch(order);
    std::vector<std::string> environment;
    std::string game;
#ifndef _WIN32
    std::unique_ptr<LoopExt4> drive;
    std::string chattr = Program("chattr");
    if (c.refuses.empty()) {
      drive = std::make_unique<LoopExt4>();
      if (!drive->mounted() || chattr.empty()) {
        printf("skipped: %s\n", chattr.empty() ? "chattr is not installed" : drive->why().c_str());
        continue;
      }
      game = Game(order, drive->path());
      ProcessResult set = RunProgram({chattr, "+i", game}, "", "");
      ASSERT_EQ(set.status, 0) << set.err;
    }
#else
    if (c.refuses.empty()) continue;  // no immutable folders on Windows
#endif
    if (!c.refuses.empty()) {
      game = Game(order);
      environment.push_back("ORVEX_FOLDER_REFUSES=" + c.refuses);
    }
    std::map<std::string, uint64_t> identities;
    for (const std::string& name : order) identities[name] = FileIdentity(game + "/" + name);
    ProcessResult r = RunFaulty(patch, game, environment);
#ifndef _WIN32
    if (c.refuses.empty()) RunProgram({chattr, "-i", game}, "", "");
#endif
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFolder(game), Expected(order, true));
    for (const std::string& name : order)
      EXPECT_EQ(FileIdentity(game + "/" + name), identities[name]) << name << " written in place";
  }
}

}  // namespace
