// Resource archives as the tool reads them.
#include "tools/archive_model.h"

#include <algorithm>
#include <cstring>

#include "format/archive_rules.h"
#include "tools/fields.h"
#include "tools/files.h"
#include "tools/wording.h"

namespace tool {

// Reads a resource archive's header and directory into an ArchiveView and answers questions about
// its layout, names, resources and bitmap collections from that view. LoadArchive tests only what
// it needs to read the directory; the places of the resources are judged later by ArchiveFaults,
// which hands two callbacks to the format's rule checks and gathers their reports as text. The
// view keeps the File pointer it was given, and nothing here closes it, so the file has to stay
// open while faults, resources or collections are still to be read.
ArchiveView LoadArchive(File* file, const std::string& label) {
  ArchiveView archive;
  archive.label = label;
  archive.file = file;
  archive.length = LengthOrThrow(file, label);
  // A file of another kind read as an archive gives figures that mean
  // nothing; the reason says what does not fit instead of repeating them.
  const std::string notAnArchive = label + ": not a resource archive (";
  if (archive.length < (int64_t)kResourceHeaderSize)
    throw ToolError(notAnArchive + "shorter than the " + std::to_string(kResourceHeaderSize) + "-byte header)");
  ReadAt(file, 0, &archive.header, kResourceHeaderSize, label);
  // Summed in 64 bits, so that a large offset and count cannot wrap to a small end that would pass
  // the test below.
  int64_t dirEnd = (int64_t)archive.header.dirOffset + (int64_t)archive.header.count * kResourceEntrySize;
  if (archive.header.count > 0 && archive.header.dirOffset < kResourceHeaderSize)
    throw ToolError(notAnArchive + "its directory would overlap its header)");
  if (dirEnd > archive.length) throw ToolError(notAnArchive + "its directory would reach past the end of the file)");
  // Sized only after the directory is known to fit in the file, so a nonsense count cannot ask for
  // more entries than the file could hold.
  archive.entries.resize(archive.header.count);
  if (archive.header.count > 0)
    ReadAt(file, archive.header.dirOffset, archive.entries.data(), (uint64_t)archive.header.count * kResourceEntrySize,
           label);
  return archive;
}

std::string ResourceName(const ResourceEntry& entry) { return FieldText(entry.name, kResourceNameField); }

int FindResource(const std::vector<ResourceEntry>& entries, const char* name) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (ResourceNamesEqual(entries[i].name, name)) return (int)i;
  return -1;
}

// Positions in a collection count from the archive's first byte, hence the comparison with the
// entry's own offset. For an entry at 1000 of 500 bytes the table may end at 1500 at the latest;
// ending earlier is no fault, and ReadCollection counts the rest as trailing.
std::string CollectionShapeFault(const ResourceEntry& entry, const BitmapCollectionHeader& header) {
  int64_t start = entry.offset, end = (int64_t)entry.offset + entry.size;
  int64_t tableEnd = (int64_t)header.tableOffset + (int64_t)header.count * kBitmapEntrySize;
  if (header.tableOffset < start + kBitmapHeaderSize) return "its table lies before its data";
  if (tableEnd > end) return "its table reaches past the resource's end";
  return std::string();
}

namespace {

// The tool's wording of the rules' faults: the header's first, then each
// entry's in directory order, then the resources that share bytes.
struct FaultList {
  // Borrowed, and set before the checks run, because both callbacks reach the entries and the file
  // through it.
  const ArchiveView* archive;
  std::vector<std::string> header;
  // One slot for each directory entry, empty while it has no fault. A later fault of the same
  // entry replaces the earlier one, so a resource gives at most one line here.
  std::vector<std::string> perEntry;
  std::vector<std::string> overlaps;
};

bool ListFault(void* context, ArchiveRuleFault fault, int32_t first, int32_t second) {
  FaultList* list = static_cast<FaultList*>(context);
  const ArchiveView& archive = *list->archive;
  const std::string& label = archive.label;
  const ResourceHeader& h = archive.header;
  auto entry = [&](const std::string& what) {
    list->perEntry[(size_t)first] = label + ": resource " + ResourceName(archive.entries[(size_t)first]) + ": " + what;
  };
  switch (fault) {
    case ARCHIVE_TOO_MANY:
      list->header.push_back(label + ": " + Counted(h.count, "resource") + ", more than " +
                             std::to_string(kMaxResources));
      break;
    case ARCHIVE_DIRECTORY_IN_HEADER:
      break;  // an archive whose directory overlaps its header is refused when it is loaded
    case ARCHIVE_DIRECTORY_LIMIT:
      list->header.push_back(label + ": directory offset of 2^31 or more");
      break;
    case ARCHIVE_ENTRY_LIMIT:
      entry("position or size of 2^31 or more");
      break;
    case ARCHIVE_OUTSIDE:
      entry("lies outside the data area [25, " + std::to_string(h.dirOffset) + ")");
      break;
    case ARCHIVE_COLLECTION_SHORT:
      entry("bitmap collection too short for its header");
      break;
    case ARCHIVE_COLLECTION_UNREAD:
      break;  // the reader throws instead
    case ARCHIVE_TABLE_BEFORE_DATA:
    case ARCHIVE_TABLE_PAST_END: {
      const ResourceEntry& e = archive.entries[(size_t)first];
      BitmapCollectionHeader ch;
      // The callback receives only the entry's index, so the header is read again to let
      // CollectionShapeFault choose the wording for both cases.
      ReadAt(archive.file, e.offset, &ch, kBitmapHeaderSize, label);
      entry("bitmap collection: " + CollectionShapeFault(e, ch));
      break;
    }
    case ARCHIVE_OVERLAP:
      list->overlaps.push_back(label + ": resources " + ResourceName(archive.entries[(size_t)first]) + " and " +
                               ResourceName(archive.entries[(size_t)second]) + " share bytes");
      break;
  }
  return true;
}

bool ReadListedCollection(void* context, int32_t index, BitmapCollectionHeader* header) {
  const ArchiveView& archive = *static_cast<FaultList*>(context)->archive;
  ReadAt(archive.file, archive.entries[(size_t)index].offset, header, kBitmapHeaderSize, archive.label);
  return true;
}

}  // namespace

std::vector<std::string> ArchiveFaults(const ArchiveView& archive) {
  FaultList list;
  list.archive = &archive;
  // ListFault writes to these slots by index, so they must exist before the directory rules run.
  list.perEntry.resize(archive.entries.size());
  ArchiveRuleSink sink = {&list, ListFault, ReadListedCollection};
  CheckArchiveHeaderRules(archive.header, sink);
  std::vector<ArchiveSpan> spans(archive.entries.size());
  CheckArchiveDirectoryRules(archive.header, archive.entries.data(), (int32_t)archive.entries.size(), spans.data(),
                             sink);
  // Joined in a fixed order whatever order the checks report in; RequireSoundArchive throws the
  // first line, so a header fault takes precedence over one of a resource.
  std::vector<std::string> faults = list.header;
  for (const std::string& fault : list.perEntry)
    if (!fault.empty()) faults.push_back(fault);
  faults.insert(faults.end(), list.overlaps.begin(), list.overlaps.end());
  return faults;
}

void RequireSoundArchive(const ArchiveView& archive) {
  std::vector<std::string> faults = ArchiveFaults(archive);
  if (!faults.empty()) throw ToolError(faults.front());
}

std::vector<uint8_t> ReadResource(const ArchiveView& archive, size_t index) {
  const ResourceEntry& e = archive.entries[index];
  return ReadBytes(archive.file, e.offset, e.size, archive.label + ": resource " + ResourceName(e));
}

Collection ReadCollection(const ArchiveView& archive, size_t index) {
  const ResourceEntry& e = archive.entries[index];
  std::string where = archive.label + ": bitmap collection " + ResourceName(e);
  if (e.size < kBitmapHeaderSize) throw ToolError(where + ": too short for its header");
  Collection c;
  ReadAt(archive.file, e.offset, &c.header, kBitmapHeaderSize, where);
  // Must come before the table is read: it bounds the count by the resource's size and keeps the
  // two subtractions below from going negative.
  std::string shape = CollectionShapeFault(e, c.header);
  if (!shape.empty()) throw ToolError(where + ": " + shape);
  c.entries.resize(c.header.count);
  if (c.header.count > 0)
    ReadAt(archive.file, c.header.tableOffset, c.entries.data(), (uint64_t)c.header.count * kBitmapEntrySize, where);
  c.dataLength = c.header.tableOffset - e.offset - kBitmapHeaderSize;
  // With an entry at 1000 of 500 bytes and a table ending at 1480, this gives 1500 - 1480 = 20; it
  // is 0 when the table ends the resource.
  c.trailing = (uint32_t)((int64_t)e.offset + e.size - c.header.tableOffset - (int64_t)c.header.count * kBitmapEntrySize);
  return c;
}

std::vector<std::string> TwinNames(const ArchiveView& archive) {
  std::vector<std::string> faults;
  for (size_t j = 0; j < archive.entries.size(); ++j) {
    // The search finds entry j itself at the latest, so i is never -1 here. For the names A, b, a
    // only entry 2 is reported, against entry 0; a third equal name would be reported against
    // entry 0 too.
    int i = FindResource(archive.entries, archive.entries[j].name);
    if (i != (int)j)
      faults.push_back(archive.label + ": resource " + ResourceName(archive.entries[j]) + " (entry " +
                       std::to_string(j) + ") has the name of resource " + ResourceName(archive.entries[(size_t)i]) +
                       " (entry " + std::to_string(i) + ") ignoring letter case (the updater only ever finds the "
                       "first)");
  }
  return faults;
}

std::vector<uint8_t> NormalizedCollection(const ArchiveView& archive, size_t index) {
  const ResourceEntry& e = archive.entries[index];
  // Throws on a wrong shape, which guarantees that the header and table written back below lie
  // inside the bytes.
  Collection c = ReadCollection(archive, index);
  std::vector<uint8_t> bytes = ReadResource(archive, index);
  BitmapCollectionHeader h = c.header;
  // A table at 1300 in a resource at 1000 becomes 300. Only the copy in memory changes, not the
  // archive.
  h.tableOffset -= e.offset;
  memcpy(bytes.data(), &h, kBitmapHeaderSize);
  // Taken from the header as read, since h already holds the relative position.
  uint32_t tableAt = c.header.tableOffset - e.offset;
  for (size_t i = 0; i < c.entries.size(); ++i) {
    BitmapEntry b = c.entries[i];
    b.bitmapOffset -= e.offset;  // wraps for a bitmap before the resource; still compares exactly
    memcpy(bytes.data() + tableAt + i * kBitmapEntrySize, &b, kBitmapEntrySize);
  }
  return bytes;
}

}  // namespace tool
