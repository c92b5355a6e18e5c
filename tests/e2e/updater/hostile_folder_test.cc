// The updater in a folder set up against it: links that lead outside, names
// planted at the temporary files' names, devices and FIFOs named like
// targets, a folder that refuses new files, and two runs at once. Each case
// runs in a scratch game folder beside an "outside" folder, whose files and
// modes are compared before and after: nothing outside is ever written, no
// run hangs, and no run reports success over a file that is not its new
// content.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <ostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "payload/payload.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

struct Target {
  std::string name;
  uint32_t flags;
  std::string oldContent;
  std::string newContent;
  bool missing = false;
};

// Content, permission bits and owner of every file of a folder, links
// followed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& [name, content] : ReadFolder(dir)) {
    struct stat st;
    stat((dir + "/" + name).c_str(), &st);
    files[name] = content + "|mode " + std::to_string(st.st_mode & 07777) + "|owner " + std::to_string(st.st_uid) +
                  ":" + std::to_string(st.st_gid);
  }
  return files;
}

// The run ended with `report` framed and the advice of the update pass.
bool EndsDuringThePass(const ProcessResult& r, const std::string& report) {
  std::string tail = "\n\n>>> " + report + " <<<\n" + kDuring;
  return r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0;
}

class HostileFolderTest : public ::testing::Test {
 public:
  void SetUp() override {
    game_ = dir_ / "game";
    outside_ = dir_ / "outside";
    mkdir(game_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    targets_ = {
        {"file_id.diz", PF_NOCHECK, RandomBytes(668, 1), RandomBytes(700, 2)},
        {"manual.doc", PF_NOCHECK, RandomBytes(64000, 3), RandomBytes(64001, 4)},
        {"newfile.txt", PF_NOCHECK, "", RandomBytes(10, 6), true},
        {"orvex.exe", 0, RandomBytes(200000, 7), RandomBytes(128000, 8)},
    };
    for (const Target& t : targets_)
      entries_.push_back({t.name, t.missing ? 0 : Checksum(t.oldContent), Checksum(t.newContent), t.flags, t.newContent});
    patch_ = dir_ / "orvex110";
    WriteFile(patch_, BuildPatch(ReadFile(ORVEXUPD_PATH), entries_));
    chmod(patch_.c_str(), 0755);
    for (const Target& t : targets_)
      if (!t.missing) WriteFile(game_ + "/" + t.name, t.oldContent);
    WriteFile(outside_ + "/victim", "outside the game's folder");
    chmod((outside_ + "/victim").c_str(), 0640);
  }

  const Target& Get(const std::string& name) const {
    for (const Target& t : targets_)
      if (t.name == name) return t;
    throw std::runtime_error("no target " + name);
  }

  // Puts the named target's old content outside and a symbolic link to it
  // in the game's folder.
  void MoveOutsideBehindLink(const std::string& name) {
    std::string real = outside_ + "/" + name;
    ASSERT_EQ(rename((game_ + "/" + name).c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), (game_ + "/" + name).c_str()), 0);
  }

  // The folder is root's and refuses new files to the user the run is made
  // as; the targets stay writable. Needs root to give the run another user.
  bool MakeFolderRefuseNewFiles(RunOptions* options) {
    if (geteuid() != 0) return false;
    options->uid = 65534;
    chmod(dir_.path().c_str(), 0755);
    chmod(game_.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(game_)) chmod(entry.path().c_str(), 0666);
    chmod(outside_.c_str(), 0755);
    return true;
  }

  // Every target is its new content, as a regular file of its own.
  void ExpectNewInstallation() {
    for (const Target& t : targets_) {
      struct stat st;
      std::string path = game_ + "/" + t.name;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << t.name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << t.name << " is a plain file";
      EXPECT_EQ(st.st_nlink, 1u) << t.name;
      EXPECT_EQ(ReadFile(path), t.newContent) << t.name;
    }
    for (const auto& entry : fs::directory_iterator(game_))
      EXPECT_EQ(entry.path().filename().string().rfind("~orvexupd-temp~", 0), std::string::npos) << entry.path();
  }

  // The same patch on the test build, which can pause at a chosen step.
  std::string FaultyPatch() {
    std::string path = dir_ / "orvex110-faulty";
    WriteFile(path, BuildPatch(ReadFile(ORVEXUPD_FAULTY_PATH), entries_));
    chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;
  std::string game_, outside_, patch_;
  std::vector<Target> targets_;
  std::vector<TestEntry> entries_;
};

struct HostileCase {
  const char* what;
  std::function<void(HostileFolderTest&)> plant;
  // Empty: the run completes the new installation. Otherwise the framed
  // report it must stop with before the update pass, nothing changed.
  std::string refusal = "";
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class HostileCaseTest : public HostileFolderTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileCaseTest, NothingOutsideIsWrittenAndTheEndIsTrue) {
  const HostileCase& c = GetParam();
  c.plant(*this);
  std::map<std::string, std::string> outsideBefore = Snapshot(outside_);
  std::map<std::string, std::string> gameBefore = Snapshot(game_);
  ProcessResult r = RunProgram({patch_}, "y", game_);
  EXPECT_EQ(Snapshot(outside_), outsideBefore) << "the outside folder changed\n" << r.out;
  if (c.refusal.empty()) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Enjoy the new version!"), std::string::npos) << r.out;
    ExpectNewInstallation();
  } else {
    EXPECT_EQ(r.status, 1) << r.out;
    std::string tail = "\n\n>>> " + c.refusal + " <<<\n" + kBefore;
    EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << r.out;
    EXPECT_EQ(r.out.find("Upgrading"), std::string::npos);
    EXPECT_EQ(Snapshot(game_), gameBefore) << "the refusing run changed the game's folder";
  }
}

void PlantLink(const std::string& name, const std::string& to, HostileFolderTest& t, const std::string& game) {
  (void)t;
  ASSERT_EQ(symlink(to.c_str(), (game + "/" + name).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCaseTest,
    ::testing::Values(
        HostileCase{"a symbolic link to a target outside: the link is replaced, never written through",
                    [](HostileFolderTest& t) { t.MoveOutsideBehindLink("manual.doc"); }},
        HostileCase{"a checked target that is a symbolic link outside: read through it, then replaced",
                    [](HostileFolderTest& t) { t.MoveOutsideBehindLink("orvex.exe"); }},
        HostileCase{"a hard link to a file outside",
                    [](HostileFolderTest& t) {
                      std::string inGame = t.game_ + "/orvex.exe", out = t.outside_ + "/orvex.exe";
                      ASSERT_EQ(link(inGame.c_str(), out.c_str()), 0);
                    }},
        HostileCase{"two targets that are one file: each gets its own content",
                    [](HostileFolderTest& t) {
                      std::string a = t.game_ + "/file_id.diz", b = t.game_ + "/manual.doc";
                      ASSERT_EQ(unlink(b.c_str()), 0);
                      ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
                    }},
        HostileCase{"a temporary file's name planted as a link to a file outside",
                    [](HostileFolderTest& t) {
                      PlantLink("~orvexupd-temp~orvex.exe", t.outside_ + "/victim", t, t.game_);
                    }},
        HostileCase{"the probe's name of a missing target planted as a link to a file outside",
                    [](HostileFolderTest& t) {
                      PlantLink("~orvexupd-temp~newfile.txt", t.outside_ + "/victim", t, t.game_);
                    }},
        HostileCase{"a temporary file's name planted as a dangling link",
                    [](HostileFolderTest& t) {
                      PlantLink("~orvexupd-temp~manual.doc", t.outside_ + "/nothing-here", t, t.game_);
                    }},
        HostileCase{"a folder at a temporary file's name is found before anything is written",
                    [](HostileFolderTest& t) { mkdir((t.game_ + "/~orvexupd-temp~orvex.exe").c_str(), 0755); },
                    "Cannot open orvex.exe for writing!"},
        HostileCase{"a FIFO at a temporary file's name",
                    [](HostileFolderTest& t) { ASSERT_EQ(mkfifo((t.game_ + "/~orvexupd-temp~manual.doc").c_str(), 0644), 0); },
                    "Cannot open manual.doc for writing!"},
        HostileCase{"an unchecked target that is a link to a device",
                    [](HostileFolderTest& t) {
                      unlink((t.game_ + "/file_id.diz").c_str());
                      PlantLink("file_id.diz", "/dev/zero", t, t.game_);
                    },
                    "Cannot open file_id.diz for writing!"},
        HostileCase{"an unchecked target that is a FIFO: no open waits for a writer",
                    [](HostileFolderTest& t) {
                      unlink((t.game_ + "/manual.doc").c_str());
                      ASSERT_EQ(mkfifo((t.game_ + "/manual.doc").c_str(), 0644), 0);
                    },
                    "Cannot open manual.doc for writing!"},
        HostileCase{"a checked target that is a FIFO gives checksum 0",
                    [](HostileFolderTest& t) {
                      unlink((t.game_ + "/orvex.exe").c_str());
                      ASSERT_EQ(mkfifo((t.game_ + "/orvex.exe").c_str(), 0644), 0);
                    },
                    "Error: File orvex.exe is missing or has changed!"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(HostileFolderTest, FolderThatRefusesNewFilesWritesPlainTargetsInPlace) {
  RunOptions options;
  WriteFile(game_ + "/newfile.txt", "an older copy");  // a missing target could not be created here
  if (!MakeFolderRefuseNewFiles(&options)) GTEST_SKIP() << "needs root, to run the updater as another user";
  std::map<std::string, uint64_t> inodes;
  for (const Target& t : targets_) inodes[t.name] = FileIdentity(game_ + "/" + t.name);
  ProcessResult r = RunProgram({patch_}, "y", game_, options);
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectNewInstallation();
  for (const Target& t : targets_) EXPECT_EQ(FileIdentity(game_ + "/" + t.name), inodes[t.name]) << t.name << " rewritten in place";
}

TEST_F(HostileFolderTest, FolderThatRefusesNewFilesRefusesLinksAndMissingTargets) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string refusal;
  };
  const Case cases[] = {
      {"a linked target would be written through",
       [&] {
         WriteFile(game_ + "/newfile.txt", "an older copy");
         MoveOutsideBehindLink("manual.doc");
       },
       "Cannot open manual.doc for writing!"},
      {"a missing target cannot be created", [] {}, "Cannot open newfile.txt for writing!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(game_);
    fs::remove_all(outside_);
    SetUp();
    c.plant();
    RunOptions options;
    if (!MakeFolderRefuseNewFiles(&options)) GTEST_SKIP() << "needs root, to run the updater as another user";
    std::map<std::string, std::string> outsideBefore = Snapshot(outside_), gameBefore = Snapshot(game_);
    ProcessResult r = RunProgram({patch_}, "y", game_, options);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\n\n>>> " + c.refusal + " <<<\n" + kBefore), std::string::npos) << r.out;
    EXPECT_EQ(Snapshot(game_), gameBefore);
    EXPECT_EQ(Snapshot(outside_), outsideBefore);
  }
}

TEST_F(HostileFolderTest, TargetPastTheFileSizeLimitIsRefusedBeforeTheUpdatePass) {
  RunOptions options;
  options.fileSizeLimit = 100000;  // manual.doc (64,001 bytes) fits, orvex.exe (128,000) does not
  std::map<std::string, std::string> before = Snapshot(game_);
  ProcessResult r = RunProgram({patch_}, "y", game_, options);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\n\n>>> Error: File orvex.exe cannot be updated by this patch (file size limit). <<<\n" +
                       kBefore),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Snapshot(game_), before);
}

// Another program of a user who may write to the game's folder races the
// last steps of a replacement: the run pauses at the step, the other program
// swaps a link to a file outside in at a name. Nothing outside may change
// (content, mode, owner), and the run must end with the file replaced by
// another program, never with success. file_id.diz is the first target, so
// its steps are the first of their kinds.
struct RaceCase {
  const char* what;
  const char* pause;  // the fault layer's pause point
  bool atTarget;      // the link goes in at the target's name, else at the temporary file's
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.what; }

class RaceTest : public HostileFolderTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RaceTest, ALinkSwappedInIsNeverWrittenThroughNorReportedAsSuccess) {
  const RaceCase& c = GetParam();
  std::string patch = FaultyPatch();
  std::map<std::string, std::string> outsideBefore = Snapshot(outside_);
  const std::string name = game_ + (c.atTarget ? "/file_id.diz" : "/~orvexupd-temp~file_id.diz");
  const std::string victim = outside_ + "/victim";
  ProcessResult r = RunProgramPausing({patch}, {c.pause, "ORVEX_PAUSE_MS=1000"}, "y", game_, [&] {
    EXPECT_EQ(unlink(name.c_str()), 0) << name;
    EXPECT_EQ(symlink(victim.c_str(), name.c_str()), 0) << name;
  });
  EXPECT_EQ(Snapshot(outside_), outsideBefore) << "the outside folder changed\n" << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(EndsDuringThePass(r, "Error: File file_id.diz was replaced by another program during the update!"))
      << r.out;
  EXPECT_EQ(r.out.find("is now complete"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Races, RaceTest,
    ::testing::Values(RaceCase{"at the temporary file's name as it is finished (its mode set)",
                               "ORVEX_PAUSE_BEFORE=setmode:1", false},
                      RaceCase{"at the temporary file's name as it is flushed", "ORVEX_PAUSE_BEFORE=flush:1", false},
                      RaceCase{"at the temporary file's name just before the rename", "ORVEX_PAUSE_BEFORE=rename:1",
                               false},
                      RaceCase{"at the target's name just after the rename", "ORVEX_PAUSE_AFTER=rename:1", true}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return "Race" + std::to_string(info.index); });

// The archive swapped for a link to a file outside between the readiness
// check and its update: patched in place (no room for a second copy), the
// archive is written only through the handle the check verified, so the
// file outside keeps its bytes and the run says the archive was replaced;
// written once beside it, the link is replaced by the new archive.
TEST(ArchiveRace, ALinkSwappedInAfterTheCheckIsNeverWrittenThrough) {
  TempDir dir;
  ASSERT_EQ(RunProgram({PATCHTOOL_PATH, "demo", dir / "demo"}, "", "").status, 0);
  const std::map<std::string, std::string> oldFiles = ReadFolder(dir / "demo/old"), newFiles = ReadFolder(dir / "demo/new");
  std::string patch = dir / "orvex110-faulty";
  ProcessResult built = RunProgram({PATCHTOOL_PATH, "build", "--classic", "--stub", ORVEXUPD_FAULTY_PATH, "--old", dir / "demo/old",
                                    "--new", dir / "demo/new", "--manifest", dir / "demo/manifest", "-o", patch},
                                   "", "");
  ASSERT_EQ(built.status, 0) << built.err;
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "patched in place" : "written once");
    std::string base = dir / (inPlace ? "in-place" : "once");
    std::string game = base + "/game", outside = base + "/outside";
    fs::create_directories(game);
    fs::create_directories(outside);
    for (const auto& [name, content] : oldFiles) WriteFile(game + "/" + name, content);
    // The file outside looks like the archive: the same bytes.
    WriteFile(outside + "/victim.dat", oldFiles.at("orvex.dat"));
    std::map<std::string, std::string> outsideBefore = Snapshot(outside);
    // The first write of the run is the update pass's first.
    std::vector<std::string> env = {"ORVEX_PAUSE_AT=1", "ORVEX_PAUSE_MS=1000"};
    if (inPlace) env.push_back("ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch)));
    ProcessResult r = RunProgramPausing({patch}, env, "y", game, [&] {
      EXPECT_EQ(rename((game + "/orvex.dat").c_str(), (game + "/orvex.old").c_str()), 0);
      EXPECT_EQ(symlink((outside + "/victim.dat").c_str(), (game + "/orvex.dat").c_str()), 0);
    });
    EXPECT_EQ(Snapshot(outside), outsideBefore) << "the outside folder changed\n" << r.out;
    if (inPlace) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(EndsDuringThePass(r, "Error: File orvex.dat was replaced by another program during the update!"))
          << r.out;
      EXPECT_EQ(r.out.find("is now complete"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      struct stat st;
      ASSERT_EQ(lstat((game + "/orvex.dat").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced";
      EXPECT_TRUE(ReadFile(game + "/orvex.dat") == newFiles.at("orvex.dat"));
    }
  }
}

// Who owns a replacement. Run by root in a user's folder, every replaced
// file keeps its user and group, and with them its set-uid bit; run by a
// plain user over another user's file, which it may not give away, the
// replacement is its own and loses the set-id bits, keeping the rest; a link
// gives way to a file of the run's own, never set-id.
TEST_F(HostileFolderTest, OwnerAndGroupKeptOrSetIdBitsDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to own files as other users";
  const std::string exe = game_ + "/orvex.exe", doc = game_ + "/manual.doc";
  auto ownerAndMode = [](const std::string& path) {
    struct stat st;
    lstat(path.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
  };
  {
    SCOPED_TRACE("root runs the patch in a user's folder");
    ASSERT_EQ(chown(exe.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(exe.c_str(), 04755), 0);
    ASSERT_EQ(chown(doc.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(doc.c_str(), 0640), 0);
    ProcessResult r = RunProgram({patch_}, "y", game_);
    ASSERT_EQ(r.status, 0) << r.out;
    ExpectNewInstallation();
    EXPECT_EQ(ownerAndMode(exe), "65534:65534 " + std::to_string(04755));
    EXPECT_EQ(ownerAndMode(doc), "65534:65534 " + std::to_string(0640));
  }
  {
    SCOPED_TRACE("a plain user runs the patch over another user's set-id file");
    TearDown();
    fs::remove_all(game_);
    fs::remove_all(outside_);
    SetUp();
    chmod(dir_.path().c_str(), 0755);
    chmod(game_.c_str(), 0777);
    for (const auto& entry : fs::directory_iterator(game_)) chmod(entry.path().c_str(), 0666);
    ASSERT_EQ(chown(exe.c_str(), 1, 1), 0);
    ASSERT_EQ(chmod(exe.c_str(), 06777), 0);
    RunOptions options;
    options.uid = 65534;
    ProcessResult r = RunProgram({patch_}, "y", game_, options);
    ASSERT_EQ(r.status, 0) << r.out;
    ExpectNewInstallation();
    EXPECT_EQ(ownerAndMode(exe), "65534:65534 " + std::to_string(0777));
    EXPECT_EQ(ownerAndMode(doc), "65534:65534 " + std::to_string(0666)) << "a file the user may own keeps its mode";
  }
  {
    SCOPED_TRACE("root replaces a link to a set-uid program of root's outside");
    TearDown();
    fs::remove_all(game_);
    fs::remove_all(outside_);
    SetUp();
    MoveOutsideBehindLink("orvex.exe");
    ASSERT_EQ(chmod((outside_ + "/orvex.exe").c_str(), 04755), 0);
    std::map<std::string, std::string> outsideBefore = Snapshot(outside_);
    ProcessResult r = RunProgram({patch_}, "y", game_);
    ASSERT_EQ(r.status, 0) << r.out;
    ExpectNewInstallation();
    EXPECT_EQ(ownerAndMode(exe), "0:0 " + std::to_string(0755)) << "no set-uid bit borrowed from the link's file";
    EXPECT_EQ(Snapshot(outside_), outsideBefore);
  }
}

// Two runs started together in one folder: the lock lets one through; the
// other is told so and changes nothing. Whatever the order, no run reports
// success unless the folder holds exactly the new version.
TEST(ConcurrentRuns, NeverASuccessOverADamagedArchive) {
  TempDir dir;
  ProcessResult demo = RunProgram({PATCHTOOL_PATH, "demo", dir / "demo"}, "", "");
  ASSERT_EQ(demo.status, 0) << demo.err;
  const std::map<std::string, std::string> oldFiles = ReadFolder(dir / "demo/old");
  const std::map<std::string, std::string> newFiles = ReadFolder(dir / "demo/new");
  const std::string patch = dir / ("demo/" + testsupport::kDemoPatch);
  int busy = 0;
  for (int pair = 0; pair < 24; ++pair) {
    std::string game = dir / ("game" + std::to_string(pair));
    mkdir(game.c_str(), 0755);
    for (const auto& [name, content] : oldFiles) WriteFile(game + "/" + name, content);
    ProcessResult results[2];
    std::thread first([&] { results[0] = RunProgram({patch}, "y", game); });
    std::thread second([&] { results[1] = RunProgram({patch}, "y", game); });
    first.join();
    second.join();
    std::map<std::string, std::string> after = ReadFolder(game);
    SCOPED_TRACE("pair " + std::to_string(pair));
    for (const ProcessResult& r : results) {
      if (r.status == 0) {
        EXPECT_EQ(after, newFiles) << "a success over a folder that is not the new version\n" << r.out;
      } else {
        EXPECT_NE(r.out.find("\n\n>>> Another update is running in this folder. <<<\n" + kBefore), std::string::npos)
            << r.out;
        ++busy;
      }
    }
    EXPECT_TRUE(results[0].status == 0 || results[1].status == 0) << "one of the two goes through";
    EXPECT_EQ(after, newFiles);
  }
  printf("concurrent runs: 24 pairs, %d runs found the folder busy\n", busy);
}

#endif  // _WIN32

}  // namespace
