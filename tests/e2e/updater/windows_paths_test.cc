// Any path and any name on Windows: both programs take their arguments as
// UTF-16 and hold them as UTF-8; the file layer reaches a path longer than
// the plain calls allow; the updater shows its own non-ASCII path as text. (The
// test program's narrow paths are UTF-8 too: it links the tool's
// conversion, tools/narrow_text_win.cc.)
#ifdef _WIN32

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

TEST(WindowsPaths, NonAsciiAndLongPathsForBothPrograms) {
  TempDir dir;
  const std::string part = "Spiele \xC3\x9Cmbrafall \xE2\x82\xAC";
  // The tool's whole work in a folder named outside ASCII.
  const std::string demo = dir.path() + "\\" + part;
  ProcessResult made = Tool({"demo", demo});
  ASSERT_EQ(made.status, 0) << made.err;
  ProcessResult check = Tool({"check", "--dir", demo + "\\old", demo + "\\" + kDemoPatch});
  EXPECT_EQ(check.status, 0) << check.err;

  // The patch in a folder whose path is longer than the plain calls allow.
  std::string deep = dir.path();
  while (deep.size() < 320) deep += "\\" + part;
  fs::create_directories(deep);
  const std::string patch = deep + "\\" + kDemoPatch;
  // (std::filesystem takes the narrow paths through the UTF-8 conversion;
  // the helpers' streams do not.)
  fs::copy_file(demo + "\\" + kDemoPatch, patch);
  ProcessResult info = Tool({"info", patch});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("patch: " + patch + " ("), std::string::npos) << info.out;

  // The updater from the game's folder: its own path is not ASCII, and its
  // closing line names it as the host's text. (Windows starts no program
  // from a path longer than MAX_PATH.)
  const std::string game = dir / "game", expected = dir / "new";
  fs::copy(demo + "\\old", game);
  fs::copy(demo + "\\new", expected);
  ProcessResult run = RunProgram({demo + "\\" + kDemoPatch}, "y", game);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFolder(game), ReadFolder(expected));
  EXPECT_NE(run.out.find("You can now delete the patch file "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\\" + part + "\\" + kDemoPatch + "\r\n"), std::string::npos) << run.out;
}

}  // namespace

#endif  // _WIN32
