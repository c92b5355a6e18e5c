// Resource archives as the tool reads them.
#include "tools/archive_model.h"

#include <algorithm>
#include <cstring>

#include "tools/fields.h"
#include "tools/files.h"
#include "tools/wording.h"

namespace tool {

namespace {

constexpr int64_t kLimit = INT64_C(0x80000000);  // positions and sizes stay below 2^31

}  // namespace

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
  int64_t dirEnd = (int64_t)archive.header.dirOffset + (int64_t)archive.header.count * kResourceEntrySize;
  if (archive.header.count > 0 && archive.header.dirOffset < kResourceHeaderSize)
    throw ToolError(notAnArchive + "its directory would overlap its header)");
  if (dirEnd > archive.length) throw ToolError(notAnArchive + "its directory would reach past the end of the file)");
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

std::string CollectionShapeFault(const ResourceEntry& entry, const BitmapCollectionHeader& header) {
  int64_t start = entry.offset, end = (int64_t)entry.offset + entry.size;
  int64_t tableEnd = (int64_t)header.tableOffset + (int64_t)header.count * kBitmapEntrySize;
  if (header.tableOffset < start + kBitmapHeaderSize) return "its table lies before its data";
  if (tableEnd > end) return "its table reaches past the resource's end";
  return std::string();
}

std::vector<std::string> ArchiveFaults(const ArchiveView& archive) {
  std::vector<std::string> faults;
  const std::string& label = archive.label;
  const ResourceHeader& h = archive.header;
  if (h.count > (uint32_t)kMaxResources)
    faults.push_back(label + ": " + Counted(h.count, "resource") + ", more than " + std::to_string(kMaxResources));
  if (h.dirOffset >= kLimit) faults.push_back(label + ": directory offset of 2^31 or more");
  struct Span {
    int64_t start, end;
    size_t index;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < archive.entries.size(); ++i) {
    const ResourceEntry& e = archive.entries[i];
    std::string where = label + ": resource " + ResourceName(e) + ": ";
    if (e.offset >= kLimit || e.size >= kLimit) {
      faults.push_back(where + "position or size of 2^31 or more");
      continue;
    }
    int64_t end = (int64_t)e.offset + e.size;
    if (e.offset < kResourceHeaderSize || end > h.dirOffset) {
      faults.push_back(where + "lies outside the data area [25, " + std::to_string(h.dirOffset) + ")");
      continue;
    }
    if (e.size > 0) spans.push_back({e.offset, end, i});
    if (IsBitmapCollection(e.name)) {
      if (e.size < kBitmapHeaderSize) {
        faults.push_back(where + "bitmap collection too short for its header");
        continue;
      }
      BitmapCollectionHeader ch;
      ReadAt(archive.file, e.offset, &ch, kBitmapHeaderSize, label);
      std::string shape = CollectionShapeFault(e, ch);
      if (!shape.empty()) faults.push_back(where + "bitmap collection: " + shape);
    }
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].start < spans[k - 1].end)
      faults.push_back(label + ": resources " + ResourceName(archive.entries[spans[k - 1].index]) + " and " +
                       ResourceName(archive.entries[spans[k].index]) + " share bytes");
  }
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
  std::string shape = CollectionShapeFault(e, c.header);
  if (!shape.empty()) throw ToolError(where + ": " + shape);
  c.entries.resize(c.header.count);
  if (c.header.count > 0)
    ReadAt(archive.file, c.header.tableOffset, c.entries.data(), (uint64_t)c.header.count * kBitmapEntrySize, where);
  c.dataLength = c.header.tableOffset - e.offset - kBitmapHeaderSize;
  c.trailing = (uint32_t)((int64_t)e.offset + e.size - c.header.tableOffset - (int64_t)c.header.count * kBitmapEntrySize);
  return c;
}

std::vector<std::string> TwinNames(const ArchiveView& archive) {
  std::vector<std::string> faults;
  for (size_t j = 0; j < archive.entries.size(); ++j) {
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
  Collection c = ReadCollection(archive, index);
  std::vector<uint8_t> bytes = ReadResource(archive, index);
  BitmapCollectionHeader h = c.header;
  h.tableOffset -= e.offset;
  memcpy(bytes.data(), &h, kBitmapHeaderSize);
  uint32_t tableAt = c.header.tableOffset - e.offset;
  for (size_t i = 0; i < c.entries.size(); ++i) {
    BitmapEntry b = c.entries[i];
    b.bitmapOffset -= e.offset;  // wraps for a bitmap before the resource; still compares exactly
    memcpy(bytes.data() + tableAt + i * kBitmapEntrySize, &b, kBitmapEntrySize);
  }
  return bytes;
}

}  // namespace tool
