// Targets held on Windows from the readiness check to their replacement:
// once the check has opened a target the pass will replace or rewrite, no
// other program can open it for writing, nor rename or delete it, until
// the pass is done with it; reading it stays open to all.
#ifdef _WIN32

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/demo_run.h"
#include "tests/support/support.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Another program's open of `path` for `access` ("read", "write",
// "delete"): its exit status, 0 opened, 1 refused for sharing.
int OtherProgramOpens(const std::string& access, const std::string& path) {
  return RunProgram({OPEN_PROBE_PATH, access, path}, "", "").status;
}

// The run pauses before the update pass's first write (into the first
// target's temporary file); the second program then tries each checked
// target the pass has not reached yet. Both ways the archive is written
// are covered: once beside the old one, and in place (no room for two).
TEST(HeldTargets, NoOtherProgramWritesRenamesOrDeletesACheckedTargetBeforeThePass) {
  Demo& demo = GetDemo();
  TempDir dir;
  const std::string patch = FaultyPatch(dir.path());
  const struct {
    const char* access;
    int status;  // of the other program's open while the run holds the target
  } kOpens[] = {{"write", 1}, {"delete", 1}, {"read", 0}};
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "the archive patched in place" : "the archive written once");
    const std::string game = dir / (inPlace ? "in-place" : "once");
    Install(demo.oldFiles, game);
    // Nothing holds the targets yet: the second program may open them.
    for (const char* target : {"orvex.exe", "orvex.dat"})
      for (const char* access : {"write", "delete"}) ASSERT_EQ(OtherProgramOpens(access, game + "/" + target), 0);
    std::vector<std::string> env = {"ORVEX_PAUSE_AT=1", "ORVEX_PAUSE_MS=10000"};
    if (inPlace) env.push_back("ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch)));
    bool raced = false;
    ProcessResult r = RunProgramPausing({patch}, env, "y", game, [&] {
      raced = true;
      for (const char* target : {"orvex.exe", "orvex.dat"})
        for (const auto& open : kOpens)
          EXPECT_EQ(OtherProgramOpens(open.access, game + "/" + target), open.status)
              << target << " opened for " << open.access << " while the run holds it";
    });
    ASSERT_TRUE(raced) << r.err;
    // The holding is the run's own way to its end.
    EXPECT_EQ(r.status, 0) << StreamAsText(r.out);
    EXPECT_EQ(ReadFolder(game), demo.newFiles);
  }
}

}  // namespace

#endif  // _WIN32
