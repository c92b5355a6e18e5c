// `patchtool check`: what the updater would do in a folder, told without
// changing anything; the resources of an archive that is not what the
// patch expects, each named; the advice when most checked targets fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "payload/payload.h"
#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// ---- check ----------------------------------------------------------------------------

TEST(PatchtoolCheck, ReportsWhatTheUpdaterWouldDoAndChangesNothing) {
  DemoBuild d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const std::string patch = d.dir / kDemoPatch;

  auto before = ReadFolder(d.dir / "old");
  ProcessResult r = Tool({"check", "--dir", d.dir / "old", patch});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFolder(d.dir / "old"), before);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "file_id.diz: update");
  EXPECT_EQ(lines[4], "orvex40.faq: current");
  EXPECT_EQ(lines[7], "orvex.exe: update");
  EXPECT_EQ(lines[8], "orvex.dat: update");
  auto has = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("    replace EngineTables"));
  EXPECT_TRUE(has("    merge ObjectBitmaps"));
  EXPECT_TRUE(has("    merge WallBitmaps"));
  EXPECT_TRUE(has("    add SndSplash"));

  r = Tool({"check", "--dir", d.dir / "new", patch});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "nothing to do: every target is current");

  // A changed program and a damaged archive fail the verification.
  fs::copy(d.dir / "old", d.dir / "changed");
  WriteFile(d.dir / "changed/orvex.exe", "another program");
  std::string archive = ReadFile(d.dir / "changed/orvex.dat");
  WriteFile(d.dir / "changed/orvex.dat", archive.substr(0, archive.size() - 1));
  before = ReadFolder(d.dir / "changed");
  r = Tool({"check", "--dir", d.dir / "changed", patch});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFolder(d.dir / "changed"), before);
  lines = Lines(r.out);
  EXPECT_TRUE(has("orvex.exe: fail (Error: File orvex.exe is missing or has changed!)")) << r.out;
  EXPECT_TRUE(has("orvex.dat: fail (Error: File orvex.dat is missing or has changed!)")) << r.out;
  EXPECT_EQ(lines.back(), "the update would fail");
}

TEST(PatchtoolCheck, NamesEachResourceOfAnArchiveThatIsNotWhatThePatchExpects) {
  Installations in;
  const std::string w1 = RandomBytes(300, 61), w2 = RandomBytes(300, 62);
  const std::vector<Resource> old = {Plain("Palette", RandomBytes(500, 63)), Bitmaps("WallBitmaps", {w1, w2}),
                                     Plain("Music", RandomBytes(200, 64), 1), Plain("Gone", "g")};
  in.Old("orvex.dat", BuildArchive(old));
  std::vector<Resource> updated = old;
  updated[2].bytes = RandomBytes(200, 66);
  in.New("orvex.dat", BuildArchive(updated, kArchiveStamp));
  // An installation the patch does not expect.
  std::vector<Resource> changed = old;
  changed[0].bytes = RandomBytes(400, 65);  // moves the collection behind it: not a change of it
  changed[2].aux = 7;                       // the aux is no part of a resource's checksum
  changed.pop_back();
  changed.push_back(Plain("Extra", "e"));

  struct Case {
    const char* what;
    std::string installed;
    std::vector<std::string> lines;  // under the target's line
  };
  const std::vector<Case> cases = {
      {"a changed resource, one missing, one added", BuildArchive(changed),
       {"    changed: Palette: checksum " + Hex(Checksum(changed[0].bytes)) + " (400 bytes), the patch expects " +
            Hex(Checksum(old[0].bytes)) + " (500 bytes)",
        "    missing: Gone", "    added: Extra (not in the archive the patch expects)"}},
      {"only the header differs", BuildArchive(old, 0x0BADF00D),
       {"    every resource is as the patch expects; the header, the directory or bytes no resource holds differ"}},
  };
  // The classic patch carries the table as it is, the compact one compressed.
  for (bool classic : {true, false}) {
    SCOPED_TRACE(classic ? "classic" : "compact");
    in.classic = classic;
    ProcessResult r = in.Build("orvex.dat archive\n");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string game = in.dir / "game";
      fs::remove_all(game);
      fs::create_directory(game);
      WriteFile(game + "/orvex.dat", c.installed);
      ProcessResult check = Tool({"check", "--dir", game, in.out});
      EXPECT_EQ(check.status, 1) << check.err;
      std::vector<std::string> lines = Lines(check.out);
      ASSERT_GE(lines.size(), 1 + c.lines.size()) << check.out;
      EXPECT_EQ(lines[0], "orvex.dat: fail (Error: File orvex.dat is missing or has changed!)");
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + (long)c.lines.size()), c.lines);
    }
  }
}

TEST(PatchtoolCheck, AdvisesWhenMostCheckedTargetsFail) {
  DemoBuild d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const std::string patch = d.dir / kDemoPatch;
  const std::string advice = "this folder does not look like the 1.00.S installation";
  auto advised = [&](const std::string& folder) {
    ProcessResult r = Tool({"check", "--dir", folder, patch});
    std::vector<std::string> lines = Lines(r.out);
    for (const std::string& line : lines)
      if (line.compare(0, advice.size(), advice) == 0) return line;
    return std::string();
  };
  // An empty folder: the nocheck targets would be created, the two checked
  // ones (orvex.exe, orvex.dat) fail.
  fs::create_directory(d.dir / "empty");
  EXPECT_EQ(advised(d.dir / "empty"), advice + " (2 of 2 targets that the patch checks fail)");
  // The right folder, and one checked target of two changed: no advice.
  EXPECT_EQ(advised(d.dir / "old"), "");
  fs::copy(d.dir / "old", d.dir / "one");
  WriteFile(d.dir / "one/orvex.exe", "another program");
  EXPECT_EQ(advised(d.dir / "one"), "");
  // The advice comes before the verdict, which stays the last line.
  ProcessResult r = Tool({"check", "--dir", d.dir / "empty", patch});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].compare(0, advice.size(), advice), 0);
  EXPECT_EQ(lines.back(), "the update would fail");
}

}  // namespace
