// Checksums read by several workers at once: every range's register is the
// one a single reader gets, for any number of workers; a read that fails is
// named by the first piece, in range order, that could not be read, however
// the workers met it; the engine's spinner steps and failure texts stay
// those of one reader; and over a virtual file the parts read from real
// files, written bytes and zeros join into the same registers.
#include <gtest/gtest.h>

// The Windows host reads a file one transfer at a time (FileSystem::ReadAt
// refuses): there the engine's own reads are all there is.
#ifndef _WIN32

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "checksum/crc.h"
#include "checksum/crc_parallel.h"
#include "driver/banner.h"
#include "driver/spinner.h"
#include "payload/run_state.h"
#include "platform/parallel.h"
#include "tests/support/archive_builder.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/archive.h"
#include "update/virtual_file.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

uint32_t ChecksumOf(const std::string& bytes, int64_t start, int64_t length) {
  return BufferCRC(bytes.data() + start, (uint32_t)length);
}

// The host's file layer, with positional reads that fail at chosen
// positions of one chosen file.
FileSystem g_table;
File* g_failingFile = nullptr;
std::set<int64_t> g_failingAt;

// When set, every worker other than the caller dies at its first read,
// after counting itself here.
long* g_killedWorkers = nullptr;
pid_t g_caller = 0;

int64_t FailingReadAt(File* file, int64_t position, void* buffer, uint32_t n) {
  if (g_killedWorkers != nullptr && getpid() != g_caller) {
    __atomic_add_fetch(g_killedWorkers, 1, __ATOMIC_RELAXED);
    _exit(9);
  }
  if (file == g_failingFile && g_failingAt.count(position) != 0) return -1;
  return HostFileSystem()->ReadAt(file, position, buffer, n);
}

class ParallelChecksumTest : public RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    saved_ = g_fileSystem;
    g_table = *HostFileSystem();
    g_table.ReadAt = FailingReadAt;
    g_fileSystem = &g_table;
    g_failingFile = nullptr;
    g_failingAt.clear();
  }
  void TearDown() override {
    for (File* f : open_) FileClose(f);
    g_fileSystem = saved_;
    RunStateTest::TearDown();
  }
  File* Host(const std::string& name, const std::string& content) {
    WriteFile(dir_ / name, content);
    File* f = HostFileSystem()->Open((dir_ / name).c_str(), OPEN_READ);
    EXPECT_NE(f, nullptr) << name;
    if (f != nullptr) open_.push_back(f);
    return f;
  }

  TempDir dir_;
  std::vector<File*> open_;
  const FileSystem* saved_ = nullptr;
};

constexpr int64_t kBlock = kCRCBlock;

TEST_F(ParallelChecksumTest, EveryRangeHasTheRegisterOfOneReader) {
  const std::string bytes = RandomBytes(9 * 1000 * 1000 + 321, 7);
  File* file = Host("data", bytes);
  const int64_t size = (int64_t)bytes.size();
  const std::vector<std::pair<int64_t, int64_t>> spans = {
      {0, 0},                     // empty
      {5, 1},                     // one byte
      {0, size},                  // the whole file, many chunks
      {123, 70 * kBlock + 17},    // a chunk and a short last piece
      {100, 2 * kBlock},          // overlapping the one before
      {size - 1, 1},              // the last byte
      {4 * kBlock, kBlock},       // one whole piece
  };
  for (int32_t workers : {1, 2, 3, kMostWorkers}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::vector<ChecksumRange> ranges;
    for (const auto& [start, length] : spans) ranges.push_back({start, length, 0});
    ASSERT_EQ(ChecksumRanges(file, ranges.data(), (int32_t)ranges.size(), workers, nullptr), RANGES_DONE);
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(CRCFinish(ranges[i].crcRegister), ChecksumOf(bytes, spans[i].first, spans[i].second))
          << "range " << i;
    }
  }
}

TEST_F(ParallelChecksumTest, TheFirstPieceThatCannotBeReadIsNamed) {
  const std::string bytes = RandomBytes(9 * 1000 * 1000, 8);
  File* file = Host("data", bytes);
  const int64_t second = 5 * 1000 * 1000;  // the second range's start
  struct Case {
    const char* what;
    std::set<int64_t> failing;  // file positions whose read fails
    int64_t length2;            // the second range's length
    int32_t range;
    int64_t offset;
  } cases[] = {
      {"one piece of the second range", {second + 3 * kBlock}, 4000000, 1, 3 * kBlock},
      {"a late piece of the first and one of the second", {40 * kBlock, second + kBlock}, 4000000, 0, 40 * kBlock},
      {"the first range's very first piece", {0, 70 * kBlock}, 4000000, 0, 0},
      {"the second range past the file's end", {}, 4000000 + 5, 1, 4000000 / kBlock * kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_failingFile = file;
    g_failingAt = c.failing;
    ChecksumRange ranges[] = {{0, second, 0}, {second, c.length2, 0}};
    for (int32_t workers : {1, kMostWorkers}) {
      RangesFailure failure = {-1, -1};
      ASSERT_EQ(ChecksumRanges(file, ranges, 2, workers, &failure), RANGES_FAILED) << workers << " workers";
      EXPECT_EQ(failure.range, c.range) << workers << " workers";
      EXPECT_EQ(failure.offset, c.offset) << workers << " workers";
    }
  }
}

// A worker that dies half-way (killed, out of memory) has taken a chunk it
// never finished: the caller reads that chunk itself.
TEST_F(ParallelChecksumTest, WorkersThatDieLeaveTheirChunksToTheCaller) {
  const std::string bytes = RandomBytes(30 * 1000 * 1000, 14);
  File* file = Host("data", bytes);
  long* killed = static_cast<long*>(SharedBlock(sizeof(long)));
  ASSERT_NE(killed, nullptr);
  g_caller = getpid();
  // The workers race the caller for the chunks: until one of them has taken
  // a chunk and died, the case has not been made.
  for (int attempt = 0; attempt < 20 && *killed == 0; ++attempt) {
    g_killedWorkers = killed;
    ChecksumRange range = {0, (int64_t)bytes.size(), 0};
    RangesResult result = ChecksumRanges(file, &range, 1, kMostWorkers, nullptr);
    g_killedWorkers = nullptr;
    ASSERT_EQ(result, RANGES_DONE);
    EXPECT_EQ(CRCFinish(range.crcRegister), ChecksumOf(bytes, 0, (int64_t)bytes.size()));
  }
  EXPECT_GT(*killed, 0) << "no worker took a chunk before the caller had read them all";
  FreeSharedBlock(killed, sizeof(long));
}

TEST_F(ParallelChecksumTest, FilesThatAreNotTheHostsAreLeftToTheirOwnReads) {
  MemoryFile memory(RandomBytes(100000, 9));
  ChecksumRange range = {0, 100000, 0};
  EXPECT_EQ(ChecksumRanges(memory.file(), &range, 1, kMostWorkers, nullptr), RANGES_REFUSED);
  EXPECT_TRUE(memory.log().empty()) << "a refused file was read";
  // And the engine then reads it itself, to the same checksum.
  uint32_t checksum = 0;
  ASSERT_TRUE(RangeCRC(memory.file(), 0, 100000, &checksum));
  EXPECT_EQ(checksum, ChecksumOf(memory.bytes(), 0, 100000));
}

// ValidateFP over a range large enough for the workers: the checksum, the
// spinner's steps and the restored position of one reader; a failed block
// ends it with the engine's text after as many steps as one reader takes.
TEST_F(ParallelChecksumTest, TheEngineStepsAndFailsAsOneReaderDoes) {
  if (WorkerCount() < 2) GTEST_SKIP() << "one processor here: the engine reads alone";
  const std::string bytes = RandomBytes(12 * 1000 * 1000, 10);
  File* file = Host("data", bytes);
  const int32_t start = 11, length = (int32_t)bytes.size() - 20;
  ASSERT_GT(ChecksumWorkersFor(length), 1);
  ASSERT_TRUE(FileSeek(file, 77));
  uint32_t got = 0;
  unsigned steps = SpinsOf([&] { got = ValidateFP(file, start, length); });
  EXPECT_EQ(got, ChecksumOf(bytes, start, length));
  EXPECT_EQ(steps, 1 + (unsigned)((length - 1) / kBlock));
  EXPECT_EQ(FileTell(file), 77) << "the position is restored";

  for (int64_t block : {int64_t{0}, int64_t{5}, (int64_t)(length - 1) / kBlock}) {
    SCOPED_TRACE("block " + std::to_string(block) + " unreadable");
    g_failingFile = file;
    g_failingAt = {start + block * kBlock};
    std::string report;
    uint16_t before = g_spinnerCounter;
    {
      CapturedStdout out;
      report = Trapped([&] { ValidateFP(file, start, length); });
    }
    EXPECT_EQ(report, "ERROR: (ValidateFP) File Read Error!");
    EXPECT_EQ((uint16_t)(g_spinnerCounter - before), block + 1);
  }
}

// The archive directory's checksums, read by the workers when the
// resources are large: the same directory, bytes and transcript (spinner
// included) as the engine reading each resource itself; and a read that
// fails ends the pass with the engine's text after the steps it would have
// made, the failed file recorded for the readiness check's report.
TEST_F(ParallelChecksumTest, TheDirectoryPassOfALargeArchiveReadsAsTheEngineDoes) {
  const int64_t kResource = 4 * 1000 * 1000;
  const std::string installed = BuildArchive({Plain("a", RandomBytes(kResource, 15)),
                                              Plain("b", RandomBytes(kResource, 16)),
                                              Plain("c", RandomBytes(kResource, 17))});
  ASSERT_GT(ChecksumWorkersFor(3 * kResource), 1) << "one processor here";
  const uint32_t kBlockAt = 1000;
  const std::string delta = BuildArchive({Plain("b", RandomBytes(1000000, 18))});
  const std::string patchBytes = RandomBytes(kBlockAt, 19) + delta;
  const PatchEntry entry = ArchivePatchEntry("orvex.dat", kBlockAt, (uint32_t)delta.size(), 0);

  struct Result {
    std::string transcript, bytes;
  };
  // The delta applied to a virtual archive over `archive` and `patch`.
  auto apply = [&](File* archive, File* patch, std::string* report) {
    VirtualSession session;
    VirtualSessionInit(&session);
    File* va = OpenVirtualFile(&session, archive, FileLength(archive));
    File* vp = OpenVirtualFile(&session, patch, FileLength(patch));
    Result r;
    g_spinnerCounter = 0;  // each run's spinner from the same glyph
    {
      CapturedStdout out;
      *report = Trapped([&] { ApplyArchiveDelta(va, vp, entry, run_.copyBuffer); });
      r.transcript = out.Text();
    }
    if (report->empty()) {
      r.bytes.resize((size_t)FileLength(va));
      EXPECT_TRUE(ReadItemAt(va, 0, r.bytes.data(), (uint32_t)r.bytes.size()));
    } else {
      EXPECT_EQ(session.failedRead, g_failingFile);
    }
    FileClose(vp);
    FileClose(va);
    VirtualSessionRelease(&session);
    return r;
  };
  std::string report;
  MemoryFile memoryArchive(installed), memoryPatch(patchBytes);  // read by the engine itself
  const Result alone = apply(memoryArchive.file(), memoryPatch.file(), &report);
  ASSERT_EQ(report, "");
  File* archive = Host("archive", installed);
  File* patch = Host("patch", patchBytes);
  const Result shared = apply(archive, patch, &report);
  ASSERT_EQ(report, "");
  EXPECT_TRUE(shared.bytes == alone.bytes);
  EXPECT_EQ(shared.transcript, alone.transcript);
  const ArchiveView view = ParseArchive(shared.bytes);
  ASSERT_EQ(view.entries.size(), 3u);
  for (const ResourceEntry& e : view.entries) {
    // The record is packed: its fields are read into aligned locals first.
    const uint32_t stored = e.checksum, offset = e.offset, size = e.size;
    EXPECT_EQ(stored, BufferCRC(shared.bytes.data() + offset, size)) << NameOf(e);
  }

  // Resource c, last in the directory, lies at 25 + 2 resources in the
  // installed archive; its third block cannot be read.
  g_failingFile = archive;
  g_failingAt = {25 + 2 * kResource + 2 * kBlock};
  const Result failed = apply(archive, patch, &report);
  EXPECT_EQ(report, "ERROR: (ValidateFP) File Read Error!");
  auto spins = [](const std::string& text) { return std::count(text.begin(), text.end(), '\b'); };
  EXPECT_EQ(spins(failed.transcript), spins(alone.transcript) - ValidateSteps(kResource) + 3);
}

// A virtual file over two real files (as the readiness check's archive over
// the installed archive and the patch): moved bytes, written bytes and a
// gap of zeros. Its ranges' registers are those of its bytes read through
// it; a failed read of a real file is recorded against that file and named
// by the virtual range and offset it fell in.
TEST_F(ParallelChecksumTest, VirtualRangesJoinRealPartsWrittenBytesAndZeros) {
  const std::string archiveBytes = RandomBytes(6 * 1000 * 1000, 11);
  const std::string patchBytes = RandomBytes(3 * 1000 * 1000, 12);
  File* archiveReal = Host("archive", archiveBytes);
  File* patchReal = Host("patch", patchBytes);
  VirtualSession session;
  VirtualSessionInit(&session);
  File* archive = OpenVirtualFile(&session, archiveReal, (int64_t)archiveBytes.size());
  File* patch = OpenVirtualFile(&session, patchReal, (int64_t)patchBytes.size());
  ASSERT_NE(archive, nullptr);
  ASSERT_NE(patch, nullptr);
  // 2 MB of the patch copied over the archive at 1,000,000, in pieces said
  // to the file table as the patcher copies them; a few written bytes; and the file
  // lengthened by a write behind a gap.
  for (int64_t done = 0; done < 2000000; done += kCopyBufferSize) {
    uint32_t piece = (uint32_t)std::min<int64_t>(kCopyBufferSize, 2000000 - done);
    ASSERT_EQ(CopyItemAt(patch, 500000 + done, archive, 1000000 + done, piece, run_.copyBuffer), COPY_DONE);
  }
  const std::string written = RandomBytes(3000, 13);
  ASSERT_TRUE(WriteItemAt(archive, 4000000, written.data(), (uint32_t)written.size()));
  ASSERT_TRUE(WriteItemAt(archive, 6100000, written.data(), 10));
  const int64_t length = FileLength(archive);
  std::string content((size_t)length, '\0');
  ASSERT_TRUE(ReadItemAt(archive, 0, content.data(), (uint32_t)length));

  const std::vector<std::pair<int64_t, int64_t>> spans = {
      {0, length}, {999990, 20}, {2999000, 2000}, {3999999, 3002}, {5999000, 100000}, {7, 0}};
  std::vector<ChecksumRange> ranges;
  for (const auto& [start, n] : spans) ranges.push_back({start, n, 0});
  ASSERT_EQ(VirtualChecksumRanges(archive, ranges.data(), (int32_t)ranges.size(), kMostWorkers, nullptr),
            RANGES_DONE);
  for (size_t i = 0; i < spans.size(); ++i)
    EXPECT_EQ(CRCFinish(ranges[i].crcRegister), ChecksumOf(content, spans[i].first, spans[i].second)) << i;

  // Past the end: left to the file's own reads.
  ChecksumRange beyond = {length - 5, 6, 0};
  EXPECT_EQ(VirtualChecksumRanges(archive, &beyond, 1, kMostWorkers, nullptr), RANGES_REFUSED);

  // The patch's byte 500,000 + 3 pieces sits at 1,000,000 + 3 pieces of the
  // archive: in the second range below, 400,000 + 3 pieces from its start.
  g_failingFile = patchReal;
  g_failingAt = {500000 + 3 * kBlock};
  ChecksumRange two[] = {{0, 500000, 0}, {600000, 3000000, 0}};
  RangesFailure failure = {-1, -1};
  ASSERT_EQ(VirtualChecksumRanges(archive, two, 2, kMostWorkers, &failure), RANGES_FAILED);
  EXPECT_EQ(failure.range, 1);
  EXPECT_EQ(failure.offset, 400000 + 3 * kBlock);
  EXPECT_EQ(session.failedRead, patchReal);

  FileClose(patch);
  FileClose(archive);
  VirtualSessionRelease(&session);
}

}  // namespace

#endif  // _WIN32
