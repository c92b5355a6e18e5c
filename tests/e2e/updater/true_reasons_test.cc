// Refusals that give their true reason, each before anything changes: a
// target that is there but cannot be read (no "missing or has changed"), a
// folder its user may write but not list (the lock still holds, on a lock
// file: of two runs at once, the second is told another update is running,
// and a killed run's leftover blocks nobody), and a target that is a mount
// point (refused before the update pass, never written through).
//
// The runs are made as a plain user: as root, as nobody (65534) with the
// game's folder given to that user; otherwise as the user running the tests.
#include <gtest/gtest.h>

#include <memory>
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

using Files = std::map<std::string, std::string>;

constexpr int kNobody = 65534;
const std::string kLockName = "~orvexupd-lock~";

// The demo and its patches, made once for the whole file: the shipped one
// and the same payload behind the test build's program.
struct Demo {
  TempDir dir;
  Files oldFiles, newFiles;
  std::string patch, faultyPatch;
};

// Owned until the program ends, so that its folder goes with it.
std::unique_ptr<Demo> g_demo;

Demo& GetDemo() {
  if (g_demo != nullptr) return *g_demo;
  g_demo = std::make_unique<Demo>();
  const std::string base = g_demo->dir / "demo";
  ProcessResult r = RunProgram({PATCHTOOL_PATH, "demo", base}, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  g_demo->oldFiles = ReadFolder(base + "/old");
  g_demo->newFiles = ReadFolder(base + "/new");
  g_demo->patch = base + "/orvex110";
  g_demo->faultyPatch = base + "/orvex110-faulty";
  r = RunProgram({PATCHTOOL_PATH, "build", "--stub", ORVEXUPD_FAULTY_PATH, "--old", base + "/old", "--new",
                  base + "/new", "--manifest", base + "/manifest", "-o", g_demo->faultyPatch},
                 "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  // Another user runs them: the folders on the way must let it.
  chmod(g_demo->dir.path().c_str(), 0755);
  chmod(base.c_str(), 0755);
  chmod(g_demo->patch.c_str(), 0755);
  chmod(g_demo->faultyPatch.c_str(), 0755);
  return *g_demo;
}

// Content, permission bits and kind of every name of a folder, links not
// followed; read as root, or by the owner after lending it read permission.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  struct stat own;
  stat(dir.c_str(), &own);
  chmod(dir.c_str(), own.st_mode | 0700);
  std::map<std::string, std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st;
    std::string path = entry.path().string();
    lstat(path.c_str(), &st);
    std::string what = "mode " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      chmod(path.c_str(), st.st_mode | 0400);
      what += " " + ReadFile(path);
      chmod(path.c_str(), st.st_mode & 07777);
    }
    names[entry.path().filename().string()] = what;
  }
  chmod(dir.c_str(), own.st_mode & 07777);
  return names;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class TrueReasonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Demo& demo = GetDemo();
    chmod(dir_.path().c_str(), 0755);
    game_ = dir_ / "game";
    outside_ = dir_ / "outside";
    mkdir(game_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    for (const auto& [name, content] : demo.oldFiles) WriteFile(game_ + "/" + name, content);
  }

  // The run is made as a plain user who owns the game's folder and files.
  RunOptions AsPlainUser() {
    RunOptions options;
    if (geteuid() != 0) return options;
    options.uid = kNobody;
    for (const std::string& path : {game_, outside_}) {
      lchown(path.c_str(), kNobody, kNobody);
      for (const auto& entry : fs::recursive_directory_iterator(path))
        lchown(entry.path().c_str(), kNobody, kNobody);
    }
    return options;
  }

  std::vector<std::string> Temporaries() {
    std::vector<std::string> found;
    chmod(game_.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(game_))
      if (entry.path().filename().string().rfind("~orvexupd-", 0) == 0) found.push_back(entry.path().filename());
    return found;
  }

  TempDir dir_;
  std::string game_, outside_;
};

// --- A target that is there but cannot be read.

struct UnreadableCase {
  const char* what;
  const char* target;
  std::function<void(TrueReasonsTest&, const std::string& game, const std::string& outside)> plant;
  // The report after the target's "-> FAILED!".
  std::string report;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.what; }

class UnreadableTargetTest : public TrueReasonsTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableTargetTest, RefusedWithItsTrueReasonBeforeAnythingChanges) {
  const UnreadableCase& c = GetParam();
  Demo& demo = GetDemo();
  c.plant(*this, game_, outside_);
  RunOptions options = AsPlainUser();
  std::map<std::string, std::string> gameBefore = Snapshot(game_), outsideBefore = Snapshot(outside_);
  ProcessResult r = RunProgram({demo.patch}, "y", game_, options);
  EXPECT_EQ(r.status, 1) << r.out;
  std::string tail = std::string("   - Verifying ") + c.target + " -> FAILED!\n\n\n>>> " + c.report + " <<<\n" + kBefore;
  EXPECT_TRUE(EndsWith(r.out, tail)) << r.out;
  EXPECT_EQ(Snapshot(game_), gameBefore) << "the refusing run changed the game's folder";
  EXPECT_EQ(Snapshot(outside_), outsideBefore);
}

void Unreadable(const std::string& game, const char* name) { ASSERT_EQ(chmod((game + "/" + name).c_str(), 0200), 0); }

// The checked target becomes a link to `to`.
void LinkOrvexExe(const std::string& game, const std::string& to) {
  ASSERT_EQ(unlink((game + "/orvex.exe").c_str()), 0);
  ASSERT_EQ(symlink(to.c_str(), (game + "/orvex.exe").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableTargetTest,
    ::testing::Values(
        UnreadableCase{"a checked target without read permission", "orvex.exe",
                       [](TrueReasonsTest&, const std::string& game, const std::string&) { Unreadable(game, "orvex.exe"); },
                       "Cannot open orvex.exe for reading!"},
        // Whether an unchecked file is current is read from it: it is never
        // replaced unread.
        UnreadableCase{"an unchecked whole file without read permission", "file_id.diz",
                       [](TrueReasonsTest&, const std::string& game, const std::string&) {
                         Unreadable(game, "file_id.diz");
                       },
                       "Cannot open file_id.diz for reading!"},
        // The archive is patched from its own bytes: never written blind.
        UnreadableCase{"the archive without read permission", "orvex.dat",
                       [](TrueReasonsTest&, const std::string& game, const std::string&) { Unreadable(game, "orvex.dat"); },
                       "Cannot open orvex.dat for reading!"},
        UnreadableCase{"a checked target whose lookup is refused: a link into a folder the user may not search",
                       "orvex.exe",
                       [](TrueReasonsTest&, const std::string& game, const std::string& outside) {
                         std::string locked = outside + "/locked";
                         ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
                         WriteFile(locked + "/orvex.exe", ReadFile(game + "/orvex.exe"));
                         LinkOrvexExe(game, locked + "/orvex.exe");
                         ASSERT_EQ(chmod(locked.c_str(), 0), 0);
                       },
                       "Cannot open orvex.exe for reading!"},
        UnreadableCase{"a checked target that is a link to itself", "orvex.exe",
                       [](TrueReasonsTest&, const std::string& game, const std::string&) {
                         LinkOrvexExe(game, "orvex.exe");
                       },
                       "Cannot open orvex.exe for reading!"},
        // Only what is not there is missing.
        UnreadableCase{"a checked target that is a link to nothing is missing", "orvex.exe",
                       [](TrueReasonsTest&, const std::string& game, const std::string& outside) {
                         LinkOrvexExe(game, outside + "/nothing-here");
                       },
                       "Error: File orvex.exe is missing or has changed!"},
        UnreadableCase{"a checked target that is not there is missing", "orvex.exe",
                       [](TrueReasonsTest&, const std::string& game, const std::string&) {
                         ASSERT_EQ(unlink((game + "/orvex.exe").c_str()), 0);
                       },
                       "Error: File orvex.exe is missing or has changed!"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return "Case" + std::to_string(info.index); });

// patchtool check gives the same reason.
TEST_F(TrueReasonsTest, CheckNamesTheReadingFailure) {
  Demo& demo = GetDemo();
  Unreadable(game_, "orvex.exe");
  RunOptions options = AsPlainUser();
  ProcessResult r = RunProgram({PATCHTOOL_PATH, "check", "--dir", game_, demo.patch}, "", "", options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("orvex.exe: fail (Cannot open orvex.exe for reading!)\n"), std::string::npos) << r.out;
}

// --- A folder its user may write but not list.

// A run of the test build started in the background, paused at a write
// (ORVEX_PAUSE_AT) until the test has done what it must meanwhile.
class PausedRun {
 public:
  PausedRun(const std::string& patch, const std::string& cwd, const RunOptions& options, long pauseAt, long pauseMs) {
    std::vector<std::string> env = {"ORVEX_PAUSE_AT=" + std::to_string(pauseAt),
                                    "ORVEX_PAUSE_MS=" + std::to_string(pauseMs)};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(patch.c_str()), nullptr};
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      if (options.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(options.uid) != 0))
        _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (write(in[1], "y", 1) != 1) ADD_FAILURE() << "no key for the paused run";
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~PausedRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // True once the run says it is paused; false when it ends first or the
  // deadline passes.
  bool WaitUntilPaused(int deadlineMs) {
    std::string said;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (said.find("PAUSED\n") == std::string::npos) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p = {err_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char buf[256];
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      said.append(buf, (size_t)n);
    }
    return true;
  }

  // The run's end: its standard output and exit status; killed, and a
  // failure, at the deadline.
  ProcessResult Finish(int deadlineMs) {
    ProcessResult r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p = {out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) {
        ADD_FAILURE() << "the paused run did not end in time\n" << r.out;
        return r;
      }
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, (size_t)n);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// The folder can be written and searched by its user, not listed.
void MakeUnlistable(const std::string& game) { ASSERT_EQ(chmod(game.c_str(), 0300), 0); }

TEST_F(TrueReasonsTest, UnlistableFolderSecondOfTwoRunsIsToldAnotherUpdateIsRunning) {
  Demo& demo = GetDemo();
  RunOptions options = AsPlainUser();
  MakeUnlistable(game_);
  // The first run holds the folder from before its first write, where it
  // waits while the second one runs from start to end.
  PausedRun first(demo.faultyPatch, game_, options, 1, 5000);
  ASSERT_TRUE(first.WaitUntilPaused(30000)) << "the first run never reached its first write";
  ProcessResult second = RunProgram({demo.faultyPatch}, "y", game_, options);
  ProcessResult done = first.Finish(60000);
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_TRUE(EndsWith(second.out, "\n\n>>> Another update is running in this folder. <<<\n" + kBefore)) << second.out;
  EXPECT_EQ(second.out.find("Verifying"), std::string::npos) << "the second run looked at the files";
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(Temporaries(), std::vector<std::string>()) << "the lock file is removed at the run's end";
  EXPECT_EQ(ReadFolder(game_), demo.newFiles);
}

TEST_F(TrueReasonsTest, UnlistableFolderLockLeftByAKilledRunIsTakenOver) {
  Demo& demo = GetDemo();
  RunOptions options = AsPlainUser();
  MakeUnlistable(game_);
  // The test build ends abruptly at its first write: no exit handler runs.
  ProcessResult killed = RunProgram({"/usr/bin/env", "ORVEX_CRASH_AT=1", demo.faultyPatch}, "y", game_, options);
  EXPECT_EQ(killed.status, 99) << killed.out << killed.err;
  std::vector<std::string> left = Temporaries();
  ASSERT_NE(std::find(left.begin(), left.end(), kLockName), left.end()) << "the killed run leaves its lock file";
  MakeUnlistable(game_);
  ProcessResult next = RunProgram({demo.patch}, "y", game_, options);
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(Temporaries(), std::vector<std::string>()) << "the leftover is removed at the run's end";
  EXPECT_EQ(ReadFolder(game_), demo.newFiles);
}

// --- A target that is a mount point.

// Whether this process may mount in a mount namespace of its own, which
// takes every mount with it when its last process ends.
bool CanMountPrivately(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root, to bind-mount a file";
    return false;
  }
  TempDir scratch;
  WriteFile(scratch / "a", "a");
  WriteFile(scratch / "b", "b");
  ProcessResult r = RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                "mount --bind \"$0\" \"$1\" && test \"$(cat \"$1\")\" = a", scratch / "a", scratch / "b"},
                               "", "");
  *why = "cannot mount in a mount namespace of its own (unshare -m): " + r.err;
  return r.status == 0;
}

struct MountCase {
  const char* what;
  const char* target;
  // Shell commands run in the run's own mount namespace before it starts;
  // $G is the game's folder, $O the outside folder.
  const char* mount;
  bool noRoom;  // no room for a second copy: the archive would be patched in place
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.what; }

class MountPointTest : public TrueReasonsTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountPointTest, RefusedBeforeTheUpdatePassAndNeverWrittenThrough) {
  const MountCase& c = GetParam();
  std::string why;
  if (!CanMountPrivately(&why)) GTEST_SKIP() << why;
  Demo& demo = GetDemo();
  const std::string target = c.target;
  WriteFile(outside_ + "/" + target, demo.oldFiles.at(target));
  mkdir((outside_ + "/fs").c_str(), 0755);
  std::map<std::string, std::string> gameBefore = Snapshot(game_), outsideBefore = Snapshot(outside_);
  std::string room = c.noRoom ? "ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(demo.faultyPatch)) : "ORVEX_NONE=";
  std::string script = std::string("set -e; G=\"$0\"; O=\"$1\"; ") + c.mount + "; cd \"$G\"; exec /usr/bin/env \"$2\" \"$3\"";
  ProcessResult r = RunProgram(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, game_, outside_, room,
       demo.faultyPatch},
      "y", game_);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(EndsWith(r.out, "\n\n>>> Cannot open " + target + " for writing! <<<\n" + kBefore)) << r.out << r.err;
  EXPECT_EQ(r.out.find("Upgrading"), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(game_), gameBefore) << "the refusing run changed the game's folder";
  EXPECT_EQ(Snapshot(outside_), outsideBefore) << "written through the mount";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountPointTest,
    ::testing::Values(
        MountCase{"a whole file bind-mounted from the same filesystem", "orvex.exe",
                  "mount --bind \"$O/orvex.exe\" \"$G/orvex.exe\"", false},
        MountCase{"a whole file bind-mounted from another filesystem", "orvex.exe",
                  "mount -t tmpfs tmpfs \"$O/fs\"; cp \"$O/orvex.exe\" \"$O/fs/orvex.exe\"; "
                  "mount --bind \"$O/fs/orvex.exe\" \"$G/orvex.exe\"",
                  false},
        MountCase{"the archive bind-mounted, without room for a second copy", "orvex.dat",
                  "mount --bind \"$O/orvex.dat\" \"$G/orvex.dat\"", true}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return "Case" + std::to_string(info.index); });

#endif  // _WIN32

}  // namespace
