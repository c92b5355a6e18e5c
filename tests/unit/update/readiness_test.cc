// The readiness check of an archive entry and the virtual file it runs on.
// The check must accept what applies and refuse, with its reason, what does
// not, without writing anything, printing anything or turning the spinner;
// a real read that fails is reported as that read. The virtual file must
// give exactly the bytes that the same operations give on a real file,
// without copying the data it moves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <random>

#include "checksum/crc.h"
#include "driver/banner.h"
#include "driver/spinner.h"
#include "driver/run.h"
#include "platform/console.h"
#include "tests/support/archive_builder.h"
#include "tests/support/archive_scenarios.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/payload_builder.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/archive.h"
#include "update/archive_ready.h"
#include "update/splice.h"
#include "update/virtual_file.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

constexpr uint32_t kBlock = 1234;

std::vector<std::string> Blobs(size_t n, size_t length, uint32_t seed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(RandomBytes(length, seed + (uint32_t)i));
  return out;
}

std::string Delta(const std::vector<Resource>& resources) { return BuildArchive(resources, kArchiveStamp); }

class ArchiveRunTest : public RunStateTest {
 protected:
  std::string PatchBytes(const std::string& deltaBlock) { return RandomBytes(kBlock, 7) + deltaBlock; }
  PatchEntry EntryFor(const std::string& deltaBlock, uint32_t newCRC, uint32_t flags = PF_ARCHIVE) {
    return ArchivePatchEntry("orvex.dat", kBlock, (uint32_t)deltaBlock.size(), newCRC, flags);
  }
  // The delta applied to a real (in-memory) copy; the report or "".
  std::string ApplyToCopy(const std::string& installed, const std::string& deltaBlock, std::string* result) {
    MemoryFile archive(installed), patch(PatchBytes(deltaBlock));
    PatchEntry entry = EntryFor(deltaBlock, 0);
    std::string report = Trapped([&] { ApplyArchiveDelta(archive.file(), patch.file(), entry, run_.copyBuffer); });
    *result = archive.bytes();
    return report;
  }
};

class ReadinessTest : public ArchiveRunTest {};

TEST_F(ReadinessTest, AcceptsWhatAppliesAndChangesNothing) {
  for (const ArchiveScenario& s : ArchiveScenarios()) {
    SCOPED_TRACE(s.what);
    std::string result;
    ASSERT_EQ(ApplyToCopy(s.installed, s.delta, &result), "");
    for (uint32_t flags : {PF_ARCHIVE, PF_ARCHIVE | PF_NOCHECK}) {
      MemoryFile archive(s.installed), patch(PatchBytes(s.delta));
      // PF_NOCHECK: the payload cannot know the result, any newCRC passes.
      PatchEntry entry = EntryFor(s.delta, flags & PF_NOCHECK ? 0x12345678 : Checksum(result), flags);
      char reason[128] = "";
      bool ready = false;
      uint16_t spins = g_spinnerCounter;
      std::string printed =
          OutputOf([&] { ready = CheckArchiveReady(archive.file(), patch.file(), entry, run_.copyBuffer, reason, sizeof reason); });
      EXPECT_TRUE(ready) << reason;
      EXPECT_EQ(archive.writes(), 0);
      EXPECT_EQ(g_spinnerCounter, spins);
      EXPECT_EQ(printed, "");
    }
  }
}

struct Refusal {
  const char* what;
  std::string installed, delta;
  std::function<void(std::string& patchBytes)> alterAfterBuilding;
  const char* reason;
};

TEST_F(ReadinessTest, RefusesWithItsReasonAndChangesNothing) {
  std::vector<Resource> base = {Plain("A", RandomBytes(100, 30)), Plain("B", RandomBytes(50, 31)),
                                Bitmaps("WallBitmaps", Blobs(2, 457, 32))};
  std::string installed = BuildArchive(base);
  std::string delta = Delta({Plain("A", RandomBytes(120, 33)), Plain("C", RandomBytes(30, 34))});
  std::vector<Resource> many;
  for (int i = 0; i < 751; ++i) many.push_back(Plain(std::to_string(i), "r"));
  std::vector<Resource> full(many.begin(), many.end() - 1);
  std::string data(25, '\0');
  data += RandomBytes(300, 35);
  std::string overlapping = AssembleArchive(data, {Entry("A", 25, 100), Entry("Z", 200, 10), Entry("B", 120, 50)});
  std::string outside = AssembleArchive(data, {Entry("A", 25, 100), Entry("B", 300, 26)});
  std::string early = AssembleArchive(data, {Entry("A", 25, 100), Entry("Early", 20, 5)});
  std::string headerDirectory = BuildArchive({});
  headerDirectory[21] = 20;  // an empty directory at 20, inside the header
  std::string badTable = BuildArchive({Bitmaps("WallBitmaps", Blobs(2, 457, 36))});
  badTable[25 + 2] += 1;  // the table now ends one byte behind the resource
  std::string wrongShape = Delta({Bitmaps("WallBitmaps", Blobs(2, 10, 37))});
  wrongShape[25] = 1;
  const uint32_t deltaDir = ParseArchive(delta).header.dirOffset;
  std::string farDirectory = BuildArchive({});
  farDirectory.replace(21, 4, "\x00\x00\x00\x40", 4);  // an empty directory 1 GiB past the end

  const Refusal cases[] = {
      {"751 entries", BuildArchive(many), Delta({}), nullptr, "751 entries"},
      {"a directory past the end of the file", farDirectory, Delta({}), nullptr, "resource directory"},
      {"overlapping resources", overlapping, Delta({}), nullptr, "resources overlap: A, B"},
      {"a resource outside the data area", outside, Delta({}), nullptr, "B: outside the data area"},
      {"a resource inside the header", early, Delta({}), nullptr, "Early: outside the data area"},
      {"a directory inside the header", headerDirectory, Delta({Plain("New", "n")}), nullptr, "resource header"},
      {"a collection's table outside its resource", badTable, Delta({}), nullptr,
       "WallBitmaps: table outside its resource"},
      {"a delta name changed after building", installed, delta,
       [&](std::string& p) { p[kBlock + deltaDir + 46] = 'D'; }, "result checksum"},
      {"a delta aux changed after building", installed, delta,
       [&](std::string& p) { p[kBlock + deltaDir + 40] = 1; }, "result checksum"},
      {"a 751st resource after the additions", BuildArchive(full), Delta({Plain("New", "n")}), nullptr,
       "Too many resources."},
      {"the dry run fails", BuildArchive({Bitmaps("WallBitmaps", Blobs(1, 10, 38))}), wrongShape, nullptr,
       "Error in source file."},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    std::string result;
    ApplyToCopy(c.installed, c.delta, &result);
    std::string patchBytes = PatchBytes(c.delta);
    if (c.alterAfterBuilding) c.alterAfterBuilding(patchBytes);
    MemoryFile archive(c.installed), patch(patchBytes);
    PatchEntry entry = EntryFor(c.delta, Checksum(result));
    char reason[128] = "";
    bool ready = false;
    uint16_t spins = g_spinnerCounter;
    std::string printed =
        OutputOf([&] { ready = CheckArchiveReady(archive.file(), patch.file(), entry, run_.copyBuffer, reason, sizeof reason); });
    EXPECT_FALSE(ready);
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(archive.writes(), 0);
    EXPECT_EQ(g_spinnerCounter, spins);
    EXPECT_EQ(printed, "");
  }
}

// A read of a real file that fails inside the dry run, or while its result
// is checksummed, is that read's own failure, not a reason.
TEST_F(ReadinessTest, FailedRealReadsAreReportedAsSuch) {
  ArchiveScenario s = ArchiveScenarios()[2];  // merges and long moves
  std::string result;
  ASSERT_EQ(ApplyToCopy(s.installed, s.delta, &result), "");
  PatchEntry entry = EntryFor(s.delta, Checksum(result));
  int archiveReads, patchReads, dryRunHeader = 0;
  {
    MemoryFile archive(s.installed), patch(PatchBytes(s.delta));
    char reason[128];
    bool ready = false;
    ASSERT_TRUE(
        Completes([&] { ready = CheckArchiveReady(archive.file(), patch.file(), entry, run_.copyBuffer, reason, sizeof reason); }));
    ASSERT_TRUE(ready) << reason;
    archiveReads = archive.reads();
    patchReads = patch.reads();
    // The header is read twice: by the check's own tests, then by the dry run.
    int reads = 0, headers = 0;
    for (const MemoryFile::Transfer& t : archive.log()) {
      if (t.write) continue;
      ++reads;
      if (t.position == 0 && t.length == kResourceHeaderSize && ++headers == 2) dryRunHeader = reads;
    }
    ASSERT_NE(dryRunHeader, 0);
  }
  struct Case {
    const char* what;
    bool archive;
    int read;
    const char* message;
  } cases[] = {
      {"the archive's header in the dry run", true, dryRunHeader, "Error reading target file."},
      {"the archive's last read, in the result's checksum", true, archiveReads, "Error reading target file."},
      {"the delta header", false, 1, "Error reading patch source."},
      {"the patch file's last read, in the result's checksum", false, patchReads, "Error reading patch source."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile archive(s.installed), patch(PatchBytes(s.delta));
    (c.archive ? archive : patch).FailReadAt(c.read);
    char reason[128];
    EXPECT_EQ(Trapped([&] { CheckArchiveReady(archive.file(), patch.file(), entry, run_.copyBuffer, reason, sizeof reason); }),
              c.message);
    EXPECT_EQ(archive.writes(), 0);
  }
}

uint32_t U32At(const std::string& bytes, size_t at) {
  return (uint32_t)(uint8_t)bytes[at] | (uint32_t)(uint8_t)bytes[at + 1] << 8 | (uint32_t)(uint8_t)bytes[at + 2] << 16 |
         (uint32_t)(uint8_t)bytes[at + 3] << 24;
}

// An archive whose checksum the verification proved lends the checksums its
// directory gives for the resources the delta leaves alone: the dry run does
// not read them (a byte changed since the verification is left to the
// post-check's read of the written result). Where the stored checksums are
// wrong (a release that broke the format's rule)
// the result does not prove and the dry run is made again from the bytes;
// nor are they taken for an archive whose checksum is not checked. Host
// files, which the checksums' workers read.
TEST_F(ReadinessTest, AVerifiedArchiveLendsItsDirectorysChecksumsUnlessTheyDoNotProve) {
  TempDir dir;
  for (const ArchiveScenario& s : ArchiveScenarios()) {
    const uint32_t count = U32At(s.installed, 17), dirOffset = U32At(s.installed, 21);
    std::string wrong = s.installed;  // every stored checksum off by one bit
    for (uint32_t i = 0; i < count; ++i) wrong[dirOffset + i * kResourceEntrySize + 42] ^= 1;
    const struct {
      const char* what;
      const std::string& installed;
      uint32_t flags;
    } cases[] = {
        {"as released", s.installed, PF_ARCHIVE},
        {"its stored checksums wrong", wrong, PF_ARCHIVE},
        {"unchecked, its stored checksums wrong", wrong, PF_ARCHIVE | PF_NOCHECK},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s.what) + ", " + c.what);
      std::string expected;
      ASSERT_EQ(ApplyToCopy(c.installed, s.delta, &expected), "");
      WriteFile(dir / "archive", c.installed);
      WriteFile(dir / "patch", PatchBytes(s.delta));
      File* archive = HostFileSystem()->Open((dir / "archive").c_str(), OPEN_READ);
      File* patch = HostFileSystem()->Open((dir / "patch").c_str(), OPEN_READ);
      ASSERT_NE(archive, nullptr);
      ASSERT_NE(patch, nullptr);
      PatchEntry entry = EntryFor(s.delta, Checksum(expected), c.flags);
      char reason[128] = "";
      ArchiveDryRun dryRun = {};
      bool ready = false;
      OutputOf([&] { ready = CheckArchiveReady(archive, patch, entry, run_.copyBuffer, reason, sizeof reason, &dryRun); });
      ASSERT_TRUE(ready) << reason;
      std::string kept((size_t)dryRun.length, '\0');
      ASSERT_TRUE(FileSeek(dryRun.virtualArchive, 0));
      ASSERT_EQ(FileRead(dryRun.virtualArchive, kept.data(), (uint32_t)kept.size()), (int64_t)kept.size());
      EXPECT_TRUE(kept == expected);
      ReleaseArchiveDryRun(&dryRun);
      FileClose(archive);
      FileClose(patch);
    }
  }
}

// A missing archive cannot be patched: the readiness check refuses it
// before the update pass, also when the entry is PF_NOCHECK, whose missing
// target the verification pass accepts. The whole file ahead of it is not
// touched.
TEST(ReadinessRunTest, MissingUncheckedArchiveIsRefusedBeforeAnythingChanges) {
  TempDir dir;
  std::string game = dir / "game";
  ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
  const std::string oldFile = RandomBytes(700, 40), newFile = RandomBytes(900, 41);
  WriteFile(game + "/file_id.diz", oldFile);
  WriteFile(game + "/ORDER_DE.DOC", "order form");
  std::vector<TestEntry> entries = {
      {"file_id.diz", Checksum(oldFile), Checksum(newFile), PF_NOCHECK, newFile},
      {"orvex.dat", 0, 0x12345678, PF_ARCHIVE | PF_NOCHECK, Delta({Plain("A", RandomBytes(100, 42))})},
  };
  std::string patch = dir / "orvex110";
  WriteFile(patch, BuildPatch(ReadFile(ORVEXUPD_PATH), entries));
  chmod(patch.c_str(), 0755);
  const auto before = ReadFolder(game);
  ProcessResult r = RunProgram({patch}, "y", game);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(ExpectedStream("   - Verifying orvex.dat -> OK!\n")), std::string::npos) << r.out;
  std::string tail = ExpectedStream("\n\n>>> Cannot open orvex.dat for writing! <<<\n" + kBefore);
  EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
      << r.out;
  EXPECT_EQ(r.out.find("Upgrading"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFolder(game), before);
}

class VirtualFileTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    VirtualSessionInit(&session_);
  }
  void TearDown() override {
    for (File* f : open_) FileClose(f);
    VirtualSessionRelease(&session_);
    ArchiveRunTest::TearDown();
  }
  File* Open(MemoryFile& real) {
    File* f = OpenVirtualFile(&session_, real.file(), (int64_t)real.bytes().size());
    open_.push_back(f);
    return f;
  }
  // The whole virtual file, read into a buffer of its own (real bytes).
  std::string Contents(File* f) {
    std::string out((size_t)FileLength(f), '\0');
    EXPECT_TRUE(FileSeek(f, 0));
    EXPECT_EQ(FileRead(f, out.data(), (uint32_t)out.size()), (int64_t)out.size());
    return out;
  }

  VirtualSession session_;
  std::vector<File*> open_;
};

TEST_F(VirtualFileTest, DeltaGivesTheBytesOfARealCopy) {
  for (const ArchiveScenario& s : ArchiveScenarios()) {
    SCOPED_TRACE(s.what);
    std::string result;
    ASSERT_EQ(ApplyToCopy(s.installed, s.delta, &result), "");
    MemoryFile archive(s.installed), patch(PatchBytes(s.delta));
    File* virtualArchive = Open(archive);
    File* virtualPatch = Open(patch);
    PatchEntry entry = EntryFor(s.delta, 0);
    ASSERT_EQ(Trapped([&] { ApplyArchiveDelta(virtualArchive, virtualPatch, entry, run_.copyBuffer); }), "");
    EXPECT_EQ(archive.writes(), 0);
    EXPECT_TRUE(Contents(virtualArchive) == result);
    uint32_t checksum = 0;
    EXPECT_TRUE(VirtualFileCRC(virtualArchive, run_.copyBuffer, &checksum));
    EXPECT_EQ(checksum, Checksum(result));
  }
}

// Random writes of records and random splices through the copy buffer, on
// a real copy and on a virtual one: the same bytes after every step.
TEST_F(VirtualFileTest, RandomEditsMatchARealFile) {
  std::string original = RandomBytes(400000, 50), sourceBytes = RandomBytes(300000, 51);
  MemoryFile real(original), base(original), source(sourceBytes);
  File* virtualFile = Open(base);
  File* virtualSource = Open(source);
  std::mt19937 rng(52);
  auto pick = [&](int64_t n) { return n <= 0 ? 0 : (int64_t)(rng() % (uint64_t)n); };
  for (int step = 0; step < 300; ++step) {
    int64_t length = (int64_t)real.bytes().size();
    if (rng() % 3 == 0) {
      std::string record = RandomBytes(1 + pick(64), (uint32_t)step);
      int64_t at = pick(length + 100);
      ASSERT_TRUE(WriteItemAt(real.file(), at, record.data(), (uint32_t)record.size()));
      ASSERT_TRUE(WriteItemAt(virtualFile, at, record.data(), (uint32_t)record.size()));
    } else {
      int64_t end = pick(length) + 1, start = pick(end), oldSize = pick(end - start);
      int64_t newSize = pick(150000), from = pick(300000 - newSize);
      ASSERT_TRUE(Completes([&] {
        SpliceRegion(real.file(), source.file(), (int32_t)start, (int32_t)from, (int32_t)oldSize, (int32_t)newSize,
                     (int32_t)end, run_.copyBuffer);
        SpliceRegion(virtualFile, virtualSource, (int32_t)start, (int32_t)from, (int32_t)oldSize, (int32_t)newSize,
                     (int32_t)end, run_.copyBuffer);
      })) << step;
    }
    ASSERT_EQ(FileLength(virtualFile), (int64_t)real.bytes().size()) << step;
    if (step % 25 == 0) {
      ASSERT_TRUE(Contents(virtualFile) == real.bytes()) << step;
    }
  }
  EXPECT_TRUE(Contents(virtualFile) == real.bytes());
  EXPECT_TRUE(base.bytes() == original);
}

// Forty resizes in front of a collection of 3000 bitmaps move 6 MB and
// rewrite its 120,000-byte table forty times; the virtual copy keeps only
// records and a bounded list of extents.
TEST_F(VirtualFileTest, MovesCostNoMemoryForTheirBytes) {
  std::vector<Resource> resources, changes;
  for (int i = 0; i < 40; ++i) {
    std::string name = std::to_string(i);
    resources.push_back(Plain(name, RandomBytes(150000, 60 + i)));
    changes.push_back(Plain(name, RandomBytes(150000 + 1000 * (i % 3) - 1000, 200 + i)));
  }
  resources.push_back(Bitmaps("ObjectBitmaps", std::vector<std::string>(3000, "bitmap")));
  std::string installed = BuildArchive(resources), delta = Delta(changes), result;
  ASSERT_EQ(ApplyToCopy(installed, delta, &result), "");
  MemoryFile archive(installed), patch(PatchBytes(delta));
  File* virtualArchive = Open(archive);
  File* virtualPatch = Open(patch);
  PatchEntry entry = EntryFor(delta, 0);
  ASSERT_EQ(Trapped([&] { ApplyArchiveDelta(virtualArchive, virtualPatch, entry, run_.copyBuffer); }), "");
  EXPECT_TRUE(Contents(virtualArchive) == result);
  EXPECT_LT(session_.arenaUsed, 2 << 20);
  EXPECT_LT(VirtualExtentCount(virtualArchive), 200);
}

TEST_F(VirtualFileTest, GapsReadAsZerosAndFailedReadsNameTheirFile) {
  MemoryFile real("0123456789");
  File* f = Open(real);
  ASSERT_TRUE(WriteItemAt(f, 15, "xy", 2));
  EXPECT_EQ(Contents(f), std::string("0123456789") + std::string(5, '\0') + "xy");
  char byte;
  ASSERT_TRUE(FileSeek(f, 17));
  EXPECT_EQ(FileRead(f, &byte, 1), 0);  // the end of the file

  real.FailReadAt(1);
  char two[2];
  EXPECT_EQ(FileSeek(f, 3) ? FileRead(f, two, 2) : -2, -1);
  EXPECT_EQ(session_.failedRead, real.file());
}

// A writer that fills the run's copy buffer with bytes of its own (a
// decoder's output) and writes them has them recorded as those bytes, also
// right after a read through that buffer or a move said with it; a read
// into it delivers the real bytes. (When the buffer's address stood for a
// move, such a write recorded the bytes of the read before it.)
TEST_F(VirtualFileTest, BytesWrittenFromTheCopyBufferAreData) {
  const std::string original = RandomBytes(100000, 70), decoded = RandomBytes(5000, 71);
  MemoryFile real(original);
  File* f = Open(real);
  uint8_t* buffer = run_.copyBuffer;
  std::string expected = original;
  ASSERT_TRUE(ReadItemAt(f, 1000, buffer, 5000));
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffer), 5000) == original.substr(1000, 5000));
  memcpy(buffer, decoded.data(), decoded.size());
  ASSERT_TRUE(WriteItemAt(f, 50000, buffer, 5000));
  expected.replace(50000, 5000, decoded);
  EXPECT_TRUE(Contents(f) == expected);

  ASSERT_EQ(CopyItemAt(f, 20000, f, 30000, 5000, buffer), COPY_DONE);
  expected.replace(30000, 5000, expected.substr(20000, 5000));
  memcpy(buffer, decoded.data(), decoded.size());
  ASSERT_TRUE(WriteItemAt(f, 70000, buffer, 5000));
  expected.replace(70000, 5000, decoded);
  EXPECT_TRUE(Contents(f) == expected);
}

// A copy or move said to the file table between files of one session gives
// the bytes the copy through the buffer gives a real file, reads no real
// byte and copies only written bytes in the arena; one from another file
// goes through the buffer. Each fails, and leaves the positions, as the
// copy of a real file does.
TEST_F(VirtualFileTest, CopiesSaidToTheTableAreRecordedAsExtents) {
  enum Source { kSelf, kPatch, kForeign };
  struct Case {
    const char* what;
    Source source;
    int64_t from, to;
    uint32_t n;
    CopyResult result;
    int64_t arenaGrowth;  // bytes the copy adds to the arena
  } cases[] = {
      {"a move down over itself", kSelf, 30000, 29000, 64000, COPY_DONE, 1000},
      {"a move up over itself", kSelf, 29000, 30000, 64000, COPY_DONE, 1000},
      {"a move of real bytes only", kSelf, 0, 80000, 20000, COPY_DONE, 0},
      {"a move past the end, lengthening", kSelf, 100, 99000, 5000, COPY_DONE, 0},
      {"a move behind a gap", kSelf, 100, 103000, 5000, COPY_DONE, 0},
      {"from the patch", kPatch, 100, 40000, 64000, COPY_DONE, 0},
      {"from a file of no session", kForeign, 100, 40000, 3000, COPY_DONE, 3000},
      {"from past the source's end", kPatch, 69000, 0, 2000, COPY_READ_FAILED, 0},
      {"from a refused position", kSelf, -5, 0, 10, COPY_READ_FAILED, 0},
      {"to a refused position", kPatch, 0, -5, 10, COPY_WRITE_FAILED, 0},
  };
  const std::string original = RandomBytes(100000, 72), patchBytes = RandomBytes(70000, 73), record(1000, 'r');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile base(original), patch(patchBytes), foreign(patchBytes);
    MemoryFile reference(original), referencePatch(patchBytes);
    File* f = Open(base);
    File* virtualPatch = Open(patch);
    ASSERT_TRUE(WriteItemAt(f, 60000, record.data(), (uint32_t)record.size()));
    ASSERT_TRUE(WriteItemAt(reference.file(), 60000, record.data(), (uint32_t)record.size()));
    File* from = c.source == kSelf ? f : c.source == kPatch ? virtualPatch : foreign.file();
    File* referenceFrom = c.source == kSelf ? reference.file() : referencePatch.file();
    base.ClearLog();
    patch.ClearLog();
    const int64_t arena = session_.arenaUsed;

    std::vector<uint8_t> buffer(c.n), referenceBuffer(c.n);
    EXPECT_EQ(CopyItemAt(from, c.from, f, c.to, c.n, buffer.data()), c.result);
    EXPECT_EQ(CopyItemAt(referenceFrom, c.from, reference.file(), c.to, c.n, referenceBuffer.data()), c.result);
    EXPECT_TRUE(base.log().empty());
    EXPECT_TRUE(patch.log().empty());
    EXPECT_EQ(session_.arenaUsed - arena, c.arenaGrowth);
    EXPECT_EQ(FileTell(f), FileTell(reference.file()));
    EXPECT_EQ(FileTell(from), FileTell(referenceFrom));
    EXPECT_TRUE(Contents(f) == reference.bytes());
  }
}

// The copy from where each file stands, as the splice copies a resource in:
// both positions move on with it.
TEST_F(VirtualFileTest, ACopyFromThePositionsMovesThemOn) {
  MemoryFile base(RandomBytes(100000, 74)), patch(RandomBytes(50000, 75));
  MemoryFile reference(base.bytes());
  File* f = Open(base);
  File* virtualPatch = Open(patch);
  ASSERT_TRUE(FileSeek(virtualPatch, 1000));
  ASSERT_TRUE(FileSeek(f, 7000));
  for (int piece = 0; piece < 3; ++piece) ASSERT_EQ(CopyItem(virtualPatch, f, 4000, run_.copyBuffer), COPY_DONE);
  EXPECT_EQ(FileTell(virtualPatch), 13000);
  EXPECT_EQ(FileTell(f), 19000);
  EXPECT_TRUE(patch.log().empty());
  reference.bytes().replace(7000, 12000, patch.bytes().substr(1000, 12000));
  EXPECT_TRUE(Contents(f) == reference.bytes());
}

}  // namespace
