// The whole virtual file's checksum where some of its ranges' checksums are
// already known: the same checksum as over all its bytes, those ranges left
// unread; and a note that a write has touched never stands in for the bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "tests/support/archive_builder.h"
#include "tests/support/archive_scenarios.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/archive.h"
#include "update/virtual_file.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

uint32_t ChecksumOf(const std::string& bytes) { return BufferCRC(bytes.data(), (uint32_t)bytes.size()); }

// The file's content, read through it into a buffer of the caller's.
std::string ContentOf(File* file) {
  std::string bytes((size_t)FileLength(file), '\0');
  EXPECT_TRUE(bytes.empty() || ReadItemAt(file, 0, bytes.data(), (uint32_t)bytes.size()));
  return bytes;
}

int64_t BytesRead(const MemoryFile& real) {
  int64_t n = 0;
  for (const MemoryFile::Transfer& t : real.log())
    if (!t.write) n += t.length;
  return n;
}

class VirtualChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override { VirtualSessionInit(&session_); }
  void TearDown() override {
    for (File* f : open_) FileClose(f);
    VirtualSessionRelease(&session_);
  }
  File* Open(MemoryFile* real) {
    File* f = OpenVirtualFile(&session_, real->file(), (int64_t)real->bytes().size());
    EXPECT_NE(f, nullptr);
    open_.push_back(f);
    return f;
  }
  uint32_t WholeCRC(File* f) {
    uint32_t checksum = 0;
    EXPECT_TRUE(VirtualFileCRC(f, buffer_.data(), &checksum));
    return checksum;
  }
  // Notes the true checksum of [start, start + n), computed through the file.
  void NoteTrue(File* f, int64_t start, int64_t n) {
    std::string bytes((size_t)n, '\0');
    ASSERT_TRUE(ReadItemAt(f, start, bytes.data(), (uint32_t)n));
    VirtualNoteChecksum(f, start, n, ChecksumOf(bytes));
  }

  std::vector<uint8_t> copyBuffer_ = std::vector<uint8_t>(kCopyBufferSize);
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCRCBlock);
  VirtualSession session_;
  std::vector<File*> open_;
};

TEST_F(VirtualChecksumTest, NotedRangesAreCombinedUnread) {
  MemoryFile real(RandomBytes(300000, 1));
  File* f = Open(&real);
  NoteTrue(f, 1000, 249000);
  NoteTrue(f, 250000, 1);
  NoteTrue(f, 260017, 39983);  // up to the end
  real.ClearLog();
  EXPECT_EQ(WholeCRC(f), ChecksumOf(real.bytes()));
  EXPECT_EQ(BytesRead(real), 300000 - 249000 - 1 - 39983);
}

// A note with a checksum the bytes do not have shows whether the note was
// taken (the whole checksum is then wrong) or dropped by a write that
// touched its range (right again).
TEST_F(VirtualChecksumTest, AWriteThatTouchesANotedRangeDropsIt) {
  const int64_t start = 70000, length = 5000, end = start + length;
  struct Case {
    const char* what;
    int64_t at, n;
    bool moved;  // said to the file table, as the patcher moves bytes
    bool dropped;
  } cases[] = {
      {"just before", start - 7, 7, false, false},
      {"over its first byte", start - 7, 8, false, true},
      {"its first byte", start, 1, false, true},
      {"inside", start + 100, 300, false, true},
      {"its last byte", end - 1, 1, false, true},
      {"over its last byte", end - 1, 9, false, true},
      {"just behind", end, 9, false, false},
      {"all of it and more", start - 1, length + 2, false, true},
      {"moved over its middle", start + 2000, 1000, true, true},
      {"moved just before", start - 1000, 1000, true, false},
      {"far behind, lengthening the file", 200000, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile real(RandomBytes(100000, 2));
    File* f = Open(&real);
    VirtualNoteChecksum(f, start, length, 0x12345678u);
    const std::string bytes = RandomBytes((size_t)c.n, 3);
    if (c.moved) {
      ASSERT_EQ(CopyItemAt(f, 0, f, c.at, (uint32_t)c.n, copyBuffer_.data()), COPY_DONE);
    } else {
      ASSERT_TRUE(WriteItemAt(f, c.at, bytes.data(), (uint32_t)c.n));
    }
    const uint32_t truth = ChecksumOf(ContentOf(f));
    if (c.dropped) {
      EXPECT_EQ(WholeCRC(f), truth);
    } else {
      EXPECT_NE(WholeCRC(f), truth);
    }
  }
}

TEST_F(VirtualChecksumTest, NotesOutsideTheFileOrEmptyAreIgnored) {
  MemoryFile real(RandomBytes(1000, 4));
  File* f = Open(&real);
  VirtualNoteChecksum(f, 0, 0, 0x1u);
  VirtualNoteChecksum(f, -1, 10, 0x1u);
  VirtualNoteChecksum(f, 995, 6, 0x1u);
  EXPECT_EQ(WholeCRC(f), ChecksumOf(real.bytes()));
  MemoryFile other(RandomBytes(10, 5));
  VirtualNoteChecksum(other.file(), 0, 10, 0x1u);  // not a virtual file: nothing happens
}

// Random edits (written bytes, moves said to the file table, writes past
// the end that leave runs of zeros) with true notes of random, sometimes
// overlapping, ranges between them: always the checksum of the content.
TEST_F(VirtualChecksumTest, RandomEditsAndNotesGiveTheChecksumOfTheContent) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](int64_t n) { return n <= 0 ? 0 : (int64_t)(rng() % (uint64_t)n); };
    MemoryFile real(RandomBytes(20000 + (size_t)below(150000), seed));
    File* f = Open(&real);
    for (int step = 0; step < 40; ++step) {
      const int64_t length = FileLength(f);
      switch (below(4)) {
        case 0: {
          int64_t n = 1 + below(9000), at = below(length + 3000);
          const std::string bytes = RandomBytes((size_t)n, seed * 100 + step);
          ASSERT_TRUE(WriteItemAt(f, at, bytes.data(), (uint32_t)n));
          break;
        }
        case 1: {
          int64_t n = 1 + below(kCopyBufferSize - 1), from = below(length - n), at = below(length);
          if (from + n > length) break;
          ASSERT_EQ(CopyItemAt(f, from, f, at, (uint32_t)n, copyBuffer_.data()), COPY_DONE);
          break;
        }
        default: {
          int64_t start = below(length), n = 1 + below(length - start);
          if (start + n <= length) NoteTrue(f, start, n);
        }
      }
      if (step % 8 == 7) {
        ASSERT_EQ(WholeCRC(f), ChecksumOf(ContentOf(f))) << "step " << step;
      }
    }
    ASSERT_EQ(WholeCRC(f), ChecksumOf(ContentOf(f)));
  }
}

TEST_F(VirtualChecksumTest, AFailedReadOutsideTheNotesStillFails) {
  MemoryFile real(RandomBytes(200000, 6));
  File* f = Open(&real);
  NoteTrue(f, 0, 100000);
  real.FailReadAt(1);
  uint32_t checksum = 0;
  EXPECT_FALSE(VirtualFileCRC(f, buffer_.data(), &checksum));
  EXPECT_EQ(session_.failedRead, real.file());
}

// The patcher notes every resource's checksum as it writes the directory:
// the readiness check's checksum of the result then reads only the bytes no
// resource covers, and is still the checksum of the in-place result.
class VirtualChecksumArchiveTest : public RunStateTest {};

TEST_F(VirtualChecksumArchiveTest, TheResultOfEveryScenarioReadsOnlyWhatNoResourceCovers) {
  constexpr uint32_t kBlock = 321;
  for (const ArchiveScenario& s : ArchiveScenarios()) {
    SCOPED_TRACE(s.what);
    const PatchEntry entry = ArchivePatchEntry("orvex.dat", kBlock, (uint32_t)s.delta.size(), 0);
    MemoryFile inPlace(s.installed), inPlacePatch(RandomBytes(kBlock, 7) + s.delta);
    ASSERT_EQ(Trapped([&] { ApplyArchiveDelta(inPlace.file(), inPlacePatch.file(), entry, run_.copyBuffer); }), "");

    MemoryFile installed(s.installed), patch(RandomBytes(kBlock, 7) + s.delta);
    VirtualSession session;
    VirtualSessionInit(&session);
    File* archive = OpenVirtualFile(&session, installed.file(), (int64_t)s.installed.size());
    File* virtualPatch = OpenVirtualFile(&session, patch.file(), (int64_t)patch.bytes().size());
    ASSERT_EQ(Trapped([&] { ApplyArchiveDelta(archive, virtualPatch, entry, run_.copyBuffer); }), "");
    ResourceHeader header;
    ASSERT_TRUE(ReadItemAt(archive, 0, &header, sizeof header));
    int64_t covered = 0;
    for (uint32_t i = 0; i < header.count; ++i) {
      ResourceEntry e;
      ASSERT_TRUE(ReadItemAt(archive, header.dirOffset + i * kResourceEntrySize, &e, sizeof e));
      covered += e.size;
    }
    installed.ClearLog();
    patch.ClearLog();
    std::vector<uint8_t> buffer(kCRCBlock);
    uint32_t checksum = 0;
    ASSERT_TRUE(VirtualFileCRC(archive, buffer.data(), &checksum));
    EXPECT_EQ(checksum, ChecksumOf(inPlace.bytes()));
    EXPECT_LE(BytesRead(installed) + BytesRead(patch), (int64_t)inPlace.bytes().size() - covered);
    FileClose(archive);
    FileClose(virtualPatch);
    VirtualSessionRelease(&session);
  }
}

}  // namespace
