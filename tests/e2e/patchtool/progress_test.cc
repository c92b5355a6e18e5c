// The tool's progress line: long work draws it on standard error when that
// is a terminal (and erases it when done), and writes nothing there when it
// is not.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A progress line drawn again starts with a carriage return. (A function
// rather than the literal "\r" + text, which this compiler misreads as an
// overlapping copy.)
std::string Redrawn() { return std::string(1, '\r'); }

// The demo, and a copy of its old installation to check against.
struct Demo {
  TempDir dir;
  bool made = false;
  Demo() {
    std::vector<std::string> argv{PATCHTOOL_PATH, "demo", dir.path()};
    made = RunProgram(argv, "", "").status == 0;
    if (made) fs::copy(dir / "old", dir / "game", fs::copy_options::recursive);
  }
};

struct ProgressCase {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // progress lines drawn, each as it begins (Redrawn() + text)
};

TEST(Progress, LongWorkDrawsALineOnATerminalOnly) {
  Demo demo;
  ASSERT_TRUE(demo.made);
  const std::string patch = demo.dir / "orvex110", archive = demo.dir / "old/orvex.dat";
  // The demo's manifest without the document that does not change, which
  // the build would warn of.
  std::string manifest;
  for (const std::string& line : Lines(ReadFile(demo.dir / "manifest")))
    if (line.find("orvex40.faq") == std::string::npos) manifest += line + "\n";
  WriteFile(demo.dir / "changed", manifest);
  const ProgressCase cases[] = {
      {"build",
       {"build", "--old", demo.dir / "old", "--new", demo.dir / "new", "--manifest", demo.dir / "changed", "-o",
        demo.dir / "again"},
       {Redrawn() + archive + ":   0%", Redrawn() + archive + ": 100%", Redrawn() + demo.dir / "new/orvex.dat" + ": building the delta: 100%",
        Redrawn() + archive + " (patched): applying the delta: |", Redrawn() + archive + " (patched): applying the delta: /", Redrawn() + demo.dir / "again" + ": checking:   0%", Redrawn() + demo.dir / "again" + ": checking: 100%",
        "\rproving orvex.dat: verifying: 100%", "\rproving orvex.dat: applying the patch: |"}},
      {"check",
       {"check", "--dir", demo.dir / "game", patch},
       {Redrawn() + patch + ": checking:   0%", Redrawn() + patch + ": checking: 100%", "\rchecking orvex.dat:   0%", "\rchecking orvex.dat: 100%",
        "\rchecking orvex.dat against the patch: |", "\rchecking orvex.dat against the patch: /"}},
      {"verify", {"verify", patch}, {Redrawn() + patch + ": checking:   0%", Redrawn() + patch + ": checking: 100%"}},
      {"archive verify", {"archive", "verify", archive}, {Redrawn() + archive + ": verifying: 100%"}},
      {"archive extract",
       {"archive", "extract", archive, demo.dir / "extracted"},
       {Redrawn() + archive + ": extracting:   0%", Redrawn() + archive + ": extracting: 100%"}},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    std::string err = StandardErrorOnTerminal(c.args, &status);
    EXPECT_EQ(status, 0) << err;
    for (const std::string& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    // Never a count past the total: no share above 100%, and no figure for
    // work whose total is not known.
    for (size_t at = err.find('%'); at != std::string::npos; at = err.find('%', at + 1)) {
      size_t digits = err.find_last_not_of("0123456789", at - 1) + 1;
      ASSERT_LT(digits, at) << err;
      EXPECT_LE(std::stoi(err.substr(digits, at - digits)), 100) << err;
    }
    EXPECT_EQ(err.find(" MB"), std::string::npos) << err;
    // Each line is blanked when its work is done, so nothing stays on the
    // screen: after the last carriage return only blanks (or nothing).
    ASSERT_FALSE(err.empty());
    size_t last = err.rfind('\r', err.size() - 2);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(err.find_first_not_of("\r ", last), std::string::npos) << err;

    // Not a terminal: no progress at all.
    fs::remove_all(demo.dir / "again");
    fs::remove_all(demo.dir / "extracted");
    std::vector<std::string> argv{PATCHTOOL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProgram(argv, "", "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    fs::remove_all(demo.dir / "again");
    fs::remove_all(demo.dir / "extracted");
  }
}

}  // namespace
#endif
