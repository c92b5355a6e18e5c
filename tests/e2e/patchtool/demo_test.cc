// `patchtool demo`: the patch has the shipped directory and figures, the
// installations the described shape, two runs write the same bytes, the
// stub is never written over, and --archive-size grows the archive.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "payload/payload.h"
#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

// Fields of the packed on-disk records are passed to the assertions by value
// (unary +): the assertions bind their arguments by reference.

namespace {

// ---- demo ------------------------------------------------------------------------------

TEST(PatchtoolDemo, PatchHasTheShippedDirectory) {
  DemoBuild d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const ParsedPatch& p = d.patch;
  struct Target {
    const char* name;
    uint32_t flags;
    uint32_t size;
  };
  const Target targets[] = {
      {"file_id.diz", PF_NOCHECK, 668},   {"manual.doc", PF_NOCHECK, 32566}, {"helpme.doc", PF_NOCHECK, 28344},
      {"license.doc", PF_NOCHECK, 15681}, {"orvex40.faq", PF_NOCHECK, 23864}, {"helpme.exe", PF_NOCHECK, 15372},
      {"setup.exe", PF_NOCHECK, 47104},   {"orvex.exe", 0, 475769},          {"orvex.dat", PF_ARCHIVE, 1548496},
  };
  ASSERT_EQ(p.entries.size(), 9u);
  const uint64_t stubLength = fs::file_size(ORVEXUPD_PATH);
  EXPECT_EQ(p.bytes.substr(0, stubLength), ReadFile(ORVEXUPD_PATH));
  uint64_t at = stubLength;
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(targets[i].name);
    const PatchEntry& e = p.entries[i];
    EXPECT_EQ(EntryNameOf(e), targets[i].name);
    EXPECT_EQ(e.flags, targets[i].flags);
    EXPECT_EQ(e.size, targets[i].size);
    EXPECT_EQ(e.dataOffset, at);
    at += e.size;
    std::string oldFile = ReadFile(d.dir / ("old/" + std::string(targets[i].name)));
    std::string newFile = ReadFile(d.dir / ("new/" + std::string(targets[i].name)));
    EXPECT_EQ(e.oldCRC, Checksum(oldFile));
    EXPECT_EQ(e.newCRC, Checksum(newFile));
    if (!(e.flags & PF_ARCHIVE)) {
      EXPECT_EQ(Block(p, e), newFile);
      EXPECT_EQ(oldFile == newFile, i == 4);
    }
  }
  EXPECT_EQ(at - stubLength, 2187864u);  // the shipped blocks' total
  EXPECT_EQ(p.entries[4].oldCRC, p.entries[4].newCRC);
  EXPECT_NE(p.entries[7].oldCRC, p.entries[7].newCRC);
  EXPECT_NE(p.entries[8].oldCRC, p.entries[8].newCRC);
  EXPECT_EQ(p.seal.magic, SEAL_MAGIC);

  // The old installation also holds the document the update deletes.
  auto names = [](const std::string& folder) {
    std::vector<std::string> list;
    for (const auto& [name, content] : ReadFolder(folder)) list.push_back(name);
    return list;
  };
  std::vector<std::string> installed;
  for (const Target& t : targets) installed.push_back(t.name);
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(names(d.dir / "new"), installed);
  installed.insert(installed.begin(), "ORDER_DE.DOC");
  EXPECT_EQ(names(d.dir / "old"), installed);

  ProcessResult v = Tool({"verify", d.dir / kDemoPatch});
  EXPECT_EQ(v.status, 0) << v.err;
}

// The bitmap lengths of a collection, from the positions in its table.
std::vector<uint32_t> BitmapLengths(const std::string& archive, const ResourceEntry& e) {
  uint16_t count = U16At(archive, e.offset);
  uint32_t table = U32At(archive, e.offset + 2);
  std::vector<uint32_t> lengths;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t start = U32At(archive, table + 40 * i + 32);
    uint32_t end = i + 1 < count ? U32At(archive, table + 40 * (i + 1) + 32) : table;
    lengths.push_back(end - start);
  }
  return lengths;
}

TEST(PatchtoolDemo, DeltaHasTheShippedFigures) {
  DemoBuild d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  ASSERT_EQ(d.patch.entries.size(), 9u);
  const std::string delta = Block(d.patch, d.patch.entries[8]);
  ArchiveView v = ParseArchive(delta);
  ASSERT_EQ(+v.header.count, 43u);
  EXPECT_EQ(+v.header.dirOffset, 1546518u);
  EXPECT_EQ(v.header.dirOffset + 43 * kResourceEntrySize, delta.size());
  EXPECT_EQ(+v.header.stamp, kArchiveStamp);

  EXPECT_EQ(NameOf(v.entries[0]), "EngineTables");
  EXPECT_EQ(+v.entries[0].offset, 25u);
  EXPECT_EQ(+v.entries[0].size, 51008u);
  EXPECT_EQ(NameOf(v.entries[42]), "SndSplash");
  EXPECT_EQ(+v.entries[42].size, 20604u);
  uint32_t at = 25;
  std::map<std::string, ResourceEntry> byName;
  for (const ResourceEntry& e : v.entries) {
    EXPECT_EQ(+e.offset, at) << NameOf(e);  // back to back, in directory order
    EXPECT_EQ(+e.aux, 0) << NameOf(e);
    EXPECT_EQ(+e.checksum, Checksum(ContentOf(delta, e))) << NameOf(e);
    at += e.size;
    byName[NameOf(e)] = e;
  }
  EXPECT_TRUE(byName.count("WorldData[1][1]"));
  EXPECT_TRUE(byName.count("DemoData[10]"));

  const ResourceEntry& objects = byName["ObjectBitmaps"];
  EXPECT_EQ(+objects.offset, 393590u);
  EXPECT_EQ(+objects.size, 9316u);
  EXPECT_EQ(U16At(delta, objects.offset), 9);
  EXPECT_EQ(U32At(delta, objects.offset + 2), objects.offset + objects.size - 9 * 40);
  int shorter = 0;
  for (int i = 0; i < 9; ++i) {
    uint32_t entry = objects.offset + objects.size - 9 * 40 + 40 * i;
    uint16_t first = U16At(delta, entry + 36), second = U16At(delta, entry + 38);
    EXPECT_TRUE(first == 34 || first == 33);
    shorter += first == 33;
    EXPECT_EQ(second, 110);
  }
  EXPECT_EQ(shorter, 1);
  for (uint32_t length : BitmapLengths(delta, objects)) {
    EXPECT_GE(length, 948u);
    EXPECT_LE(length, 1048u);
  }

  const ResourceEntry& walls = byName["WallBitmaps"];
  EXPECT_EQ(+walls.offset, 1451821u);
  EXPECT_EQ(+walls.size, 8278u);
  EXPECT_EQ(U16At(delta, walls.offset), 2);
  EXPECT_EQ(U32At(delta, walls.offset + 2), 1460019u);
  EXPECT_EQ(BitmapLengths(delta, walls), (std::vector<uint32_t>{4096, 4096}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(U16At(delta, 1460019 + 40 * i + 36), 64);
    EXPECT_EQ(U16At(delta, 1460019 + 40 * i + 38), 64);
  }
}

TEST(PatchtoolDemo, InstalledArchivesHaveTheDescribedShape) {
  DemoBuild d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const std::string oldArchive = ReadFile(d.dir / "old/orvex.dat");
  const std::string newArchive = ReadFile(d.dir / "new/orvex.dat");
  ArchiveView oldView = ParseArchive(oldArchive), newView = ParseArchive(newArchive);
  EXPECT_GE(+oldView.header.count, 200u);
  EXPECT_LE(oldView.header.count + 5, 750u);
  EXPECT_EQ(+newView.header.count, oldView.header.count + 5);  // five added by the delta
  EXPECT_EQ(+newView.header.stamp, kArchiveStamp);

  // The old file's order differs from its directory's somewhere.
  bool outOfOrder = false;
  for (size_t i = 1; i < oldView.entries.size(); ++i)
    outOfOrder |= oldView.entries[i].offset < oldView.entries[i - 1].offset;
  EXPECT_TRUE(outOfOrder);

  auto find = [](const ArchiveView& v, const char* name) {
    for (const ResourceEntry& e : v.entries)
      if (NameOf(e) == name) return e;
    ADD_FAILURE() << name;
    return ResourceEntry{};
  };
  // The installed collections, and the new ones extended by appending.
  EXPECT_EQ(BitmapLengths(oldArchive, find(oldView, "WallBitmaps")).size(), 20u);
  EXPECT_EQ(BitmapLengths(oldArchive, find(oldView, "ObjectBitmaps")).size(), 30u);
  EXPECT_EQ(BitmapLengths(newArchive, find(newView, "WallBitmaps")).size(), 22u);
  EXPECT_EQ(BitmapLengths(newArchive, find(newView, "ObjectBitmaps")).size(), 39u);
  // Every resource's checksum in the patched directory is right.
  for (const ResourceEntry& e : newView.entries) EXPECT_EQ(+e.checksum, Checksum(ContentOf(newArchive, e))) << NameOf(e);
}

TEST(PatchtoolDemo, TwoRunsWriteTheSameBytes) {
  DemoBuild first, second;
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  ASSERT_EQ(second.run.status, 0) << second.run.err;
  EXPECT_EQ(ReadFolder(first.dir.path()), ReadFolder(second.dir.path()));
  EXPECT_EQ(ReadFolder(first.dir / "old"), ReadFolder(second.dir / "old"));
  EXPECT_EQ(ReadFolder(first.dir / "new"), ReadFolder(second.dir / "new"));
  // And the same again over its own output.
  ProcessResult again = Tool({"demo", first.dir.path()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFolder(first.dir / "new"), ReadFolder(second.dir / "new"));
  EXPECT_EQ(ReadFile(first.dir / kDemoPatch), ReadFile(second.dir / kDemoPatch));
}

TEST(PatchtoolDemo, NeverWritesOverItsStub) {
  struct Case {
    const char* what;
    std::vector<std::string> stubAt;  // under DIR, or the scratch folder's "stub"
    std::vector<std::string> linkAt;  // a hard link to the stub under DIR, or none
  };
  const Case cases[] = {
      {"the stub at the patch's place", {kDemoPatch}, {}},
      {"the stub as the old orvex.exe", {"old", "orvex.exe"}, {}},
      {"a hard link in the new installation", {}, {"new", "setup.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string demo = dir / "demo";
    fs::create_directories(dir / "demo/old");
    fs::create_directories(dir / "demo/new");
    const std::string stub = c.stubAt.empty() ? dir / "stub" : Under(demo, c.stubAt);
    fs::copy_file(ORVEXUPD_PATH, stub);
    if (!c.linkAt.empty()) {
      std::error_code ec;
      fs::create_hard_link(stub, Under(demo, c.linkAt), ec);
      if (ec) continue;  // no hard links on this host
    }
    const std::string bytes = ReadFile(stub);
    ProcessResult r = Tool({"demo", "--stub", stub, demo});
    EXPECT_EQ(r.status, 1);
    std::string message = c.linkAt.empty() ? stub + ": is the stub"
                                           : Under(demo, c.linkAt) + ": is the same file as " + stub + ", the stub";
    EXPECT_EQ(r.err, "patchtool: " + message + "; an output never replaces an input\n");
    EXPECT_EQ(ReadFile(stub), bytes);
    EXPECT_FALSE(FileExists(dir / "demo/manifest"));  // refused before anything is written
  }

  // An orvex110 that is not a patch is replaced only with --force.
  TempDir dir;
  fs::create_directory(dir / "demo");
  WriteFile(dir / "demo/" + kDemoPatch, "not a patch");
  ProcessResult r = Tool({"demo", dir / "demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "patchtool: " + Under(dir / "demo", {kDemoPatch}) +
                       ": exists and is not a patch (no trailer at its end); --force replaces it\n");
  EXPECT_EQ(ReadFile(dir / "demo/" + kDemoPatch), "not a patch");
  r = Tool({"demo", "--force", dir / "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(EndsWithPatchMagic(ReadFile(dir / "demo/" + kDemoPatch)));
}

// On a Windows updater (an "MZ" header leading to a "PE" one) the demo's
// patch is orvex110.exe, and a build whose output has no .exe is warned of
// (a failure with --strict): Windows starts a double-clicked file by its
// extension. On any other updater neither happens.
TEST(PatchtoolDemo, AWindowsUpdatersPatchIsNamedAsAProgram) {
  TempDir dir;
  std::string updater = ReadFile(ORVEXUPD_PATH);
  const bool hostIsWindows = updater.compare(0, 2, "MZ") == 0;
  // The host's updater given a Windows program's first headers, or left as
  // it is when it already has them: the tool never runs its stub.
  std::string windows = updater;
  if (!hostIsWindows) {
    std::string headers(0x44, '\0');
    headers[0] = 'M';
    headers[1] = 'Z';
    headers[0x3C] = 0x40;
    headers.replace(0x40, 4, std::string("PE\0\0", 4));
    windows = headers + updater.substr(headers.size());
  }
  std::string plain = updater;
  if (hostIsWindows) plain[0] = 'X';
  WriteFile(dir / "windows-stub", windows);
  WriteFile(dir / "plain-stub", plain);
  const struct {
    const char* stub;
    const char* patch;
    const char* otherName;
  } cases[] = {{"windows-stub", "orvex110.exe", "orvex110"}, {"plain-stub", "orvex110", "orvex110.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    const std::string demo = dir / (std::string(c.stub) + "-demo");
    ProcessResult r = Tool({"demo", "--stub", dir / c.stub, demo});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(EndsWithPatchMagic(ReadFile(demo + "/" + c.patch)));
    EXPECT_FALSE(FileExists(demo + "/" + c.otherName));

    const bool warns = std::string(c.stub) == "windows-stub";
    // The demo's manifest lists a target that is already current, which
    // draws a warning of its own: the builds here leave it out.
    std::string manifest;
    std::istringstream lines(ReadFile(demo + "/manifest"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("orvex40.faq", 0) != 0) manifest += line + "\n";
    WriteFile(demo + "/manifest-changed", manifest);
    for (const char* out : {"patch", "patch.EXE"}) {
      SCOPED_TRACE(out);
      const std::string output = dir / (std::string(c.stub) + "-" + out);
      for (bool strict : {false, true}) {
        std::vector<std::string> args = {"build", "--stub", dir / c.stub, "--old", demo + "/old", "--new",
                                         demo + "/new", "--manifest", demo + "/manifest-changed", "-o", output};
        if (strict) args.push_back("--strict");
        ProcessResult b = Tool(args);
        const bool warned = warns && std::string(out) == "patch";
        const std::string warning =
            output + ": a patch on a Windows updater is started as a .exe; the name has no .exe";
        EXPECT_EQ(b.status, warned && strict ? 1 : 0) << b.err;
        EXPECT_EQ(b.err, !warned ? "" : strict ? "patchtool: " + warning + " (--strict)\n"
                                               : "patchtool: warning: " + warning + "\n");
        std::error_code ec;
        fs::remove(output, ec);
      }
    }
  }
}

// ---- demo --archive-size ---------------------------------------------------------------

// A larger installation for measurements: the archive as long as asked, the
// same delta, and a patch that still upgrades the old installation to the new.
TEST(PatchtoolDemo, ArchiveSizeGrowsTheArchiveAndKeepsTheDelta) {
  DemoBuild plain;
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  TempDir dir;
  const uint64_t asked = 12000000;
  ProcessResult r = Tool({"demo", "--archive-size", "12M", dir.path()});  // as the benchmark writes sizes
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string oldArchive = ReadFile(dir / "old/orvex.dat");
  EXPECT_GE(oldArchive.size(), asked - asked / 100);
  EXPECT_LE(oldArchive.size(), asked + asked / 100);
  ArchiveView oldView = ParseArchive(oldArchive);
  EXPECT_EQ(+oldView.header.count, +ParseArchive(ReadFile(plain.dir / "old/orvex.dat")).header.count);

  ParsedPatch patch = ParsePatch(ReadFile(dir / kDemoPatch));
  ASSERT_EQ(patch.entries.size(), 9u);
  EXPECT_EQ(Block(patch, patch.entries[8]), Block(plain.patch, plain.patch.entries[8]));  // the same delta
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Block(patch, patch.entries[i]), Block(plain.patch, plain.patch.entries[i]));

  fs::copy(dir / "old", dir / "game");
  ProcessResult run = RunProgram({dir / kDemoPatch}, "y", dir / "game");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFolder(dir / "game"), ReadFolder(dir / "new"));

  // Smaller than the demo's own archive, past 1 GiB, or no number: refused as usage.
  for (const std::string& bad : {std::string("1000"), std::string("4K"), std::string("12X"), std::string("12MB"),
                                 std::string("2G"), std::string("-5"), std::string("M"), std::string("")}) {
    TempDir other;
    ProcessResult refused = Tool({"demo", "--archive-size", bad, other.path()});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    EXPECT_TRUE(ReadFolder(other.path()).empty()) << bad;
  }
}

}  // namespace
