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
#include "codec/coded_format.h"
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

// A compact patch whose two delta pieces start from one installed resource,
// which `build` never writes (it deltas each resource from the installed one
// of its name) but another builder may: Music, its first 2000 bytes and a
// new ending, and the added Tune, a new start and Music's bytes from 3000
// on. The delta archive's header and directory are stored pieces, so its
// directory gives each resource its own checksum. The base is one
// resource: judged once, at fault when either piece decoded from it is not
// what the patch carries.
void AppendVarint(std::string* out, uint32_t v) {
  uint8_t raw[kMaxVarintSize];
  out->append(reinterpret_cast<const char*>(raw), PutVarint(raw, v));
}

struct TwoPiecesFromOneBase {
  std::string stream[kStreamCount];  // control, differences, new bytes

  void Varint(int s, uint32_t v) { AppendVarint(&stream[s], v); }
  void Stored(const std::string& bytes) {
    stream[STREAM_CONTROL].push_back((char)CODING_STORED);
    Varint(STREAM_CONTROL, (uint32_t)bytes.size());
    stream[STREAM_CONTROL] += bytes;
  }
  // A delta record: `add` bytes of the base as they are (differences of
  // zero), then `copy` as new bytes, then the base position moved by `seek`.
  struct Record {
    uint32_t add;
    std::string copy;
    int32_t seek;
  };
  void Delta(const std::string& baseName, uint32_t baseLength, const std::vector<Record>& records) {
    uint32_t length = 0;
    for (const Record& r : records) length += r.add + (uint32_t)r.copy.size();
    stream[STREAM_CONTROL].push_back((char)CODING_DELTA);
    Varint(STREAM_CONTROL, length);
    Varint(STREAM_CONTROL, baseLength);
    stream[STREAM_CONTROL].push_back((char)baseName.size());
    stream[STREAM_CONTROL] += baseName;
    for (const Record& r : records) {
      for (uint32_t v : {r.add, (uint32_t)r.copy.size(), ZigZag(r.seek)}) Varint(STREAM_CONTROL, v);
      if (r.add > 0) {
        Varint(STREAM_DIFFERENCES, r.add);  // that many zeros, and no other difference
        Varint(STREAM_DIFFERENCES, 0);
      }
      stream[STREAM_NEW] += r.copy;
    }
  }
  // The coded block of the pieces, which decode to `content`.
  std::string Block(const std::string& content) const {
    std::string data(1, (char)0x07);  // the three streams stored, no frames
    for (int s : {STREAM_CONTROL, STREAM_DIFFERENCES}) AppendVarint(&data, (uint32_t)stream[s].size());
    for (const std::string& part : stream) data += part;
    CodedHeader h = {};
    h.coding = CODING_ARCHIVE;
    h.decodedLength = (uint32_t)content.size();
    h.decodedCRC = Checksum(content);
    h.codedCRC = Checksum(data);
    uint8_t raw[kMaxCodedHeaderSize];
    return std::string(reinterpret_cast<const char*>(raw), EncodeCodedHeader(h, raw)) + data;
  }
};

TEST(PatchtoolCheck, TwoDeltaPiecesFromOneBaseJudgeItOnce) {
  // The patched archive is longer than the old one: it keeps no stale tail.
  const std::string music = RandomBytes(4000, 91), ending = RandomBytes(1500, 92);
  const std::vector<Resource> old = {Plain("Music", music)};
  const std::vector<Resource> delta = {Plain("Music", music.substr(0, 2000) + ending),
                                       Plain("Tune", "TUNE" + music.substr(3000))};
  const std::string oldArchive = BuildArchive(old), deltaArchive = BuildArchive(delta, kArchiveStamp);
  const uint32_t dirOffset = U32At(deltaArchive, 21);
  // The second piece's move to Music's byte 3000 stands in the record of
  // its new bytes, or in a record of its own that only moves (the decoder
  // takes both).
  const std::vector<std::vector<TwoPiecesFromOneBase::Record>> tunes = {
      {{0, "TUNE", 3000}, {1000, "", 0}},
      {{0, "TUNE", 0}, {0, "", 3000}, {1000, "", 0}},
  };
  for (const auto& tune : tunes) {
    SCOPED_TRACE(tune.size() == 2 ? "the move beside the new bytes" : "the move in a record of its own");
    TwoPiecesFromOneBase pieces;
    pieces.Stored(deltaArchive.substr(0, kResourceHeaderSize));
    pieces.Delta("Music", 4000, {{2000, ending, 0}});
    pieces.Delta("Music", 4000, tune);
    pieces.Stored(deltaArchive.substr(dirOffset));
    // The installed archive holds Music alone, so the patched one has the
    // delta archive's very bytes.
    TempDir dir;
    const std::string patch = dir / "patch";
    WriteFile(patch, BuildPatch(kStub, {{"orvex.dat", Checksum(oldArchive), Checksum(deltaArchive),
                                         PF_ARCHIVE | PF_CODED, pieces.Block(deltaArchive)}}));

    auto changedAt = [&](size_t at) {
      std::vector<Resource> changed = old;
      changed[0].bytes[at] ^= 0x20;
      return changed;
    };
    std::vector<Resource> shorter = old;
    shorter[0].bytes.pop_back();
    const std::string failed = "orvex.dat: fail (Error: File orvex.dat is missing or has changed!)";
    const std::string note =
        "    the patch carries no resource table, so no other resource is checked (patchtool build "
        "--resource-table builds one that names each resource that differs)";
    const std::string notTheBase = "    changed: Music: not the content the patch's delta starts from";
    struct Case {
      const char* what;
      std::vector<Resource> installed;
      int status;
      std::vector<std::string> lines;  // from the target's on
    };
    const std::vector<Case> cases = {
        {"intact", old, 0, {"orvex.dat: update", "    replace Music", "    add Tune"}},
        {"a byte only the first piece reads", changedAt(50), 1, {failed, notTheBase, note}},
        {"a byte only the second piece reads", changedAt(3500), 1, {failed, notTheBase, note}},
        {"a byte neither piece reads", changedAt(2500), 1,
         {failed, "    the resource the patch changes by a delta is as it expects", note}},
        {"one byte shorter", shorter, 1,
         {failed, "    changed: Music: 3999 bytes, the patch's delta starts from 4000 bytes", note}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string game = dir / "game";
      fs::remove_all(game);
      fs::create_directory(game);
      WriteFile(game + "/orvex.dat", BuildArchive(c.installed));
      ProcessResult check = Tool({"check", "--dir", game, patch});
      EXPECT_EQ(check.status, c.status) << check.out << check.err;
      std::vector<std::string> lines = Lines(check.out);
      ASSERT_GE(lines.size(), c.lines.size() + 1) << check.out;
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + (long)c.lines.size()), c.lines) << check.out;
      // Right behind them, the free space: nothing else is said of the archive.
      EXPECT_EQ(lines[c.lines.size()].compare(0, 12, "free space: "), 0) << check.out;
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
