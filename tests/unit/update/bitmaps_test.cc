// Merging and rebasing bitmap collections: the two worked examples byte for
// byte, the merge's edge cases read back bitmap by bitmap, and the refusals,
// which must leave the archive untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "driver/banner.h"
#include "driver/run.h"
#include "platform/console.h"
#include "tests/support/archive_builder.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"
#include "update/bitmaps.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

// Stores v least significant byte first at offset at and returns the changed copy. Because s is
// taken by value, the caller's string stays as it was unless the result is assigned back. 120486
// (0x1D6A6) becomes the bytes A6 D6 01 00. The four bytes must already exist in s, as nothing here
// extends it.
std::string WithU32(std::string s, int64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[(size_t)at + i] = (char)(v >> (8 * i));
  return s;
}

// Bitmap i is drawn with seed + i, so one call uses the seeds seed to seed + n - 1. Callers keep
// the ranges of installed and delta bitmaps apart (20 to 22 against 30 and 31 in the worked
// example), so that a swapped or misplaced bitmap shows up in a comparison.
std::vector<std::string> Blobs(size_t n, size_t length, uint32_t seed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(RandomBytes(length, seed + (uint32_t)i));
  return out;
}

// The base supplies run_, whose copyBuffer is handed to every merge below.
class BitmapTest : public RunStateTest {};

TEST_F(BitmapTest, MergeWorkedExample) {
  // Installed WallBitmaps at 100000: three bitmaps of 4096 bytes, table at
  // 112294; the data area ends at 500000. The delta's collection lies at
  // 1451821 in its block with its table at 1460019.
  const int64_t R = 100000, end = 500000, B = 1000, r = 1451821;
  // A collection is a 6-byte header (16-bit count, 32-bit table position), the bitmap data, then
  // 40 bytes of table per bitmap. Here that gives 6 + 3 * 4096 + 3 * 40 = 12414 bytes, with the
  // table at 100000 + 6 + 12288 = 112294.
  std::string installed = CollectionBytes(R, Blobs(3, 4096, 20));
  ASSERT_EQ(installed.size(), 12414u);
  ASSERT_EQ(U32At(installed, 2), 112294u);
  std::string original = RandomBytes(R, 1) + installed + RandomBytes(520000 - R - installed.size(), 2);
  std::string delta = CollectionBytes(r, Blobs(2, 4096, 30));
  // Positions inside the delta count from the start of its block, not of the source file: 1451821
  // + 6 + 8192 = 1460019 leaves out B. The source therefore puts B + r bytes before the
  // collection.
  ASSERT_EQ(U32At(delta, 2), 1460019u);
  MemoryFile target(original), source(RandomBytes(B + r, 3) + delta);

  uint32_t size = 0;
  unsigned spins = SpinsOf([&] {
    size = MergeBitmaps(target.file(), source.file(), Entry("WallBitmaps", R, 12414), Entry("WallBitmaps", r, 8278),
                        ArchivePatchEntry("orvex.dat", B, 0, 0), end, run_.copyBuffer);
  });
  // The delta contributes its data and its table but not its header, so the resource grows by 8278
  // - 6 = 8272, and 12414 + 8272 = 20686.
  EXPECT_EQ(size, 20686u);

  // The merged header: count 3 + 2 = 5 in the low byte, and a table pushed up by the 8192 new data
  // bytes, 112294 + 8192 = 120486.
  std::string header(6, '\0');
  header[0] = 5;
  header = WithU32(header, 2, 120486);
  // What is left after the delta's header and data is its table of two entries. An entry keeps its
  // bitmap's position at byte 32, hence offsets 32 and 72. The new data begins where the installed
  // table used to be, at 112294, and the second bitmap follows 4096 bytes later at 116390.
  std::string newEntries = delta.substr(6 + 8192);
  newEntries = WithU32(newEntries, 32, 112294);
  newEntries = WithU32(newEntries, 72, 116390);
  // The installed entries are expected unchanged, since their bitmaps keep their place. The bytes
  // from 112414 up to end move by 8272 and so overwrite what lay between 500000 and 508272; from
  // 508272 on the file is as before, and its length stays 520000.
  std::string expected = original.substr(0, R) + header + original.substr(R + 6, 12288) + delta.substr(6, 8192) +
                         original.substr(112294, 120) + newEntries + original.substr(112414, end - 112414) +
                         original.substr(508272);
  ASSERT_EQ(expected.size(), 520000u);
  EXPECT_TRUE(target.bytes() == expected);
  // Move by D (7 pieces), copy the data (1), open the room (7), two entries.
  EXPECT_EQ(spins, 17u);
}

TEST_F(BitmapTest, RebaseWorkedExample) {
  // A collection that lay at 600000 now lies at 608272.
  std::string moved = CollectionBytes(600000, {RandomBytes(6000, 40), RandomBytes(6408, 41)});
  ASSERT_EQ(U32At(moved, 2), 612414u);
  std::string original = RandomBytes(608272, 4) + moved + RandomBytes(5000, 5);
  MemoryFile target(original);
  // The collection's bytes already lie at the new place when the rebase starts. It gets the entry
  // with the new position and adds the displacement to the stored positions only, moving no bitmap
  // data.
  unsigned spins =
      SpinsOf([&] { RebaseBitmaps(target.file(), Entry("WallBitmaps", 608272, (uint32_t)moved.size()), 8272); });
  // Each stored position rises by 8272: the table from 612414 to 620686, the bitmaps from 600006
  // to 608278 and from 606006 to 614278. The entries to patch are found through the new table
  // position, not the old one.
  std::string expected = WithU32(original, 608272 + 2, 620686);
  expected = WithU32(expected, 620686 + 32, 608278);
  expected = WithU32(expected, 620686 + 72, 614278);
  EXPECT_TRUE(target.bytes() == expected);
  EXPECT_EQ(spins, 2u);
}

TEST_F(BitmapTest, RebaseDownAndEmptyCollection) {
  struct Case {
    const char* what;
    size_t bitmaps;
    int32_t displacement;
  } cases[] = {{"moved down", 3, -40}, {"no bitmaps: only the table position", 0, 123}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The collection is built with positions valid at from but placed at to, which is the state a
    // move leaves behind. For -40 it lies at 4960 while its header still names the table at 5306.
    const int64_t from = 5000, to = from + c.displacement;
    std::string collection = CollectionBytes(from, Blobs(c.bitmaps, 100, 50));
    std::string original = RandomBytes(to, 6) + collection + RandomBytes(300, 7);
    MemoryFile target(original);
    ResourceEntry moved = Entry("ObjectBitmaps", (uint32_t)to, (uint32_t)collection.size());
    ASSERT_TRUE(Completes([&] { RebaseBitmaps(target.file(), moved, c.displacement); }));
    std::string expected = original;
    // A negative displacement is converted to unsigned here and wraps, which still gives the right
    // 32-bit sum: 5306 - 40 = 5266.
    uint32_t table = U32At(collection, 2) + c.displacement;
    expected = WithU32(expected, to + 2, table);
    // With no bitmaps this loop does not run, so the comparison also proves that nothing but the
    // four bytes of the table position changed.
    for (size_t i = 0; i < c.bitmaps; ++i)
      expected = WithU32(expected, table + 40 * i + 32, (uint32_t)(from + 6 + 100 * i + c.displacement));
    EXPECT_TRUE(target.bytes() == expected);
  }
}

// A merge read back: every bitmap where its entry says, the installed ones
// first; whatever followed the installed table behind the new entries; the
// rest of the data area moved up by the growth.
struct MergeCase {
  const char* what;
  size_t installedCount, deltaCount;
  std::string trailing;  // bytes behind the installed table
  // Names of the delta's bitmaps are this prefix plus an index from 0. The installed ones use
  // "bm", so a prefix of "bm" makes the delta's bm0 collide with the installed bm0.
  std::string deltaPrefix;
};

TEST_F(BitmapTest, MergeEdgeCases) {
  const MergeCase cases[] = {
      {"both hold bitmaps", 3, 2, "", "new"},
      {"no installed bitmaps", 0, 2, "", "new"},
      {"no new bitmaps", 2, 0, "", "new"},
      {"bytes after the installed table", 2, 1, "TRAILING-BYTES", "new"},
      {"a new bitmap with an installed name stays beside it", 2, 1, "", "bm"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t R = 3000, B = 77, r = 25;
    std::vector<std::string> mine = Blobs(c.installedCount, 1000, 60), theirs = Blobs(c.deltaCount, 948, 70);
    std::string installed = CollectionBytes(R, mine, c.trailing);
    std::string behind = RandomBytes(10000, 8);
    std::string original = RandomBytes(R, 9) + installed + behind;
    // The data area stops 500 bytes before the end of the file, so a merge that took the file's
    // length for end would not go unnoticed by chance of the two being equal.
    const int64_t end = (int64_t)original.size() - 500;
    std::string delta = CollectionBytes(r, theirs, "", c.deltaPrefix);
    MemoryFile target(original), source(RandomBytes(B + r, 10) + delta);
    // The two entries spell the resource name in different case, and the merge is expected to
    // succeed all the same.
    ResourceEntry installedEntry = Entry("WallBitmaps", R, (uint32_t)installed.size());

    uint32_t size = 0;
    ASSERT_TRUE(Completes([&] {
      size = MergeBitmaps(target.file(), source.file(), installedEntry, Entry("wallbitmaps", r, (uint32_t)delta.size()),
                          ArchivePatchEntry("orvex.dat", B, 0, 0), (int32_t)end, run_.copyBuffer);
    }));
    // Six bytes of the delta, its header, are not carried over. An empty delta is exactly those
    // six bytes, so its growth is 0 and the archive must come out identical, which the last check
    // of the loop asserts.
    const int64_t growth = (int64_t)delta.size() - 6;
    ASSERT_EQ(size, installed.size() + growth);
    const std::string& result = target.bytes();
    std::vector<size_t> lengths(c.installedCount, 1000);
    lengths.insert(lengths.end(), c.deltaCount, 948);
    std::vector<std::string> all = mine;
    all.insert(all.end(), theirs.begin(), theirs.end());
    // The merge reports the new size through its return value, so the copy of the entry is given
    // that size before the bitmaps are read back through it.
    ResourceEntry merged = installedEntry;
    merged.size = size;
    EXPECT_EQ(BitmapsOf(result, merged, lengths), all);
    uint32_t table = U32At(result, R + 2);
    for (size_t i = 0; i < c.installedCount + c.deltaCount; ++i) {
      std::string name = i < c.installedCount ? "bm" + std::to_string(i) : c.deltaPrefix + std::to_string(i - c.installedCount);
      // The string is built from a char pointer and ends at the first zero byte of the entry's
      // name.
      EXPECT_EQ(std::string(result.data() + table + 40 * i), name) << i;
    }
    EXPECT_EQ(result.substr(table + 40 * all.size(), c.trailing.size()), c.trailing);
    EXPECT_TRUE(result.substr(0, R) == original.substr(0, R));
    const int64_t behindAt = R + (int64_t)installed.size();
    // Only the bytes from the end of the old resource up to end are compared at their new place;
    // nothing is asserted here about the 500 bytes beyond end.
    EXPECT_TRUE(result.substr(behindAt + growth, end - behindAt) == original.substr(behindAt, end - behindAt));
    if (c.deltaCount == 0) {
      EXPECT_TRUE(result == original);
    }
  }
}

TEST_F(BitmapTest, DataWithoutBitmapsIsStillInserted) {
  // A delta collection of count 0 whose table position leaves 100 data bytes.
  const int64_t R = 3000, B = 0, r = 25;
  std::string delta(6, '\0');
  // The table position is 25 + 6 + 100 = 131, and with count 0 the table is empty, so the delta is
  // 106 bytes long.
  delta = WithU32(delta, 2, r + 6 + 100) + RandomBytes(100, 11);
  std::string installed = CollectionBytes(R, Blobs(2, 500, 80));
  std::string original = RandomBytes(R, 12) + installed + RandomBytes(2000, 13);
  MemoryFile target(original), source(RandomBytes(r, 14) + delta);
  uint32_t size = 0;
  ASSERT_TRUE(Completes([&] {
    size = MergeBitmaps(target.file(), source.file(), Entry("WallBitmaps", R, (uint32_t)installed.size()),
                        Entry("WallBitmaps", r, (uint32_t)delta.size()), ArchivePatchEntry("orvex.dat", B, 0, 0),
                        (int32_t)original.size(), run_.copyBuffer);
  }));
  EXPECT_EQ(size, installed.size() + 100);
  // The count stays at 2 while the table moves up by 100, and the 100 bytes sit where the
  // installed table began.
  EXPECT_EQ(U16At(target.bytes(), R), 2);
  EXPECT_EQ(U32At(target.bytes(), R + 2), U32At(installed, 2) + 100);
  EXPECT_EQ(target.bytes().substr(U32At(installed, 2), 100), delta.substr(6));
}

struct RefusalCase {
  const char* what;
  // Changes the two collections before the archive and the source are assembled from them, so the
  // damage is already part of the bytes the archive is later compared with.
  std::function<void(std::string& installed, std::string& delta)> damage;
  const char* message;
};

TEST_F(BitmapTest, RefusalsLeaveTheArchiveUntouched) {
  const RefusalCase cases[] = {
      {"table one entry short of its count", [](std::string&, std::string& d) { d[0] = 3; },
       "Error in source file."},
      // Two entries' length behind a table that starts inside the header:
      // only the table's position is wrong.
      {"table before the delta's data",
       [](std::string&, std::string& d) {
         // The data starts at 25 + 6 = 31, so 30 is one byte too early. Cutting the delta to 5 +
         // 80 bytes makes the two entries end exactly at its end, which keeps the length check
         // from being the cause of the refusal.
         d = WithU32(d, 2, 25 + 5);
         d.resize(5 + 2 * 40);
       },
       "Error in source file."},
      {"delta header cut off", [](std::string&, std::string& d) { d.resize(3); }, "Error reading patch file."},
      {"installed table behind its resource",
       [](std::string& i, std::string&) { i = WithU32(i, 2, U32At(i, 2) + 1); }, "Error reading target file."},
      {"installed table before its data", [](std::string& i, std::string&) { i = WithU32(i, 2, 3000 + 5); },
       "Error reading target file."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t R = 3000, r = 25;
    std::string installed = CollectionBytes(R, Blobs(2, 500, 90));
    std::string delta = CollectionBytes(r, Blobs(2, 500, 95));
    c.damage(installed, delta);
    std::string original = RandomBytes(R, 15) + installed + RandomBytes(1000, 16);
    MemoryFile target(original), source(RandomBytes(r, 17) + delta);
    std::string message = Trapped([&] {
      // A delta cut to 3 bytes is still announced with 1100, so that its entry looks large enough
      // and the failure comes from reading the header past the end of the source.
      MergeBitmaps(target.file(), source.file(), Entry("WallBitmaps", R, (uint32_t)installed.size()),
                   Entry("WallBitmaps", r, (uint32_t)(delta.size() < 6 ? 1100 : delta.size())),
                   ArchivePatchEntry("orvex.dat", 0, 0, 0), (int32_t)original.size(), run_.copyBuffer);
    });
    EXPECT_EQ(message, c.message);
    // Counting writes is stricter than comparing bytes: a write that put back identical contents
    // would also fail the test.
    EXPECT_EQ(target.writes(), 0);
    EXPECT_TRUE(target.bytes() == original);
  }
}

// The count has 16 bits: a merge may reach 65535 bitmaps, not one more.
TEST_F(BitmapTest, AtMost65535BitmapsAfterTheMerge) {
  struct Case {
    size_t installed;
    const char* message;
  } cases[] = {{65533, ""}, {65534, "Too many bitmaps."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    const int64_t R = 3000, r = 25;
    // One-byte bitmaps keep the archive small: 65533 of them take 6 + 65533 * 41 = 2686859 bytes.
    // With the delta's two, the cases reach 65535, the largest 16-bit count, and 65536, which must
    // be refused before the first write.
    std::string installed = CollectionBytes(R, std::vector<std::string>(c.installed, "x"));
    std::string delta = CollectionBytes(r, Blobs(2, 500, 96));
    std::string original = RandomBytes(R, 21) + installed + RandomBytes(1000, 22);
    MemoryFile target(original), source(RandomBytes(r, 23) + delta);
    uint32_t size = 0;
    std::string message = Trapped([&] {
      size = MergeBitmaps(target.file(), source.file(), Entry("WallBitmaps", R, (uint32_t)installed.size()),
                          Entry("WallBitmaps", r, (uint32_t)delta.size()), ArchivePatchEntry("orvex.dat", 0, 0, 0),
                          (int32_t)original.size(), run_.copyBuffer);
    });
    EXPECT_EQ(message, c.message);
    if (*c.message != '\0') {
      EXPECT_EQ(target.writes(), 0);
      EXPECT_TRUE(target.bytes() == original);
    } else {
      EXPECT_EQ(size, installed.size() + delta.size() - 6);
      EXPECT_EQ(U16At(target.bytes(), R), 65535);
    }
  }
}

// Each case makes one transfer fail by its ordinal, so the numbers depend on the order in which
// the merge and the rebase read and write; reordering those transfers means renumbering here. Only
// the message is checked, because a failure may come after earlier writes have changed the
// archive.
TEST_F(BitmapTest, TransferFailures) {
  const int64_t R = 3000, r = 25;
  std::string installed = CollectionBytes(R, Blobs(2, 500, 100));
  std::string delta = CollectionBytes(r, Blobs(2, 500, 105));
  std::string original = RandomBytes(R, 18) + installed + RandomBytes(1000, 19);
  const ResourceEntry installedEntry = Entry("WallBitmaps", R, (uint32_t)installed.size());
  struct Case {
    const char* what;
    std::function<void(MemoryFile& target, MemoryFile& source)> arrange;
    bool rebase;
    const char* message;
  } cases[] = {
      // source reads: the header, the data piece, then the entries
      {"new entry unreadable", [](MemoryFile&, MemoryFile& s) { s.FailReadAt(4); }, false, "Error reading patch file."},
      {"merged header not written", [](MemoryFile& t, MemoryFile&) { t.FailWriteAt(1); }, false,
       "Error appending target file."},
      {"new entry not written", [](MemoryFile& t, MemoryFile&) { t.FailWriteAt(5); }, false,
       "Error appending target file."},
      {"installed header cut off", [](MemoryFile& t, MemoryFile&) { t.bytes().resize(3002); }, false,
       "Error reading target file."},
      {"rebase: header unreadable", [](MemoryFile& t, MemoryFile&) { t.FailReadAt(1); }, true, "Error reading target file."},
      {"rebase: header not written", [](MemoryFile& t, MemoryFile&) { t.FailWriteAt(1); }, true,
       "Error appending target file."},
      {"rebase: entry unreadable", [](MemoryFile& t, MemoryFile&) { t.FailReadAt(3); }, true, "Error reading target file."},
      {"rebase: entry not written", [](MemoryFile& t, MemoryFile&) { t.FailWriteAt(2); }, true,
       "Error appending target file."},
      {"rebase: table leaves its resource", [](MemoryFile&, MemoryFile&) {}, true, "Error reading target file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile target(original), source(RandomBytes(r, 20) + delta);
    c.arrange(target, source);
    std::string message = Trapped([&] {
      if (c.rebase) {
        // The collection has not moved: only a displacement of 0 fits, and the
        // last case asks for 1.
        RebaseBitmaps(target.file(), installedEntry, strstr(c.what, "leaves") ? 1 : 0);
      } else {
        // The rebase case above selects its displacement by the word "leaves" in the case's text,
        // so rewording that text changes what is tested. With 1, the table would go from 4006 to
        // 4007 and end at 4087, one byte past the resource's end at 3000 + 1086 = 4086.
        MergeBitmaps(target.file(), source.file(), installedEntry, Entry("WallBitmaps", r, (uint32_t)delta.size()),
                     ArchivePatchEntry("orvex.dat", 0, 0, 0), (int32_t)original.size(), run_.copyBuffer);
      }
    });
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
