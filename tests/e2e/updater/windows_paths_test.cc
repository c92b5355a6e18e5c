// Any path and any name on Windows: both programs take their arguments as
// UTF-16 and hold them as UTF-8; the file layer reaches a path longer than
// the plain calls allow; the updater shows its own non-ASCII path as text. (The
// test program's narrow paths are UTF-8 too: it links the tool's
// conversion, tools/narrow_text_win.cc.)
#ifdef _WIN32

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

TEST(WindowsPaths, NonAsciiAndLongPathsForBothPrograms) {
  TempDir dir;
  // Two, three and four bytes of UTF-8; the last, beyond U+FFFF, is a
  // surrogate pair in UTF-16.
  const std::string part = "Spiele \xC3\x9Cmbrafall \xE2\x82\xAC \xF0\x9F\x98\x80";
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

// A name beyond U+FFFF both ways: a file whose name the build's walk of
// --old and --new reads from the folder (UTF-16 to UTF-8), and names when
// it opens the file (UTF-8 to UTF-16), in a folder given as an argument.
TEST(WindowsPaths, NamesBeyondTheBasicPlaneBothWays) {
  TempDir dir;
  const std::string emoji = "\xF0\x9F\x98\x80", clef = "\xF0\x9D\x84\x9E";
  const std::string demo = dir.path() + "\\" + emoji + " demo";
  ProcessResult made = Tool({"demo", demo});
  ASSERT_EQ(made.status, 0) << made.err;
  // A file beside the targets that differs and is not in the manifest: the
  // build names it in its warning, from the folder's listing.
  const std::string extra = "notes " + clef + emoji + ".txt";
  // (The helpers' streams take no UTF-8 path; a std::filesystem path is wide.)
  for (const char* side : {"old", "new"}) std::ofstream(fs::path(demo + "\\" + side + "\\" + extra)) << side;
  const std::string patch = demo + "\\" + emoji + ".exe";
  ProcessResult built = Tool({"build", "--old", demo + "\\old", "--new", demo + "\\new", "--manifest",
                              demo + "\\manifest", "-o", patch});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.err.find(extra), std::string::npos) << built.err;
  EXPECT_NE(built.out.find(patch + ": 9 targets, "), std::string::npos) << built.out;
  EXPECT_TRUE(fs::exists(fs::path(patch))) << patch;
  ProcessResult check = Tool({"check", "--dir", demo + "\\old", patch});
  EXPECT_EQ(check.status, 0) << check.err;
}

// The tool's folder walks (demo's folders, build's --old and --new, check's
// --dir) in a folder far deeper than MAX_PATH: the C runtime's own listing
// makes the path whole in a MAX_PATH buffer and fails there.
TEST(WindowsPaths, TheToolListsFoldersPastMaxPath) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 900) deep += "\\folder-of-a-deep-installation";
  ProcessResult made = Tool({"demo", deep});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string patch = deep + "\\rebuilt.exe";
  ProcessResult built = Tool({"build", "--old", deep + "\\old", "--new", deep + "\\new", "--manifest",
                              deep + "\\manifest", "-o", patch});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find(": 9 targets, "), std::string::npos) << built.out;
  // The folder is named in the tool's lines as it was given, never in the
  // form the listing reaches it by.
  EXPECT_NE(built.out.find("proven: applying the patch to " + deep + "\\old gives " + deep + "\\new"),
            std::string::npos)
      << built.out;
  ProcessResult check = Tool({"check", "--dir", deep + "\\old", patch});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("the update would succeed: 8 of 9 targets to write"), std::string::npos) << check.out;
}

}  // namespace

#endif  // _WIN32
