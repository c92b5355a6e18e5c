// The rules of an archive the patcher accepts, as one check that the updater
// and the tool both word: which faults it finds, in which order, and that a
// sink that wants no more ends it at the first.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "format/archive_rules.h"

namespace {

struct Found {
  ArchiveRuleFault fault;
  int32_t first;
  int32_t second;
  bool operator==(const Found& o) const { return fault == o.fault && first == o.first && second == o.second; }
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << "{" << (int)f.fault << ", " << f.first << ", " << f.second << "}";
}

// A directory and the collection headers its bitmap collections hold; an
// index without one cannot be read.
struct Archive {
  ResourceHeader header{};
  std::vector<ResourceEntry> entries;
  std::map<int32_t, BitmapCollectionHeader> collections;
  std::vector<Found> found;
  size_t wanted = 1000;  // faults the sink takes before it ends the check
};

bool Record(void* context, ArchiveRuleFault fault, int32_t first, int32_t second) {
  Archive* a = static_cast<Archive*>(context);
  a->found.push_back({fault, first, second});
  return a->found.size() < a->wanted;
}

bool ReadCollection(void* context, int32_t index, BitmapCollectionHeader* header) {
  Archive* a = static_cast<Archive*>(context);
  auto it = a->collections.find(index);
  if (it == a->collections.end()) return false;
  *header = it->second;
  return true;
}

ResourceEntry At(const char* name, uint32_t offset, uint32_t size) {
  ResourceEntry e{};
  strncpy(e.name, name, sizeof e.name);
  e.offset = offset;
  e.size = size;
  return e;
}

std::vector<Found> Check(Archive* a) {
  a->header.count = (uint32_t)a->entries.size();
  ArchiveRuleSink sink = {a, Record, ReadCollection};
  std::vector<ArchiveSpan> spans(a->entries.size() + 1);
  if (CheckArchiveHeaderRules(a->header, sink))
    CheckArchiveDirectoryRules(a->header, a->entries.data(), (int32_t)a->entries.size(), spans.data(), sink);
  return a->found;
}

constexpr uint32_t kEnd = 1000;  // the directory's offset in the cases below

TEST(ArchiveRules, EachFaultFoundWhereItIs) {
  // A collection at 100 of 100 bytes: its table of two 40-byte entries must
  // begin at 106 or later and end by 200.
  const BitmapCollectionHeader fits = {2, 110}, before = {2, 102}, past = {2, 130};
  struct Case {
    const char* what;
    std::vector<ResourceEntry> entries;
    std::map<int32_t, BitmapCollectionHeader> collections;
    uint32_t dirOffset;
    std::vector<Found> expected;
  } cases[] = {
      {"a sound archive", {At("A", 25, 75), At("WallBitmaps", 100, 100), At("Empty", 200, 0)}, {{1, fits}}, kEnd, {}},
      {"a directory inside the header", {}, {}, 10, {{ARCHIVE_DIRECTORY_IN_HEADER, -1, -1}}},
      {"a directory at 2^31", {}, {}, 0x80000000u, {{ARCHIVE_DIRECTORY_LIMIT, -1, -1}}},
      {"a size of 2^31", {At("A", 25, 0x80000000u)}, {}, kEnd, {{ARCHIVE_ENTRY_LIMIT, 0, -1}}},
      {"a resource in the header", {At("A", 24, 10)}, {}, kEnd, {{ARCHIVE_OUTSIDE, 0, -1}}},
      {"a resource past the directory", {At("A", 990, 11)}, {}, kEnd, {{ARCHIVE_OUTSIDE, 0, -1}}},
      {"a collection shorter than its header", {At("ObjectBitmaps", 100, 5)}, {}, kEnd,
       {{ARCHIVE_COLLECTION_SHORT, 0, -1}}},
      {"a collection that cannot be read", {At("WallBitmaps", 100, 100)}, {}, kEnd,
       {{ARCHIVE_COLLECTION_UNREAD, 0, -1}}},
      {"a table before the data", {At("WallBitmaps", 100, 100)}, {{0, before}}, kEnd,
       {{ARCHIVE_TABLE_BEFORE_DATA, 0, -1}}},
      {"a table past the end", {At("WallBitmaps", 100, 100)}, {{0, past}}, kEnd, {{ARCHIVE_TABLE_PAST_END, 0, -1}}},
      // Neighbours in offset order, equal offsets in directory order; an
      // empty resource shares no byte.
      {"resources sharing bytes", {At("C", 300, 10), At("A", 25, 100), At("B", 25, 50), At("E", 40, 0)}, {}, kEnd,
       {{ARCHIVE_OVERLAP, 1, 2}}},
  };
  for (const Case& c : cases) {
    Archive a;
    a.entries = c.entries;
    a.collections = c.collections;
    a.header.dirOffset = c.dirOffset;
    EXPECT_EQ(Check(&a), c.expected) << c.what;
  }
}

// Every fault in one archive: the header's, each entry's place in directory
// order, then the shared bytes, then the collections; an entry outside is
// not tested further. The updater's sink stops at the first.
TEST(ArchiveRules, FaultsComeInOneOrderAndTheSinkEndsTheCheck) {
  Archive a;
  a.entries = {At("A", 25, 100), At("B", 100, 50), At("ObjectBitmaps", 990, 20), At("WallBitmaps", 400, 100),
               At("C", 0x80000000u, 1)};
  a.collections = {{3, BitmapCollectionHeader{3, 500}}};
  a.header.dirOffset = kEnd;
  std::vector<ResourceEntry> many(751, At("X", 25, 0));
  a.entries.insert(a.entries.end(), many.begin(), many.end());
  const std::vector<Found> all = {{ARCHIVE_TOO_MANY, -1, -1},
                                  {ARCHIVE_OUTSIDE, 2, -1},
                                  {ARCHIVE_ENTRY_LIMIT, 4, -1},
                                  {ARCHIVE_OVERLAP, 0, 1},
                                  {ARCHIVE_TABLE_PAST_END, 3, -1}};
  EXPECT_EQ(Check(&a), all);

  for (size_t wanted = 1; wanted <= all.size(); ++wanted) {
    Archive first = a;
    first.found.clear();
    first.wanted = wanted;
    EXPECT_EQ(Check(&first), std::vector<Found>(all.begin(), all.begin() + wanted)) << wanted;
  }
}

}  // namespace
