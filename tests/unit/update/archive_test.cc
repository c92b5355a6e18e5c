// The resource archive patcher: the worked example with and without the
// shrink byte for byte, the progress lines, and each rule of the directory
// (lookup, shifting, merging, rebasing, adding, aux, checksums) read back
// from the patched file; then the failures of the patcher's own steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "checksum/crc.h"
#include "driver/banner.h"
#include "driver/spinner.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/names.h"
#include "tests/support/archive_builder.h"
#include "tests/support/archive_scenarios.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/payload_builder.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/archive.h"
#include "update/archive_plan.h"
#include "update/archive_pass.h"
#include "update/journal.h"
#include "update/replace.h"
#include "update/virtual_file.h"

using namespace testsupport;
using tool::MemoryFile;

// The records are packed: their fields are compared by value (unary +),
// since a reference to one may be misaligned.

namespace {

constexpr uint32_t kBlock = 333;  // where the delta block starts in the patch file

class ArchiveTest : public RunStateTest {
 protected:
  // The patch file: junk, then the delta block at kBlock.
  void UsePatch(const std::string& deltaBlock, uint32_t newCRC = 0, uint32_t flags = PF_ARCHIVE) {
    patch_ = std::make_unique<MemoryFile>(RandomBytes(kBlock, 99) + deltaBlock);
    run_.patchFile = patch_->file();
    entry_ = ArchivePatchEntry("orvex.dat", kBlock, (uint32_t)deltaBlock.size(), newCRC, flags);
  }
  // ApplyArchiveDelta on `archive`, quietly; the caught report or "".
  std::string Apply(MemoryFile& archive, const std::string& deltaBlock) {
    UsePatch(deltaBlock);
    return Trapped([&] { ApplyArchiveDelta(archive.file(), patch_->file(), entry_, run_.copyBuffer); });
  }
  // The same, returning the patched bytes and failing the test on a report.
  std::string Patched(const std::string& installed, const std::string& deltaBlock) {
    MemoryFile archive(installed);
    std::string report = Apply(archive, deltaBlock);
    EXPECT_EQ(report, "");
    return archive.bytes();
  }

  std::unique_ptr<MemoryFile> patch_;
  PatchEntry entry_;
};

std::string Delta(const std::vector<Resource>& resources) { return BuildArchive(resources, kArchiveStamp); }

const ResourceEntry* Find(const ArchiveView& view, const std::string& name) {
  for (const auto& e : view.entries)
    if (NameOf(e) == name) return &e;
  return nullptr;
}

// Every entry's checksum is that of its bytes.
void ExpectChecksumsMatch(const std::string& archive) {
  for (const auto& e : ParseArchive(archive).entries)
    EXPECT_EQ(+e.checksum, Checksum(ContentOf(archive, e))) << NameOf(e);
}

std::vector<std::string> Blobs(size_t n, size_t length, uint32_t seed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(RandomBytes(length, seed + (uint32_t)i));
  return out;
}

// A: 100 bytes at 25, B: 50 at 125, W: a 1000-byte WallBitmaps at 175; the
// directory at 1175; 1313 bytes long. The signature is not the usual one:
// the patcher must keep it.
struct WorkedExample {
  std::string a = RandomBytes(100, 1), b = RandomBytes(50, 2);
  std::vector<std::string> walls = Blobs(2, 457, 3);
  std::string installed;
  WorkedExample() {
    installed = BuildArchive({Plain("A", a, 5), Plain("B", b, 7), Bitmaps("WallBitmaps", walls)});
    installed.replace(0, 13, "Other:Sig\x1A\0\0\0", 13);
  }
  std::string Expected(const std::string& newA, const std::vector<Resource>& added, const std::string& tail) const {
    std::string data(25, '\0');
    std::vector<ResourceEntry> entries;
    auto put = [&](const std::string& name, const std::string& bytes, uint16_t aux) {
      entries.push_back(Entry(name, (uint32_t)data.size(), (uint32_t)bytes.size(), aux, Checksum(bytes)));
      data += bytes;
    };
    put("A", newA, 0);
    put("B", b, 7);
    put("WallBitmaps", CollectionBytes((int64_t)data.size(), walls), 0);
    for (const auto& r : added) put(r.name, r.bytes, 0);
    std::string out = AssembleArchive(data, entries, kArchiveStamp, tail);
    out.replace(0, 13, installed, 0, 13);
    return out;
  }
};

TEST_F(ArchiveTest, WorkedExampleGrowAndAdd) {
  WorkedExample example;
  ASSERT_EQ(example.installed.size(), 1313u);
  std::string newA = RandomBytes(120, 10), c = RandomBytes(30, 11);
  std::string result = Patched(example.installed, Delta({Plain("A", newA), Plain("C", c)}));
  std::string expected = example.Expected(newA, {Plain("C", c)}, "");
  ASSERT_EQ(result.size(), 1409u);
  EXPECT_TRUE(result == expected);
  ArchiveView view = ParseArchive(result);
  EXPECT_EQ(+view.header.dirOffset, 1225u);
  EXPECT_EQ(+Find(view, "WallBitmaps")->offset, 195u);
}

TEST_F(ArchiveTest, WorkedExampleShrinkKeepsTheStaleTail) {
  WorkedExample example;
  std::string newA = RandomBytes(60, 12);
  std::string result = Patched(example.installed, Delta({Plain("A", newA)}));
  // The directory now ends at 1273; the old file's last 40 bytes stay.
  std::string expected = example.Expected(newA, {}, example.installed.substr(1273));
  ASSERT_EQ(result.size(), 1313u);
  EXPECT_TRUE(result == expected);
  EXPECT_EQ(+Find(ParseArchive(result), "WallBitmaps")->offset, 135u);
}

TEST_F(ArchiveTest, ProgressLinesOfTheWorkedExample) {
  WorkedExample example;
  MemoryFile archive(example.installed);
  UsePatch(Delta({Plain("A", RandomBytes(120, 13)), Plain("C", RandomBytes(30, 14))}));
  uint16_t before = g_spinnerCounter;
  std::string text = OutputOf([&] { ApplyArchiveDelta(archive.file(), patch_->file(), entry_, run_.copyBuffer); });
  // A: one piece moved, one copied, two bitmap entries rebased; C: one
  // piece copied; the directory: four checksums.
  EXPECT_EQ((uint16_t)(g_spinnerCounter - before), 9);
  EXPECT_EQ(std::regex_replace(text, std::regex("[-\\\\|/]\b"), ""),
            ExpectedStream("      - Updating A -> OK!\n      - Adding C -> OK!\n      - Updating Directory -> OK!\n"));
}

TEST_F(ArchiveTest, AddedResourcesGoBehindAllDataInDeltaOrder) {
  std::string installed = BuildArchive({Plain("A", RandomBytes(300, 20))});
  const uint32_t end = ParseArchive(installed).header.dirOffset;
  std::string x = RandomBytes(10, 21), y = RandomBytes(70000, 22), z = RandomBytes(5, 23);
  std::string result = Patched(installed, Delta({Plain("X", x), Plain("Y", y), Plain("Z", z)}));
  ArchiveView view = ParseArchive(result);
  ASSERT_EQ(+view.header.count, 4u);
  EXPECT_EQ(NameOf(view.entries[1]), "X");
  EXPECT_EQ(+view.entries[1].offset, end);
  EXPECT_EQ(+view.entries[2].offset, end + 10);
  EXPECT_EQ(+view.entries[3].offset, end + 10 + 70000);
  EXPECT_EQ(+view.header.dirOffset, end + 70015);
  EXPECT_EQ(ContentOf(result, view.entries[2]), y);
  EXPECT_EQ(+view.header.stamp, kArchiveStamp);
}

TEST_F(ArchiveTest, LookupRules) {
  struct Case {
    const char* what;
    std::vector<Resource> installed, delta;
    std::vector<std::pair<std::string, std::string>> expected;  // directory order: name, content
  };
  std::string p = RandomBytes(40, 30), q = RandomBytes(50, 31), n1 = RandomBytes(10, 32), n2 = RandomBytes(20, 33);
  const Case cases[] = {
      {"a later delta entry replaces one added earlier", {Plain("P", p)}, {Plain("N", n1), Plain("n", n2)},
       {{"P", p}, {"n", n2}}},
      {"a name in other letter case replaces it and brings its spelling", {Plain("Sound[1]", p)},
       {Plain("SOUND[1]", q)}, {{"SOUND[1]", q}}},
      {"a name differing in another byte is added", {Plain("Sound[1]", p)}, {Plain("Sound{1}", q)},
       {{"Sound[1]", p}, {"Sound{1}", q}}},
      {"of two installed entries of one name the first is replaced", {Plain("D", p), Plain("D", q)},
       {Plain("d", n1)}, {{"d", n1}, {"D", q}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string result = Patched(BuildArchive(c.installed), Delta(c.delta));
    ArchiveView view = ParseArchive(result);
    ASSERT_EQ(view.entries.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(NameOf(view.entries[i]), c.expected[i].first) << i;
      EXPECT_EQ(ContentOf(result, view.entries[i]), c.expected[i].second) << i;
    }
    ExpectChecksumsMatch(result);
  }
}

// Resources listed in one order and lying in another: the shift goes by
// position. Collections in front of the resized resource are left alone,
// those behind it shift and are rebased.
TEST_F(ArchiveTest, ResizeShiftsByPositionAndRebasesCollectionsBehind) {
  std::vector<std::string> walls = Blobs(3, 700, 40), objects = Blobs(2, 948, 45);
  std::string a = RandomBytes(500, 41), b = RandomBytes(600, 42);
  std::string data(25, '\0');
  std::vector<ResourceEntry> entries;
  auto place = [&](const std::string& name, const std::string& bytes, uint16_t aux) {
    entries.push_back(Entry(name, (uint32_t)data.size(), (uint32_t)bytes.size(), aux, 0xDEADBEEF));
    data += bytes;
  };
  place("WallBitmaps", CollectionBytes(25, walls, "AFTER-TABLE"), 1);
  place("A", a, 2);
  place("ObjectBitmaps", CollectionBytes((int64_t)data.size(), objects), 3);
  place("B", b, 4);
  // Directory order: B, ObjectBitmaps, A, WallBitmaps.
  std::vector<ResourceEntry> listed = {entries[3], entries[2], entries[1], entries[0]};
  std::string installed = AssembleArchive(data, listed);

  for (int64_t newSize : {500 + 64123, 17}) {
    SCOPED_TRACE(newSize);
    std::string newA = RandomBytes(newSize, 43);
    std::string result = Patched(installed, Delta({Resource(Plain("A", newA, 9))}));
    ArchiveView view = ParseArchive(result);
    const int64_t shift = newSize - 500;
    EXPECT_EQ(+view.entries[0].offset, entries[3].offset + shift);
    EXPECT_EQ(+view.entries[1].offset, entries[2].offset + shift);
    EXPECT_EQ(+view.entries[2].offset, +entries[1].offset);
    EXPECT_EQ(+view.entries[3].offset, +entries[0].offset);
    EXPECT_EQ(ContentOf(result, view.entries[0]), b);
    EXPECT_EQ(ContentOf(result, view.entries[2]), newA);
    EXPECT_EQ(BitmapsOf(result, view.entries[1], {948, 948}), objects);
    EXPECT_EQ(ContentOf(result, view.entries[3]), ContentOf(installed, entries[0]));
    // aux: the replaced entry takes the delta's, the others keep theirs.
    EXPECT_EQ(+view.entries[2].aux, 9);
    EXPECT_EQ(+view.entries[0].aux, 4);
    EXPECT_EQ(+view.entries[3].aux, 1);
    ExpectChecksumsMatch(result);
  }
}

TEST_F(ArchiveTest, MergesBothCollectionsTheSecondMovedByTheFirst) {
  std::vector<std::string> walls = Blobs(2, 4096, 50), objects = Blobs(3, 1000, 55);
  std::vector<std::string> newWalls = Blobs(2, 4096, 60), newObjects = Blobs(1, 990, 65);
  std::string a = RandomBytes(3000, 51);
  std::string installed = BuildArchive({Bitmaps("WallBitmaps", walls, "WALL-TAIL", "w"), Plain("A", a),
                                        Bitmaps("ObjectBitmaps", objects, "", "o")});
  std::string delta = Delta({Bitmaps("WALLBITMAPS", newWalls, "", "nw"), Bitmaps("ObjectBitmaps", newObjects, "", "no")});
  delta.replace(ParseArchive(delta).header.dirOffset + 40, 2, "\x05\x00", 2);  // aux 5 on the delta's walls
  std::string result = Patched(installed, delta);
  ArchiveView before = ParseArchive(installed), view = ParseArchive(result), deltaView = ParseArchive(delta);

  const ResourceEntry& w = view.entries[0];
  const ResourceEntry& o = view.entries[2];
  EXPECT_EQ(NameOf(w), "WALLBITMAPS");
  EXPECT_EQ(+w.aux, 5);
  // A merged entry's size is the merge's result, not the delta resource's.
  EXPECT_EQ(+w.size, before.entries[0].size + deltaView.entries[0].size - 6);
  EXPECT_EQ(+w.offset, +before.entries[0].offset);
  std::vector<std::string> allWalls = walls, allObjects = objects;
  allWalls.insert(allWalls.end(), newWalls.begin(), newWalls.end());
  allObjects.insert(allObjects.end(), newObjects.begin(), newObjects.end());
  EXPECT_EQ(BitmapsOf(result, w, {4096, 4096, 4096, 4096}), allWalls);
  EXPECT_EQ(result.substr(w.offset + w.size - 9, 9), "WALL-TAIL");
  EXPECT_EQ(ContentOf(result, view.entries[1]), a);
  EXPECT_EQ(+o.offset, before.entries[2].offset + w.size - before.entries[0].size);
  EXPECT_EQ(BitmapsOf(result, o, {1000, 1000, 1000, 990}), allObjects);
  ExpectChecksumsMatch(result);
}

TEST_F(ArchiveTest, AddedCollectionIsRebasedToItsNewPlace) {
  std::vector<std::string> walls = Blobs(3, 4096, 70);
  std::string installed = BuildArchive({Plain("A", RandomBytes(1000, 71))});
  std::string delta = Delta({Plain("Pad", RandomBytes(777, 72)), Bitmaps("WallBitmaps", walls)});
  std::string result = Patched(installed, delta);
  ArchiveView view = ParseArchive(result);
  const ResourceEntry* w = Find(view, "WallBitmaps");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(BitmapsOf(result, *w, {4096, 4096, 4096}), walls);
  EXPECT_EQ(ContentOf(result, *w), CollectionBytes(w->offset, walls));
}

// An empty resource shares its position with the next one; replacing it
// moves that one's bytes, so its entry must move too.
TEST_F(ArchiveTest, ReplacingAnEmptyResourceShiftsTheOneBeginningThere) {
  std::string b = RandomBytes(200, 80), c = RandomBytes(100, 81);
  std::string data(25, '\0');
  data += b + c;
  std::string installed = AssembleArchive(
      data, {Entry("Empty", 25, 0), Entry("B", 25, 200), Entry("C", 225, 100), Entry("End", 325, 0)});
  std::string fill = RandomBytes(64, 82);
  std::string result = Patched(installed, Delta({Plain("Empty", fill)}));
  ArchiveView view = ParseArchive(result);
  EXPECT_EQ(+view.entries[0].offset, 25u);
  EXPECT_EQ(ContentOf(result, view.entries[0]), fill);
  EXPECT_EQ(+view.entries[1].offset, 25u + 64);
  EXPECT_EQ(ContentOf(result, view.entries[1]), b);
  EXPECT_EQ(ContentOf(result, view.entries[2]), c);
  EXPECT_EQ(+view.entries[3].offset, 325u + 64);
  EXPECT_EQ(+view.header.dirOffset, 325u + 64);
}

TEST_F(ArchiveTest, EmptyDeltaStampsAndRecomputesInPlace) {
  std::string installed = BuildArchive({Plain("A", RandomBytes(100, 90)), Plain("B", RandomBytes(10, 91))}, 0, "TAIL");
  installed[installed.size() - 4 - 46 + 42] ^= 0x55;  // B's stored checksum is wrong
  std::string result = Patched(installed, Delta({}));
  ASSERT_EQ(result.size(), installed.size());
  ExpectChecksumsMatch(result);
  EXPECT_EQ(+ParseArchive(result).header.stamp, kArchiveStamp);
  EXPECT_EQ(result.substr(25, 110), installed.substr(25, 110));
  EXPECT_EQ(result.substr(result.size() - 4), "TAIL");
}

TEST_F(ArchiveTest, FailuresOfThePatchersOwnSteps) {
  std::string installed = BuildArchive({Plain("A", RandomBytes(100, 100))});
  std::string delta = Delta({Plain("A", RandomBytes(120, 101))});
  std::vector<Resource> many;
  for (int i = 0; i < 750; ++i) many.push_back(Plain(std::to_string(i), "x"));
  std::string full = BuildArchive(many);
  std::string tooLong = installed;
  tooLong.replace(17, 4, "\xEF\x02\x00\x00", 4);  // 751 entries
  std::string bigEnd(25, '\0');
  bigEnd = AssembleArchive(bigEnd, {});
  bigEnd.replace(21, 4, "\x00\x94\x35\x77", 4);  // dirOffset 2,000,000,000
  ResourceEntry huge = Entry("Huge", 25, 200000000);
  std::string hugeDelta = AssembleArchive(std::string(25, '\0'), {huge}, kArchiveStamp);
  // A's bytes claimed at 0xFFFFFF00 in the block: counted in 32 bits, the
  // block's start plus that wraps round to the junk in front of the block.
  std::string wrapping = delta;
  const uint32_t offsetField = ParseArchive(delta).header.dirOffset + 32;
  for (int i = 0; i < 4; ++i) wrapping[offsetField + i] = (char)(0xFFFFFF00u >> (8 * i));

  struct Case {
    const char* what;
    std::string installed, delta;
    std::function<void(MemoryFile& archive, MemoryFile& patch)> arrange;
    const char* message;
  } cases[] = {
      {"header cut off", installed.substr(0, 20), delta, nullptr, "Error reading resource header."},
      {"directory cut off", installed.substr(0, installed.size() - 1), delta, nullptr,
       "Error reading resource directory."},
      {"more entries than the buffer holds", tooLong, delta, nullptr, "Error reading resource directory."},
      {"delta header cut off", installed, delta,
       [](MemoryFile&, MemoryFile& p) { p.bytes().resize(kBlock + 20); }, "Error reading patch source."},
      {"delta entry cut off", installed, delta,
       [](MemoryFile&, MemoryFile& p) { p.bytes().resize(p.bytes().size() - 1); }, "Error reading patch source."},
      {"delta resource past 2^31 in the patch file", installed, wrapping, nullptr, "Error reading patch source."},
      {"header not written", installed, Delta({}), [](MemoryFile& a, MemoryFile&) { a.FailWriteAt(1); },
       "Error appending target file."},
      {"directory not written", installed, Delta({}), [](MemoryFile& a, MemoryFile&) { a.FailWriteAt(2); },
       "Error appending target file."},
      {"a 751st resource", full, Delta({Plain("New", "y")}), nullptr, "Too many resources."},
      {"an archive growing past 2^31", bigEnd, hugeDelta, nullptr, "Resource archive too large."},
      {"a delta collection of the wrong shape", BuildArchive({Bitmaps("WallBitmaps", Blobs(1, 10, 102))}),
       [] {
         std::string d = Delta({Bitmaps("WallBitmaps", Blobs(2, 10, 103))});
         d[25] = 1;  // count 1 for a table of two entries
         return d;
       }(),
       nullptr, "Error in source file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile archive(c.installed);
    UsePatch(c.delta);
    if (c.arrange) c.arrange(archive, *patch_);
    std::string report = Trapped([&] { ApplyArchiveDelta(archive.file(), patch_->file(), entry_, run_.copyBuffer); });
    EXPECT_EQ(report, c.message);
  }
}

// An installed archive whose data end just short of 2^31: the header, a
// run of zeros, the one resource and the directory, in a virtual file (no
// 2 GiB are written). A resource that grows must leave room behind the data
// for the whole directory below 2^31, on the replace and the merge path
// alike (the add path's check is in the table above).
TEST_F(ArchiveTest, GrowthLeavesRoomForTheDirectoryBelow2GiB) {
  const uint32_t end = INT32_MAX - kResourceEntrySize - 200;  // room for 200 bytes of growth
  struct Case {
    const char* what;
    bool collection;
    uint32_t growth;
    const char* message;
  } cases[] = {
      {"a replaced resource growing up to the limit", false, 200, ""},
      {"a replaced resource growing one byte past it", false, 201, "Resource archive too large."},
      {"a merged collection growing up to the limit", true, 200, ""},
      {"a merged collection growing one byte past it", true, 201, "Resource archive too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t size = c.collection ? 6 + 10 + 40 : 100;
    std::string resource = c.collection ? CollectionBytes(end - size, Blobs(1, 10, 130)) : RandomBytes(size, 131);
    const char* name = c.collection ? "WallBitmaps" : "A";
    // The header of a one-entry archive with its directory at `end`.
    std::string directory = AssembleArchive(std::string(25, '\0'), {Entry(name, end - size, size)});
    std::string header = directory.substr(0, 25);
    for (int i = 0; i < 4; ++i) header[21 + i] = (char)(end >> (8 * i));
    directory.erase(0, 25);
    UsePatch(Delta({c.collection ? Bitmaps(name, Blobs(1, c.growth - 40, 132))
                                 : Plain(name, RandomBytes(size + c.growth, 133))}));

    MemoryFile real(header);
    VirtualSession session;
    VirtualSessionInit(&session);
    File* archive = OpenVirtualFile(&session, real.file(), (int64_t)header.size());
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(WriteItemAt(archive, end - size, resource.data(), size));
    ASSERT_TRUE(WriteItemAt(archive, end, directory.data(), kResourceEntrySize));
    EXPECT_EQ(Trapped([&] { ApplyArchiveDelta(archive, patch_->file(), entry_, run_.copyBuffer); }), c.message);
    ResourceHeader after;
    ASSERT_TRUE(ReadItemAt(archive, 0, &after, sizeof after));
    if (*c.message == '\0') {
      EXPECT_EQ(+after.dirOffset, end + c.growth);
    }
    FileClose(archive);
    VirtualSessionRelease(&session);
  }
}

// PatchArchive on a real file in a scratch folder: found in any letter
// case, checked against newCRC after the update.
class ArchiveFileTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ReleaseInPlaceTargets();
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    ArchiveTest::TearDown();
  }
  // What the readiness check does for an archive patched in place: the
  // archive opened, the dry run kept and the writer's order settled, in a
  // plan for the update pass (null when the archive is missing).
  ArchivePlan* InPlacePlan() {
    char target[kMaxHostName];
    if (ResolveTarget(entry_.name, target) != RESOLVE_EXISTING) return nullptr;
    FileStatus status;
    EXPECT_TRUE(g_fileSystem->Status(target, &status));
    File* file = FileOpen(target, OPEN_UPDATE);
    EXPECT_NE(file, nullptr);
    // The dry run unchecked, so that a result the payload does not promise
    // reaches the update pass's own post-check.
    char reason[128];
    ArchiveDryRun dryRun = {};
    const uint32_t flags = entry_.flags;
    entry_.flags |= PF_NOCHECK;
    EXPECT_TRUE(CheckArchiveReady(file, patch_->file(), entry_, run_.copyBuffer, reason, sizeof reason, &dryRun))
        << reason;
    entry_.flags = flags;
    ArchivePlan* plan = PlanArchiveWrite(entry_, entry_, target, status, file, &dryRun);
    plan->inPlace = true;
    plan->journaled = true;
    int64_t room = 0;
    EXPECT_TRUE(PrepareInPlace(run_, plan, &room, reason, sizeof reason)) << reason;
    EXPECT_GT(room, 0);
    return plan;
  }
  TempDir dir_;
  std::string cwd_;
};

TEST_F(ArchiveFileTest, UpdatesTheFileAndVerifiesIt) {
  WorkedExample example;
  std::string delta = Delta({Plain("A", RandomBytes(120, 110)), Plain("C", RandomBytes(30, 111))});
  std::string expected = Patched(example.installed, delta);
  WriteFile(dir_ / "ORVEX.DAT", example.installed);
  UsePatch(delta, Checksum(expected));
  ArchivePlan* plan = InPlacePlan();
  std::string text = OutputOf([&] { PatchArchive(run_, entry_, plan); });
  EXPECT_EQ(ReadFile(dir_ / "ORVEX.DAT"), expected);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kJournalName)) << "the journal is gone once the archive is written";
  EXPECT_EQ(text.rfind(ExpectedStream("   - Updating orvex.dat \n      - Updating A "), 0), 0u) << text;
}

// Written in place in one pass, the result is byte for byte what the
// patcher moving the archive's tails gives on the file itself, the stale
// tail of a shrunk archive included, for every shape of delta and for
// random ones; and the journal is gone at the end.
TEST_F(ArchiveFileTest, InPlaceInOnePassGivesTheMovingPatchersBytes) {
  std::vector<ArchiveScenario> scenarios = ArchiveScenarios();
  auto name = [](const char* prefix, uint32_t i) {
    char text[16];
    snprintf(text, sizeof text, "%s%u", prefix, i);
    return std::string(text);
  };
  for (uint32_t seed = 0; seed < 6; ++seed) {
    // Random resources, some replaced larger or smaller, some added.
    std::vector<Resource> installed, delta;
    for (int i = 0; i < 12; ++i)
      installed.push_back(Plain(name("R", (uint32_t)i), RandomBytes(100 + (seed * 977 + i * 131) % 70000, seed * 50 + i)));
    for (int i = 0; i < 12; i += 1 + (int)(seed % 3))
      delta.push_back(Plain(name("R", (uint32_t)i), RandomBytes(50 + (seed * 613 + i * 71) % 90000, seed * 70 + i)));
    delta.push_back(Plain(name("NEW", seed), RandomBytes(3000 + seed * 1000, seed)));
    scenarios.push_back({"random", BuildArchive(installed), Delta(delta)});
  }
  for (const ArchiveScenario& c : scenarios) {
    SCOPED_TRACE(c.what);
    std::string expected = Patched(c.installed, c.delta);
    WriteFile(dir_ / "orvex.dat", c.installed);
    UsePatch(c.delta, Checksum(expected));
    ArchivePlan* plan = InPlacePlan();
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(Trapped([&] { PatchArchive(run_, entry_, plan); }), "");
    EXPECT_EQ(ReadFile(dir_ / "orvex.dat"), expected);
    EXPECT_FALSE(std::filesystem::exists(dir_ / kJournalName));
  }
}

TEST_F(ArchiveFileTest, Failures) {
  WorkedExample example;
  std::string delta = Delta({Plain("A", RandomBytes(120, 112))});
  std::string expected = Patched(example.installed, delta);
  struct Case {
    const char* what;
    bool present;
    uint32_t newCRC, flags;
    const char* message;
  } cases[] = {
      {"missing archive", false, Checksum(expected), PF_ARCHIVE, "Cannot open orvex.dat for writing!"},
      {"no check for PF_NOCHECK", true, Checksum(expected) ^ 1, PF_ARCHIVE | PF_NOCHECK, ""},
      {"result differs from newCRC", true, Checksum(expected) ^ 1, PF_ARCHIVE,
       "Error: File orvex.dat did not verify after the update!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("orvex.dat");
    if (c.present) WriteFile(dir_ / "orvex.dat", example.installed);
    UsePatch(delta, c.newCRC, c.flags);
    ArchivePlan* plan = InPlacePlan();
    EXPECT_EQ(Trapped([&] { PatchArchive(run_, entry_, plan); }), c.message);
    // A failure in the pass leaves its journal for the next run (the last
    // case: caught here rather than ending the process, it also leaves its
    // handles, and Windows removes no open file).
    EXPECT_EQ(std::filesystem::exists(dir_ / kJournalName), *c.message != '\0' && c.present);
  }
}

}  // namespace

namespace {

// The payload check's part for a delta archive: it reads the block alone,
// silently, and names the resource that is wrong.
TEST(ArchiveDeltaCheckTest, SoundDamagedAndUnreadable) {
  const uint32_t B = 500;
  std::string good = Delta({Plain("EngineTables", RandomBytes(3000, 120)), Bitmaps("WallBitmaps", Blobs(2, 4096, 121)),
                            Plain("SndSplash", RandomBytes(700, 122))});
  const uint32_t dir = ParseArchive(good).header.dirOffset;
  const uint32_t wall = ParseArchive(good).entries[1].offset;
  auto at32 = [](std::string s, int64_t p, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[(size_t)p + i] = (char)(v >> (8 * i));
    return s;
  };
  // Four bytes of WallBitmaps, the block's last: the other entry's
  // checksum field. Its header cannot be read whole, yet that is damage.
  std::string p = RandomBytes(50, 124);
  std::string last(4, '\0');
  for (int i = 0; i < 4; ++i) last[i] = (char)(Checksum(p) >> (8 * i));
  const uint32_t shortEnd = 25 + 50 + 2 * kResourceEntrySize;
  std::string shortCollection = AssembleArchive(
      std::string(25, '\0') + p,
      {Entry("WallBitmaps", shortEnd - 4, 4, 0, Checksum(last)), Entry("P", 25, 50, 0, Checksum(p))}, kArchiveStamp);
  std::string unequalTable = good;
  unequalTable[wall] = 3;  // count 3 for two entries: the checksum is fixed up below
  struct Case {
    const char* what;
    std::string block;
    uint32_t size;  // the entry's block size; 0: the block's own
    std::function<void(MemoryFile&)> arrange;
    PayloadVerdict verdict;
    const char* reason;
  } cases[] = {
      {"sound", good, 0, nullptr, PAYLOAD_SOUND, ""},
      {"block shorter than a header", good.substr(0, 20), 0, nullptr, PAYLOAD_DAMAGED, "orvex.dat: delta header"},
      {"directory behind the block", good, (uint32_t)good.size() - 1, nullptr, PAYLOAD_DAMAGED,
       "orvex.dat: delta directory"},
      {"750 entries", Delta(std::vector<Resource>(750, Plain("r", "r"))), 0, nullptr, PAYLOAD_SOUND, ""},
      {"751 entries", Delta(std::vector<Resource>(751, Plain("r", "r"))), 0, nullptr, PAYLOAD_DAMAGED,
       "orvex.dat: delta directory"},
      {"a collection too short for its header, at the end of the file", shortCollection, 0, nullptr,
       PAYLOAD_DAMAGED, "orvex.dat: WallBitmaps: bitmap table"},
      {"resource behind the block", at32(good, dir + 2 * 46 + 36, 100000), 0, nullptr, PAYLOAD_DAMAGED,
       "orvex.dat: SndSplash: outside the delta"},
      {"resource bytes changed", [&] {
         std::string s = good;
         s[30] ^= 1;
         return s;
       }(),
       0, nullptr, PAYLOAD_DAMAGED, "orvex.dat: EngineTables: checksum"},
      {"table length not count x 40",
       at32(unequalTable, dir + 46 + 42, Checksum(unequalTable.substr(wall, ParseArchive(good).entries[1].size))), 0,
       nullptr, PAYLOAD_DAMAGED, "orvex.dat: WallBitmaps: bitmap table"},
      {"read refused", good, 0, [](MemoryFile& m) { m.FailReadAt(3); }, PAYLOAD_UNREADABLE, "unreadable"},
  };
  std::vector<uint8_t> buffer(kCopyBufferSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile patch(RandomBytes(B, 123) + c.block);
    if (c.arrange) c.arrange(patch);
    PatchEntry entry = ArchivePatchEntry("orvex.dat", B, c.size ? c.size : (uint32_t)c.block.size(), 0);
    char reason[128] = "";
    EXPECT_EQ(CheckDeltaArchive(patch.file(), entry, buffer.data(), reason, sizeof reason), c.verdict);
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(patch.writes(), 0);
  }
}

// A table that starts inside the collection's header is refused even when
// its length fits its count.
TEST(ArchiveDeltaCheckTest, TableBeforeTheData) {
  std::string collection(6, '\0');
  collection[0] = 1;
  collection[2] = 25 + 5;  // tableOffset inside the header: one entry of 40 bytes from there
  collection += RandomBytes(5 + 40 - 6, 125);
  ResourceEntry e = Entry("ObjectBitmaps", 25, (uint32_t)collection.size(), 0, Checksum(collection));
  std::string block = AssembleArchive(std::string(25, '\0') + collection, {e}, kArchiveStamp);
  MemoryFile patch(block);
  std::vector<uint8_t> buffer(kCopyBufferSize);
  char reason[128] = "";
  EXPECT_EQ(CheckDeltaArchive(patch.file(), ArchivePatchEntry("orvex.dat", 0, (uint32_t)block.size(), 0), buffer.data(),
                              reason, sizeof reason),
            PAYLOAD_DAMAGED);
  EXPECT_STREQ(reason, "orvex.dat: ObjectBitmaps: bitmap table");
}

}  // namespace
