// The materialiser. A virtual copy of the archive with the delta applied,
// written out once, must be byte for byte the archive that the in-place
// patcher leaves, stale tail included, whether the system copies the bytes
// that stay, refuses to, or copies only a part at a time; and a failure must
// name the file that failed, with the report the update pass gives for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <random>

#include "payload/run_state.h"
#include "tests/support/archive_builder.h"
#include "tests/support/archive_scenarios.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/archive.h"
#include "update/materialise.h"
#include "update/splice.h"
#include "update/virtual_file.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

constexpr uint32_t kBlock = 4321;  // where the delta block starts in the patch file

// How the file layer answers the materialiser's copies: as the host does,
// never, at most 777 bytes a call, or half of what is asked and then a
// refusal, in turn.
enum CopyMode { COPY_HOST, COPY_REFUSED, COPY_SHORT, COPY_HALF_THEN_REFUSED };
const CopyMode kCopyModes[] = {COPY_HOST, COPY_REFUSED, COPY_SHORT, COPY_HALF_THEN_REFUSED};
const char* const kCopyModeNames[] = {"host copy", "copy refused", "short copies", "half a copy, then refused"};

struct CopyLayer {
  CopyMode mode = COPY_HOST;
  int calls = 0;
  int64_t copied = 0;     // bytes the copies moved
  int noRoomAt = 0;       // the call (counted from 1) that finds no room; 0 for none
  int64_t noRoomPosition = -1;     // where in the output that call would have written
  bool noRoomToReserve = false;    // the room for the whole result cannot be set aside
  int64_t reserved = -1;           // the length whose room was asked for
  int64_t lengthWhenReserved = -1;  // the output's length then
  ReserveNeed need = RESERVE_REQUIRED;  // what the room was asked for
};
CopyLayer g_layer;
FileSystem g_table;

// A copy made by the test itself, with reads and writes, so that it works on
// any file; both positions are left as they were.
int64_t MoveBytes(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  int64_t fromWas = FileTell(from), toWas = FileTell(to);
  std::string bytes((size_t)n, '\0');
  int64_t got = FileSeek(from, fromPosition) ? FileRead(from, bytes.data(), (uint32_t)n) : -1;
  bool put = got > 0 && WriteItemAt(to, toPosition, bytes.data(), (uint32_t)got);
  FileSeek(from, fromWas);
  FileSeek(to, toWas);
  return put ? got : kCopyRefused;
}

int64_t TestCopy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  int call = ++g_layer.calls;
  if (call == g_layer.noRoomAt) {
    g_layer.noRoomPosition = toPosition;
    errno = ENOSPC;
    return kCopyNoRoom;
  }
  int64_t result = kCopyRefused;
  switch (g_layer.mode) {
    case COPY_HOST:
      result = HostFileSystem()->Copy(from, fromPosition, to, toPosition, n);
      break;
    case COPY_REFUSED:
      break;
    case COPY_SHORT:
      result = MoveBytes(from, fromPosition, to, toPosition, n < 777 ? n : 777);
      break;
    case COPY_HALF_THEN_REFUSED:
      if (call % 2 == 1) result = MoveBytes(from, fromPosition, to, toPosition, (n + 1) / 2);
      break;
  }
  if (result > 0) g_layer.copied += result;
  return result;
}

bool TestReserve(File* file, int64_t length, ReserveNeed need) {
  g_layer.reserved = length;
  g_layer.need = need;
  g_layer.lengthWhenReserved = FileLength(file);
  if (g_layer.noRoomToReserve) {
    errno = ENOSPC;
    return false;
  }
  return HostFileSystem()->Reserve(file, length, need);
}

// What a materialisation was made of.
struct Shape {
  int32_t realExtents = 0, zeroExtents = 0;
  int64_t realBytes = 0;
};

Shape ShapeOf(File* virtualFile) {
  Shape shape;
  for (int32_t i = 0; i < VirtualExtentCount(virtualFile); ++i) {
    VirtualExtentView e = VirtualExtentAt(virtualFile, i);
    if (e.kind == EXTENT_REAL) {
      shape.realExtents += 1;
      shape.realBytes += e.length;
    }
    if (e.kind == EXTENT_ZERO) shape.zeroExtents += 1;
  }
  return shape;
}

// The run state, a scratch folder, and the file layer above in force.
class MaterialiseTest : public RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    saved_ = g_fileSystem;
    g_table = *HostFileSystem();
    g_table.Copy = TestCopy;
    g_table.Reserve = TestReserve;
    g_fileSystem = &g_table;
    g_layer = CopyLayer();
  }
  void TearDown() override {
    g_fileSystem = saved_;
    RunStateTest::TearDown();
  }

  std::string Path(const char* name) { return dir_ / name; }
  File* Open(const char* name, OpenMode mode) {
    File* f = FileOpen(Path(name).c_str(), mode);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  static std::string PatchBytes(const std::string& delta) { return RandomBytes(kBlock, 7) + delta; }
  static PatchEntry EntryFor(const std::string& delta) {
    return ArchivePatchEntry("orvex.dat", kBlock, (uint32_t)delta.size(), 0);
  }

  // The delta applied by the in-place patcher to a real copy of `installed`.
  std::string InPlace(const std::string& installed, const std::string& delta) {
    WriteFile(Path("inplace.dat"), installed);
    WriteFile(Path("inplace.patch"), PatchBytes(delta));
    File* archive = Open("inplace.dat", OPEN_UPDATE);
    File* patch = Open("inplace.patch", OPEN_READ);
    EXPECT_EQ(Trapped([&] { ApplyArchiveDelta(archive, patch, EntryFor(delta), run_.copyBuffer); }), "");
    FileClose(archive);
    FileClose(patch);
    return ReadFile(Path("inplace.dat"));
  }

  // The delta applied to a virtual copy over real files `installed` and the
  // patch, then written out to a file of its own: its bytes in *written.
  MaterialiseResult Materialised(const std::string& installed, const std::string& delta, std::string* written,
                                 Shape* shape = nullptr) {
    WriteFile(Path("orvex.dat"), installed);
    WriteFile(Path("orvex.patch"), PatchBytes(delta));
    File* archive = Open("orvex.dat", OPEN_READ);
    File* patch = Open("orvex.patch", OPEN_READ);
    VirtualSession session;
    VirtualSessionInit(&session);
    File* virtualArchive = OpenVirtualFile(&session, archive, FileLength(archive));
    File* virtualPatch = OpenVirtualFile(&session, patch, FileLength(patch));
    EXPECT_EQ(Trapped([&] { ApplyArchiveDelta(virtualArchive, virtualPatch, EntryFor(delta), run_.copyBuffer); }), "");
    if (shape != nullptr) *shape = ShapeOf(virtualArchive);
    File* output = Open("orvex.out", OPEN_CREATE);
    MaterialiseResult result = MaterialiseVirtualFile(virtualArchive, output, patch, run_.copyBuffer);
    FileClose(output);
    FileClose(virtualArchive);
    FileClose(virtualPatch);
    VirtualSessionRelease(&session);
    FileClose(archive);
    FileClose(patch);
    *written = ReadFile(Path("orvex.out"));
    EXPECT_TRUE(ReadFile(Path("orvex.dat")) == installed) << "the installed archive was written";
    return result;
  }

  TempDir dir_;
  const FileSystem* saved_ = nullptr;
};

TEST_F(MaterialiseTest, EveryScenarioGivesTheInPlaceBytesHoweverTheCopyAnswers) {
  for (const ArchiveScenario& s : ArchiveScenarios()) {
    SCOPED_TRACE(s.what);
    const std::string expected = InPlace(s.installed, s.delta);
    for (CopyMode mode : kCopyModes) {
      SCOPED_TRACE(kCopyModeNames[mode]);
      g_layer = CopyLayer();
      g_layer.mode = mode;
      std::string written;
      Shape shape;
      ASSERT_EQ(Materialised(s.installed, s.delta, &written, &shape), MATERIALISED);
      ASSERT_EQ(written.size(), expected.size());
      EXPECT_TRUE(written == expected);
      // Every real extent is offered to the system's copy; one that copies
      // a part at a time is asked again until all is copied.
      EXPECT_GE(g_layer.calls, shape.realExtents);
      if (mode == COPY_SHORT) {
        EXPECT_EQ(g_layer.copied, shape.realBytes);
      }
      if (mode == COPY_HOST) {
        EXPECT_TRUE(g_layer.copied == shape.realBytes || g_layer.copied == 0) << g_layer.copied;
      }
    }
  }
}

// Random archives of 1 to 12 resources (some of them empty, some longer
// than a piece, now and then a bitmap collection) and random deltas that
// grow, shrink, empty and add resources and merge collections.
TEST_F(MaterialiseTest, RandomGrowingAndShrinkingDeltasGiveTheInPlaceBytes) {
  std::mt19937 rng(2024);
  auto size = [&]() -> size_t {
    switch (rng() % 5) {
      case 0: return 0;
      case 1: return 1 + rng() % 100;
      case 2: return 100 + rng() % 5000;
      default: return 60000 + rng() % 90000;
    }
  };
  auto blobs = [&](uint32_t seed) {
    std::vector<std::string> out(1 + rng() % 3);
    for (auto& b : out) b = RandomBytes(10 + rng() % 3000, seed++);
    return out;
  };
  int staleTails = 0, grown = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    uint32_t seed = 1000 * (uint32_t)round;
    std::vector<Resource> installed, delta;
    const int n = 1 + (int)(rng() % 12);
    const int collectionAt = rng() % 3 == 0 ? (int)(rng() % n) : -1;
    for (int i = 0; i < n; ++i) {
      if (i == collectionAt) installed.push_back(Bitmaps(i % 2 ? "WallBitmaps" : "ObjectBitmaps", blobs(seed += 10)));
      else installed.push_back(Plain(std::string("R") + std::to_string(i), RandomBytes(size(), ++seed)));
    }
    const int changes = (int)(rng() % (n + 3));
    for (int k = 0; k < changes; ++k) {
      int target = (int)(rng() % (n + 2));
      if (target >= n) {
        delta.push_back(Plain(std::string("N") + std::to_string(k), RandomBytes(size(), ++seed)));
      } else if (installed[target].collection) {
        delta.push_back(Bitmaps(installed[target].name, blobs(seed += 10), "", "d"));
      } else {
        std::string name = "r";
        name += std::to_string(target);
        delta.push_back(Plain(name, RandomBytes(size(), ++seed)));
      }
    }
    const std::string before = BuildArchive(installed), deltaBlock = BuildArchive(delta, kArchiveStamp);
    const std::string expected = InPlace(before, deltaBlock);
    ArchiveView view = ParseArchive(expected);
    if ((int64_t)expected.size() > (int64_t)view.header.dirOffset + (int64_t)view.header.count * kResourceEntrySize)
      ++staleTails;
    if (expected.size() > before.size()) ++grown;
    for (CopyMode mode : {COPY_HOST, COPY_REFUSED}) {
      SCOPED_TRACE(kCopyModeNames[mode]);
      g_layer = CopyLayer();
      g_layer.mode = mode;
      std::string written;
      ASSERT_EQ(Materialised(before, deltaBlock, &written), MATERIALISED);
      ASSERT_EQ(written.size(), expected.size());
      ASSERT_TRUE(written == expected);
    }
  }
  // The rounds cover both ways the archive's length can go.
  EXPECT_GT(staleTails, 5);
  EXPECT_GT(grown, 5);
}

// Random writes of records (some past the end, leaving runs of zeros) and
// random splices from a second real file through the copy buffer, on a
// virtual file and on an in-memory one; written out every 40 steps, with
// the copy answering each way in turn.
TEST_F(MaterialiseTest, RandomEditsWithGapsGiveTheBytesOfARealFile) {
  const std::string original = RandomBytes(400000, 50), sourceBytes = RandomBytes(300000, 51);
  WriteFile(Path("base"), original);
  WriteFile(Path("source"), sourceBytes);
  File* base = Open("base", OPEN_READ);
  File* source = Open("source", OPEN_READ);
  MemoryFile reference(original), referenceSource(sourceBytes);
  VirtualSession session;
  VirtualSessionInit(&session);
  File* virtualFile = OpenVirtualFile(&session, base, (int64_t)original.size());
  File* virtualSource = OpenVirtualFile(&session, source, (int64_t)sourceBytes.size());
  std::mt19937 rng(52);
  auto pick = [&](int64_t n) { return n <= 0 ? 0 : (int64_t)(rng() % (uint64_t)n); };
  int zeroRuns = 0, written = 0;
  for (int step = 1; step <= 320; ++step) {
    int64_t length = (int64_t)reference.bytes().size();
    if (rng() % 3 == 0) {
      std::string record = RandomBytes(1 + pick(64), (uint32_t)step);
      int64_t at = rng() % 4 == 0 ? length + 1 + pick(3000) : pick(length);
      ASSERT_TRUE(WriteItemAt(reference.file(), at, record.data(), (uint32_t)record.size()));
      ASSERT_TRUE(WriteItemAt(virtualFile, at, record.data(), (uint32_t)record.size()));
    } else {
      int64_t end = pick(length) + 1, start = pick(end), oldSize = pick(end - start);
      int64_t newSize = pick(150000), from = pick(300000 - newSize);
      SpliceRegion(reference.file(), referenceSource.file(), (int32_t)start, (int32_t)from, (int32_t)oldSize,
                   (int32_t)newSize, (int32_t)end, run_.copyBuffer);
      SpliceRegion(virtualFile, virtualSource, (int32_t)start, (int32_t)from, (int32_t)oldSize, (int32_t)newSize,
                   (int32_t)end, run_.copyBuffer);
    }
    if (step % 40 != 0) continue;
    SCOPED_TRACE(step);
    CopyMode mode = kCopyModes[(step / 40) % 4];
    SCOPED_TRACE(kCopyModeNames[mode]);
    g_layer = CopyLayer();
    g_layer.mode = mode;
    zeroRuns += ShapeOf(virtualFile).zeroExtents;
    File* output = Open("out", OPEN_CREATE);
    ASSERT_EQ(MaterialiseVirtualFile(virtualFile, output, source, run_.copyBuffer), MATERIALISED);
    FileClose(output);
    std::string bytes = ReadFile(Path("out"));
    ASSERT_EQ(bytes.size(), reference.bytes().size());
    ASSERT_TRUE(bytes == reference.bytes());
    ++written;
  }
  FileClose(virtualFile);
  FileClose(virtualSource);
  VirtualSessionRelease(&session);
  FileClose(base);
  FileClose(source);
  EXPECT_EQ(written, 8);
  EXPECT_GT(zeroRuns, 0);  // the gaps were there to be written
}

// A record longer than the copy buffer, written whole into a virtual file,
// is one data extent: it goes out in pieces, each from its own place in the
// record. The bytes are not periodic, so no piece could stand for another.
TEST_F(MaterialiseTest, ARecordLongerThanAPieceIsWrittenPieceByPiece) {
  const std::string base = RandomBytes(30000, 60), record = RandomBytes(100000, 61);
  ASSERT_NE(record.compare(0, kCopyBufferSize, record, kCopyBufferSize, kCopyBufferSize), 0);
  WriteFile(Path("base"), base);
  File* real = Open("base", OPEN_READ);
  VirtualSession session;
  VirtualSessionInit(&session);
  File* virtualFile = OpenVirtualFile(&session, real, (int64_t)base.size());
  // Over the end of the real bytes and past them, and once more wholly
  // beyond the end (a run of zeros in between).
  ASSERT_TRUE(WriteItemAt(virtualFile, 20000, record.data(), (uint32_t)record.size()));
  ASSERT_TRUE(WriteItemAt(virtualFile, 150000, record.data(), (uint32_t)record.size()));
  std::string expected = base.substr(0, 20000) + record;
  expected.resize(150000, '\0');
  expected += record;
  int64_t longest = 0;
  for (int32_t i = 0; i < VirtualExtentCount(virtualFile); ++i) {
    VirtualExtentView e = VirtualExtentAt(virtualFile, i);
    if (e.kind == EXTENT_DATA && e.length > longest) longest = e.length;
  }
  EXPECT_GT(longest, (int64_t)kCopyBufferSize) << "the record is one extent";
  File* output = Open("out", OPEN_CREATE);
  EXPECT_EQ(MaterialiseVirtualFile(virtualFile, output, real, run_.copyBuffer), MATERIALISED);
  FileClose(output);
  FileClose(virtualFile);
  VirtualSessionRelease(&session);
  FileClose(real);
  std::string written = ReadFile(Path("out"));
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

// Every failure stops the materialisation and names what failed, so that
// the update pass gives that step's report. The files here are in memory:
// the system cannot copy them, so every real byte is read and written.
TEST_F(MaterialiseTest, FailuresNameTheFileThatFailed) {
  const ArchiveScenario s = ArchiveScenarios()[2];  // merges and long moves: many extents of both files
  const std::string patchBytes = PatchBytes(s.delta);

  struct Files {
    Files(const std::string& installed, const std::string& patchFile) : archive(installed), patch(patchFile) {}
    MemoryFile archive, patch, output;
    VirtualSession session = {};
    File* virtualArchive = nullptr;
    File* virtualPatch = nullptr;
  };
  // The delta applied to a virtual copy; the failure is arranged after it.
  auto prepare = [&](Files& f) {
    VirtualSessionInit(&f.session);
    f.virtualArchive = OpenVirtualFile(&f.session, f.archive.file(), (int64_t)f.archive.bytes().size());
    f.virtualPatch = OpenVirtualFile(&f.session, f.patch.file(), (int64_t)f.patch.bytes().size());
    ASSERT_EQ(Trapped([&] { ApplyArchiveDelta(f.virtualArchive, f.virtualPatch, EntryFor(s.delta), run_.copyBuffer); }), "");
  };
  auto release = [](Files& f) {
    FileClose(f.virtualArchive);
    FileClose(f.virtualPatch);
    VirtualSessionRelease(&f.session);
  };

  int archiveReads = 0, patchReads = 0, writes = 0;
  std::string whole;
  {
    Files f(s.installed, patchBytes);
    prepare(f);
    int archiveBefore = f.archive.reads(), patchBefore = f.patch.reads();
    ASSERT_EQ(MaterialiseVirtualFile(f.virtualArchive, f.output.file(), f.patch.file(), run_.copyBuffer), MATERIALISED);
    archiveReads = f.archive.reads() - archiveBefore;
    patchReads = f.patch.reads() - patchBefore;
    writes = f.output.writes();
    whole = f.output.bytes();
    release(f);
  }
  // The room for all of the result is asked for before anything is written,
  // only where that is cheap: the output is a new file that a failure
  // removes, so a full drive loses nothing when a write meets it instead.
  EXPECT_EQ(g_layer.reserved, (int64_t)whole.size());
  EXPECT_EQ(g_layer.lengthWhenReserved, 0);
  EXPECT_EQ(g_layer.need, RESERVE_IF_CHEAP);
  ASSERT_GT(archiveReads, 1);
  ASSERT_GT(patchReads, 1);

  struct Case {
    const char* what;
    std::function<void(Files&)> arrange;
    MaterialiseResult result;
    const char* report;
  } cases[] = {
      {"no room for the whole result", [](Files&) { g_layer.noRoomToReserve = true; }, MATERIALISE_WRITE_FAILED,
       "Error appending target file."},
      {"the first write", [](Files& f) { f.output.FailWriteAt(1); }, MATERIALISE_WRITE_FAILED,
       "Error appending target file."},
      {"the last write", [&](Files& f) { f.output.FailWriteAt(writes); }, MATERIALISE_WRITE_FAILED,
       "Error appending target file."},
      {"a full drive", [&](Files& f) { f.output.CapLength((int64_t)whole.size() / 2); }, MATERIALISE_WRITE_FAILED,
       "Error appending target file."},
      {"no room for the first copy", [](Files&) { g_layer.noRoomAt = 1; }, MATERIALISE_WRITE_FAILED,
       "Error appending target file."},
      {"no room for the third copy", [](Files&) { g_layer.noRoomAt = 3; }, MATERIALISE_WRITE_FAILED,
       "Error appending target file."},
      {"the archive's first read", [](Files& f) { f.archive.FailReadAt(1); }, MATERIALISE_TARGET_READ_FAILED,
       "Error reading target file."},
      {"the archive's last read", [&](Files& f) { f.archive.FailReadAt(archiveReads); },
       MATERIALISE_TARGET_READ_FAILED, "Error reading target file."},
      {"the archive cut short", [](Files& f) { f.archive.bytes().resize(f.archive.bytes().size() / 2); },
       MATERIALISE_TARGET_READ_FAILED, "Error reading target file."},
      {"the patch's first read", [](Files& f) { f.patch.FailReadAt(1); }, MATERIALISE_PATCH_READ_FAILED,
       "Error reading patch source."},
      {"the patch's last read", [&](Files& f) { f.patch.FailReadAt(patchReads); }, MATERIALISE_PATCH_READ_FAILED,
       "Error reading patch source."},
      {"the patch cut short", [](Files& f) { f.patch.bytes().resize(kBlock + 1000); }, MATERIALISE_PATCH_READ_FAILED,
       "Error reading patch source."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_layer = CopyLayer();
    Files f(s.installed, patchBytes);
    prepare(f);
    c.arrange(f);
    EXPECT_EQ(MaterialiseVirtualFile(f.virtualArchive, f.output.file(), f.patch.file(), run_.copyBuffer), c.result);
    EXPECT_EQ(Trapped([&] { ReportMaterialiseFailure(c.result); }), c.report);
    // What was written is the content's beginning; a copy without room is
    // the end of it, not handed to writes that might still find some.
    EXPECT_EQ(whole.compare(0, f.output.bytes().size(), f.output.bytes()), 0);
    if (g_layer.noRoomAt != 0) {
      EXPECT_EQ((int64_t)f.output.bytes().size(), g_layer.noRoomPosition);
    }
    if (g_layer.noRoomToReserve) {
      EXPECT_TRUE(f.output.bytes().empty()) << "bytes were written without room for all of them";
    }
    release(f);
  }
}

}  // namespace
