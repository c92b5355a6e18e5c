// The rules of an archive the patcher accepts.
#include "format/archive_rules.h"

#include <cstdio>

#include "format/limits.h"

namespace {

// Sorts by offset, equal offsets by index, in place: an insertion sort (at
// most a few thousand entries, and nothing allocated behind the caller's
// back).
void SortByOffset(ArchiveSpan* spans, int32_t n) {
  // Larger spans shift up until the moving one fits. With (offset, index) pairs (90,0), (25,1),
  // (90,2), the second moves to the front and the third stays, since its equal neighbour has the
  // lower index.
  for (int32_t i = 1; i < n; ++i) {
    ArchiveSpan moving = spans[i];
    int32_t j = i;
    for (; j > 0 && (spans[j - 1].offset > moving.offset ||
                     (spans[j - 1].offset == moving.offset && spans[j - 1].index > moving.index));
         --j)
      spans[j] = spans[j - 1];
    spans[j] = moving;
  }
}

// The collection header's rules for entry `index`; false when the sink
// ended the check.
bool CheckCollection(const ResourceEntry& e, int32_t index, const ArchiveRuleSink& sink) {
  BitmapCollectionHeader bitmaps;
  // The order matters: the size is tested before the header is read, and the header must be read
  // before its tableOffset means anything. One fault at most is reported for each collection, and
  // the sink's answer becomes the result.
  if (e.size < kBitmapHeaderSize) return sink.fault(sink.context, ARCHIVE_COLLECTION_SHORT, index, -1);
  if (!sink.readCollection(sink.context, index, &bitmaps))
    return sink.fault(sink.context, ARCHIVE_COLLECTION_UNREAD, index, -1);
  if ((int64_t)bitmaps.tableOffset < (int64_t)e.offset + kBitmapHeaderSize)
    return sink.fault(sink.context, ARCHIVE_TABLE_BEFORE_DATA, index, -1);
  // The lower bound already held above, so a failure here can come just from the table's end.
  if (!BitmapTableFits(bitmaps, e.offset, e.size)) return sink.fault(sink.context, ARCHIVE_TABLE_PAST_END, index, -1);
  return true;
}

// The fault of an entry's place, kInside for none.
constexpr ArchiveRuleFault kInside = ARCHIVE_TOO_MANY;  // never an entry's fault
ArchiveRuleFault PlaceFault(const ResourceHeader& header, const ResourceEntry& e) {
  if (!IsPosition(e.offset) || !IsPosition(e.size)) return ARCHIVE_ENTRY_LIMIT;
  // The sum is taken in 64 bits so that it cannot wrap. An entry may end exactly at the directory:
  // offset 25 with size 75 passes when dirOffset is 100.
  if (e.offset < kResourceHeaderSize || (int64_t)e.offset + e.size > header.dirOffset) return ARCHIVE_OUTSIDE;
  return kInside;
}

}  // namespace

// For a collection at offset 100 with size 200 and 4 bitmaps, the table takes 160 bytes, so
// tableOffset may run from 106 to 140.
bool BitmapTableFits(const BitmapCollectionHeader& header, int64_t offset, int64_t size) {
  int64_t table = header.tableOffset;
  return table >= offset + kBitmapHeaderSize && table + (int64_t)header.count * kBitmapEntrySize <= offset + size;
}

// True means that the sink did not stop the check, not that the header is sound: a sink that
// answers true to a fault gets the remaining tests as well.
bool CheckArchiveHeaderRules(const ResourceHeader& header, const ArchiveRuleSink& sink) {
  if (header.count > (uint32_t)kMaxResources && !sink.fault(sink.context, ARCHIVE_TOO_MANY, -1, -1)) return false;
  if (header.dirOffset < kResourceHeaderSize && !sink.fault(sink.context, ARCHIVE_DIRECTORY_IN_HEADER, -1, -1))
    return false;
  if (!IsPosition(header.dirOffset) && !sink.fault(sink.context, ARCHIVE_DIRECTORY_LIMIT, -1, -1)) return false;
  return true;
}

// `spans` is the caller's scratch space and needs room for `count` elements. As with the header
// rules, faults go to the sink, and false means it ended the check.
bool CheckArchiveDirectoryRules(const ResourceHeader& header, const ResourceEntry* directory, int32_t count,
                                ArchiveSpan* spans, const ArchiveRuleSink& sink) {
  int32_t nonEmpty = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ResourceEntry& e = directory[i];
    ArchiveRuleFault fault = PlaceFault(header, e);
    if (fault == kInside) {
      // Empty entries occupy no bytes and cannot overlap anything, so they stay out of the sort,
      // as do entries already reported as misplaced.
      if (e.size > 0) spans[nonEmpty++] = {e.offset, e.size, i};
    } else if (!sink.fault(sink.context, fault, i, -1)) {
      return false;
    }
  }
  SortByOffset(spans, nonEmpty);
  // Once sorted, comparing neighbours is enough to find whether any overlap exists. A span at 25
  // with size 75 ends at 100: a next offset of 100 is accepted, 99 is a fault.
  for (int32_t k = 1; k < nonEmpty; ++k) {
    if (spans[k - 1].offset + spans[k - 1].size > spans[k].offset &&
        !sink.fault(sink.context, ARCHIVE_OVERLAP, spans[k - 1].index, spans[k].index))
      return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    const ResourceEntry& e = directory[i];
    // The place is tested again because a sink may have let a misplaced entry pass; its collection
    // header must not be read from outside the data area.
    if (PlaceFault(header, e) == kInside && IsBitmapCollection(e.name) && !CheckCollection(e, i, sink)) return false;
  }
  return true;
}

// A failed seek or read sets *refused; a short read returns false without touching it. The flag is
// never cleared here, so the caller has to initialise it.
bool ReadInstalled(File* archive, int64_t position, void* buffer, uint32_t n, bool* refused) {
  int64_t got = FileSeek(archive, position) ? FileRead(archive, buffer, n) : -1;
  if (got < 0) *refused = true;
  return got == (int64_t)n;
}

namespace {

// The updater's wording of the first fault found.
struct FirstRefusal {
  File* archive;
  const ResourceEntry* directory;
  bool* refused;
  char* reason;
  size_t reasonSize;
  uint32_t count;
};

// Returning false ends the check at the first fault, so `reason` is written once. Header faults
// arrive with index -1, and their cases do not touch the directory; the default case words all
// collection faults alike.
bool Refuse(void* context, ArchiveRuleFault fault, int32_t first, int32_t second) {
  FirstRefusal* r = static_cast<FirstRefusal*>(context);
  switch (fault) {
    case ARCHIVE_TOO_MANY:
      snprintf(r->reason, r->reasonSize, "%u entries", r->count);
      break;
    case ARCHIVE_DIRECTORY_IN_HEADER:
    case ARCHIVE_DIRECTORY_LIMIT:
      snprintf(r->reason, r->reasonSize, "resource header");
      break;
    case ARCHIVE_ENTRY_LIMIT:
    case ARCHIVE_OUTSIDE:
      snprintf(r->reason, r->reasonSize, "%s: outside the data area", NameOf(r->directory[first].name).text);
      break;
    case ARCHIVE_OVERLAP:
      snprintf(r->reason, r->reasonSize, "resources overlap: %s, %s", NameOf(r->directory[first].name).text,
               NameOf(r->directory[second].name).text);
      break;
    default:
      snprintf(r->reason, r->reasonSize, "%s: table outside its resource", NameOf(r->directory[first].name).text);
      break;
  }
  return false;
}

bool ReadCollectionHeader(void* context, int32_t index, BitmapCollectionHeader* header) {
  FirstRefusal* r = static_cast<FirstRefusal*>(context);
  return ReadInstalled(r->archive, r->directory[index].offset, header, sizeof *header, r->refused);
}

}  // namespace

bool InstalledArchiveFits(File* archive, const ResourceHeader& header, ResourceEntry* directory, bool* refused,
                          char* reason, size_t reasonSize) {
  FirstRefusal refusal = {archive, directory, refused, reason, reasonSize, header.count};
  ArchiveRuleSink sink = {&refusal, Refuse, ReadCollectionHeader};
  // This must come before the read: Refuse never lets a fault pass, so the count is at most
  // kMaxResources afterwards. That bounds the bytes read into `directory`, which the caller must
  // size for 750 entries (34500 bytes), and the elements used in `spans`.
  if (!CheckArchiveHeaderRules(header, sink)) return false;
  if (!ReadInstalled(archive, header.dirOffset, directory, header.count * kResourceEntrySize, refused)) {
    snprintf(reason, reasonSize, "resource directory");
    return false;
  }
  ArchiveSpan spans[kMaxResources];
  return CheckArchiveDirectoryRules(header, directory, (int32_t)header.count, spans, sink);
}
