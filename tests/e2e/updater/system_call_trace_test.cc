// A whole upgrade of the demo seen through the system calls it makes
// (strace), in both archive modes. After the readiness check no call sets a
// mode or owner by a name, opens a target or temporary file by a name in a
// way that follows a link, or renames by a path of the current directory;
// each temporary file is flushed before its rename, the folder after the
// last rename, and an archive patched in place through the handle the check
// opened, flushed, all before the closing lines.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const char kStrace[] = "/usr/bin/strace";

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Trace {
  std::set<std::string> names;  // the targets and their temporary files
  bool inPlace = false;
  // What the trace shows.
  bool passSeen = false, completeSeen = false;
  int renames = 0;
};

// Walks the trace and checks every call of the update pass as it goes.
void CheckTrace(const std::string& log, Trace* t) {
  static const std::regex call("^\\d+\\s+(\\w+)\\((.*)\\)\\s+=\\s+(-?\\d+)");
  static const std::regex quoted("\"([^\"]*)\"");
  static const std::regex renameArgs("^(\\w+), \"([^\"]*)\", (\\w+), \"([^\"]*)\"");
  std::map<long, std::string> open;  // descriptor -> name
  std::set<long> flushed;            // descriptors flushed since their open
  std::set<long> kept;               // the archive's handles when the pass began
  bool keptFlushed = false;
  long folder = -1;
  bool folderFlushed = true;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1], args = m[2];
    const long result = std::stol(m[3]);
    std::smatch q;
    std::string path = std::regex_search(args, q, quoted) ? std::string(q[1]) : "";
    bool ours = t->names.count(BaseName(path)) != 0;
    if (name == "write") {
      if (args.find("Upgrading Game Version") != std::string::npos) {
        t->passSeen = true;
        for (const auto& [fd, file] : open)
          if (file == "orvex.dat") kept.insert(fd);
      }
      if (args.find("is now complete") != std::string::npos) {
        t->completeSeen = true;
        EXPECT_TRUE(folderFlushed) << "the folder is flushed after the last rename, before the closing lines";
        if (t->inPlace) {
          EXPECT_FALSE(kept.empty()) << "the readiness check's handle of the archive is kept";
          EXPECT_TRUE(keptFlushed) << "the archive patched in place is flushed before the closing lines";
        }
        break;
      }
      continue;
    }
    if (name == "open" || name == "openat" || name == "creat") {
      if (t->passSeen && ours) {
        EXPECT_EQ(name, "openat") << line;
        EXPECT_NE(args.rfind("AT_FDCWD", 0), 0u) << "relative to the folder's handle: " << line;
        EXPECT_TRUE(args.find("O_NOFOLLOW") != std::string::npos || args.find("O_EXCL") != std::string::npos)
            << "an open that follows a link: " << line;
        if (t->inPlace) {
          EXPECT_NE(BaseName(path), "orvex.dat") << "the archive opened again by its name: " << line;
        }
      }
      if (result >= 0) {
        open[result] = BaseName(path);
        flushed.erase(result);
      }
      continue;
    }
    if (name == "close") {
      open.erase(std::stol(args));
      flushed.erase(std::stol(args));
      continue;
    }
    if (name == "fdatasync" || name == "fsync") {
      long fd = std::stol(args);
      flushed.insert(fd);
      if (t->passSeen && kept.count(fd)) keptFlushed = true;
      if (fd == folder && name == "fsync" && result == 0) folderFlushed = true;
      continue;
    }
    if (!t->passSeen) continue;
    if (name == "chmod" || name == "fchmodat" || name == "chown" || name == "lchown" || name == "fchownat") {
      ADD_FAILURE() << "a mode or owner set by a name: " << line;
      continue;
    }
    if (name == "rename") {
      ADD_FAILURE() << "a rename by paths of the current directory: " << line;
      continue;
    }
    if (name == "renameat" || name == "renameat2") {
      std::smatch r;
      ASSERT_TRUE(std::regex_search(args, r, renameArgs)) << line;
      EXPECT_NE(r[1], "AT_FDCWD") << line;
      EXPECT_EQ(r[1], r[3]) << "within the folder: " << line;
      long fd = -1;
      for (const auto& [d, file] : open)
        if (file == std::string(r[2])) fd = d;
      EXPECT_NE(fd, -1) << "the temporary file is renamed while it is open: " << line;
      EXPECT_TRUE(flushed.count(fd)) << "the temporary file is flushed before its rename: " << line;
      folder = r[1] == "AT_FDCWD" ? -1 : std::stol(r[1]);
      folderFlushed = false;
      ++t->renames;
    }
  }
}

TEST(SystemCallTrace, NoLinkFollowedAfterTheCheckAndEverythingFlushedBeforeComplete) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  if (RunProgram({kStrace, "-o", "/dev/null", "/bin/true"}, "", "").status != 0)
    GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
  TempDir dir;
  ASSERT_EQ(RunProgram({PATCHTOOL_PATH, "demo", dir / "demo"}, "", "").status, 0);
  const std::map<std::string, std::string> oldFiles = ReadFolder(dir / "demo/old"),
                                           newFiles = ReadFolder(dir / "demo/new");
  // The test build behind the same payload, which can report no room for a
  // second copy of the archive.
  std::string faulty = dir / "orvex110-faulty";
  ProcessResult built = RunProgram({PATCHTOOL_PATH, "build", "--classic", "--stub", ORVEXUPD_FAULTY_PATH, "--old", dir / "demo/old",
                                    "--new", dir / "demo/new", "--manifest", dir / "demo/manifest", "-o", faulty},
                                   "", "");
  ASSERT_EQ(built.status, 0) << built.err;
  int changed = 0;
  for (const auto& [name, content] : newFiles)
    if (!oldFiles.count(name) || oldFiles.at(name) != content) ++changed;

  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "the archive patched in place" : "the archive written once");
    std::string game = dir / (inPlace ? "in-place" : "once");
    fs::create_directories(game);
    for (const auto& [name, content] : oldFiles) WriteFile(game + "/" + name, content);
    std::string log = dir / (inPlace ? "in-place.trace" : "once.trace");
    std::vector<std::string> argv = {kStrace, "-f", "-qq", "-s", "256", "-o", log, "-e",
                                     "trace=open,openat,creat,close,write,chmod,fchmod,fchmodat,chown,lchown,fchown,"
                                     "fchownat,rename,renameat,renameat2,fdatasync,fsync"};
    // A sanitizer build's leak check cannot work under a tracer: the rest of
    // the suite checks leaks.
    const char* asan = getenv("ASAN_OPTIONS");
    argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"});
    if (inPlace) {
      argv.insert(argv.end(), {"-E", "ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(faulty)), faulty});
    } else {
      argv.push_back(dir / "demo/orvex110");
    }
    ProcessResult r = RunProgram(argv, "y", game);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(ReadFolder(game), newFiles);
    Trace t;
    t.inPlace = inPlace;
    for (const auto& [name, content] : newFiles) {
      t.names.insert(name);
      t.names.insert("~orvexupd-temp~" + name);
    }
    // The journal of the archive written in place, and its temporary name.
    t.names.insert("~orvexupd-journal~");
    t.names.insert("~orvexupd-temp~~orvexupd-journal~");
    CheckTrace(ReadFile(log), &t);
    EXPECT_TRUE(t.passSeen && t.completeSeen) << "the trace holds the whole run";
    // In place the archive is written over itself, and its journal, made
    // under its temporary name, is renamed once its head is on the drive.
    EXPECT_EQ(t.renames, changed) << "one rename for each file written beside its target, and the journal's";
  }
}

}  // namespace

#endif  // _WIN32
