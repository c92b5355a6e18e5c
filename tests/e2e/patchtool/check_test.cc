// `patchtool check`: what the updater would do in a folder, told without
// changing anything; the resources of an archive that is not what the
// patch expects, each named; the advice when most checked targets fail.
#include <gtest/gtest.h>

#include <algorithm>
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
  // The classic patch carries the table as it is, the compact one compressed
  // when it is asked for.
  for (bool classic : {true, false}) {
    SCOPED_TRACE(classic ? "classic" : "compact --resource-table");
    in.classic = classic;
    ProcessResult r = in.Build("orvex.dat archive\n", classic ? std::vector<std::string>{}
                                                              : std::vector<std::string>{"--resource-table"});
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

// Whether the patch carries the resource table decides what check --dir can
// name. Without it (a compact patch by default) only the resources its
// deltas start from are judged, by decoding them from the installed ones;
// the whole archive's verdict and the exit status are the same in every
// form.
TEST(PatchtoolCheck, WithoutTheResourceTableJudgesWhatTheDeltasStartFrom) {
  Installations in;
  const std::vector<Resource> old = {Plain("Palette", RandomBytes(500, 71)),
                                     Bitmaps("WallBitmaps", {RandomBytes(300, 72), RandomBytes(300, 73)}),
                                     Plain("Music", RandomBytes(4000, 74), 1)};
  in.Old("orvex.dat", BuildArchive(old));
  // Music changes in a few bytes: the compact patch carries it as a delta
  // from the installed Music. Nothing else changes.
  std::vector<Resource> updated = old;
  updated[2].bytes.replace(100, 8, "VERSION2");
  in.New("orvex.dat", BuildArchive(updated, kArchiveStamp));

  auto changedAt = [&](size_t resource, size_t at) {
    std::vector<Resource> changed = old;
    changed[resource].bytes[at] ^= 0x20;
    return changed;
  };
  const std::vector<Resource> music = changedAt(2, 3000), palette = changedAt(0, 10);
  std::vector<Resource> shorter = old;
  shorter[2].bytes.pop_back();
  const std::string note =
      "    the patch carries no resource table, so no other resource is checked (patchtool build "
      "--resource-table builds one that names each resource that differs)";
  const std::string failed = "orvex.dat: fail (Error: File orvex.dat is missing or has changed!)";
  auto byTable = [&](const std::vector<Resource>& installed, size_t k) {
    return "    changed: " + installed[k].name + ": checksum " + Hex(Checksum(installed[k].bytes)) + " (" +
           std::to_string(installed[k].bytes.size()) + " bytes), the patch expects " +
           Hex(Checksum(old[k].bytes)) + " (" + std::to_string(old[k].bytes.size()) + " bytes)";
  };

  struct Form {
    const char* what;
    bool classic;
    std::vector<std::string> options;
    bool table;
    std::string infoLine;  // info's line of the table, up to its length
  };
  const std::vector<Form> forms = {
      {"classic", true, {}, true, "resource table: 1 archive, 3 resources, "},
      {"compact", false, {}, false, "resource table: none"},
      {"compact --resource-table", false, {"--resource-table"}, true, "resource table: 1 archive, 3 resources, "},
  };
  struct Case {
    const char* what;
    std::string installed;
    int status;
    std::vector<std::string> withTable, withoutTable;  // the lines from the target's on
  };
  const std::vector<Case> cases = {
      {"intact", BuildArchive(old), 0, {"orvex.dat: update", "    replace Music"},
       {"orvex.dat: update", "    replace Music"}},
      {"a changed resource the patch changes", BuildArchive(music), 1, {failed, byTable(music, 2)},
       {failed, "    not judged: Music (the patch checks the content its deltas start from only with the whole archive)", note}},
      {"a shorter resource the patch changes", BuildArchive(shorter), 1, {failed, byTable(shorter, 2)},
       {failed, "    changed: Music: 3999 bytes, the patch's delta starts from 4000 bytes", note}},
      {"a changed resource the patch does not touch", BuildArchive(palette), 1, {failed, byTable(palette, 0)},
       {failed, "    not judged: Music (the patch checks the content its deltas start from only with the whole archive)", note}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    in.classic = form.classic;
    ProcessResult r = in.Build("orvex.dat archive\n", form.options);
    ASSERT_EQ(r.status, 0) << r.err;
    ProcessResult info = Tool({"info", in.out});
    ASSERT_EQ(info.status, 0) << info.err;
    std::vector<std::string> infoLines = Lines(info.out);
    const bool listed = std::any_of(infoLines.begin(), infoLines.end(), [&](const std::string& line) {
      return line.compare(0, form.infoLine.size(), form.infoLine) == 0;
    });
    EXPECT_TRUE(listed) << info.out;
    ProcessResult json = Tool({"info", "--json", in.out});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json parsed = ParseJson(json.out);
    const Json& table = parsed["resourceTable"];
    if (form.table) {
      ASSERT_EQ(table.type, Json::OBJECT) << json.out;
      EXPECT_EQ(table["compressed"].boolean, !form.classic);
      EXPECT_EQ(table["resources"].number, 3);
    } else {
      EXPECT_EQ(table.type, Json::NUL) << json.out;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string game = in.dir / "game";
      fs::remove_all(game);
      fs::create_directory(game);
      WriteFile(game + "/orvex.dat", c.installed);
      ProcessResult check = Tool({"check", "--dir", game, in.out});
      EXPECT_EQ(check.status, c.status) << check.out << check.err;
      const std::vector<std::string>& want = form.table ? c.withTable : c.withoutTable;
      std::vector<std::string> lines = Lines(check.out);
      ASSERT_GE(lines.size(), want.size() + 1) << check.out;
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + (long)want.size()), want);
      // Right behind them, the free space: nothing else is said of the archive.
      EXPECT_EQ(lines[want.size()].compare(0, 12, "free space: "), 0) << check.out;
    }
  }
}

// A compact patch derives its delta archive's directory, which then holds
// no checksum of its own for a resource its delta gives: with two deltas,
// the bases' content is judged together, while their lengths are still
// judged one by one (the deltas name their bases by their place in the
// installed directory, which check --dir names).
TEST(PatchtoolCheck, BasesOfADerivedDirectoryAreJudgedTogether) {
  Installations in;
  const std::vector<Resource> old = {Plain("Level", RandomBytes(4000, 81)), Plain("Music", RandomBytes(5000, 82))};
  in.Old("orvex.dat", BuildArchive(old));
  std::vector<Resource> updated = old;
  updated[0].bytes.replace(100, 8, "VERSION2");
  updated[1].bytes.replace(200, 8, "VERSION2");
  in.New("orvex.dat", BuildArchive(updated, kArchiveStamp));
  in.classic = false;
  ProcessResult r = in.Build("orvex.dat archive\n", {});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json info = ParseJson(Tool({"info", "--json", in.out}).out);
  const Json& pieces = info["entries"][0]["pieces"];
  ASSERT_EQ(pieces.items.size(), 4u) << "a header, two deltas and a directory";
  EXPECT_EQ(pieces[0]["coding"].text, "header");
  EXPECT_EQ(pieces[1]["baseIndex"].number, 0);
  EXPECT_EQ(pieces[2]["baseIndex"].number, 1);

  std::vector<Resource> level = old, shorter = old;
  level[0].bytes[3000] ^= 0x20;
  shorter[1].bytes.pop_back();
  const std::string failed = "orvex.dat: fail (Error: File orvex.dat is missing or has changed!)";
  struct Case {
    const char* what;
    std::vector<Resource> installed;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one base changed",
       level,
       {failed, "    not judged: Level and Music (the patch checks the content its deltas start from only with the "
                "whole archive)"}},
      {"one base shorter",
       shorter,
       {failed, "    changed: Music: 4999 bytes, the patch's delta starts from 5000 bytes",
        "    not judged: Level (the patch checks the content its deltas start from only with the whole archive)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string game = in.dir / "game";
    fs::remove_all(game);
    fs::create_directory(game);
    WriteFile(game + "/orvex.dat", BuildArchive(c.installed));
    ProcessResult check = Tool({"check", "--dir", game, in.out});
    EXPECT_EQ(check.status, 1) << check.err;
    std::vector<std::string> lines = Lines(check.out);
    ASSERT_GE(lines.size(), c.lines.size()) << check.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + (long)c.lines.size()), c.lines);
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
