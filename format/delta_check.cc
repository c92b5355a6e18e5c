// The payload check's test of a delta archive.
#include "format/delta_check.h"

#include <cstdio>

#include "checksum/crc.h"
#include "format/archive_format.h"

namespace {

// Each format names the entry first and the resource second. A format with a single %s leaves the
// second argument unused, so callers without a resource rely on the empty default.
PayloadVerdict Damaged(char* reason, size_t reasonSize, const char* format, const char* entryName,
                       const char* resourceName = "") {
  snprintf(reason, reasonSize, format, entryName, resourceName);
  return PAYLOAD_DAMAGED;
}

PayloadVerdict Unreadable(char* reason, size_t reasonSize) {
  snprintf(reason, reasonSize, "unreadable");
  return PAYLOAD_UNREADABLE;
}

}  // namespace

PayloadVerdict CheckDeltaArchive(File* patch, const PatchEntry& entry, uint8_t* buffer, char* reason,
                                 size_t reasonSize) {
  const int64_t block = entry.dataOffset, blockSize = entry.size;
  ResourceHeader header;
  if (blockSize < (int64_t)sizeof header) return Damaged(reason, reasonSize, "%s: delta header", entry.name);
  if (!ReadItemAt(patch, block, &header, sizeof header)) return Unreadable(reason, reasonSize);
  // The count is tested before the directory is read, because it bounds how much the read puts
  // into `buffer`. The end of the directory is summed in 64 bits, so a dirOffset near 2^32 cannot
  // wrap round to a small value and pass.
  if (header.count > (uint32_t)kMaxResources ||
      (int64_t)header.dirOffset + (int64_t)header.count * kResourceEntrySize > blockSize)
    return Damaged(reason, reasonSize, "%s: delta directory", entry.name);
  ResourceEntry* directory = reinterpret_cast<ResourceEntry*>(buffer);  // 34500 bytes at most
  if (!ReadItemAt(patch, block + header.dirOffset, directory, header.count * kResourceEntrySize))
    return Unreadable(reason, reasonSize);

  for (uint32_t i = 0; i < header.count; ++i) {
    const ResourceEntry& resource = directory[i];
    const NameText name = NameOf(resource.name);
    // Resource offsets count from the start of the block, not of the patch file; `block` is added
    // only for the reads.
    if ((int64_t)resource.offset + resource.size > blockSize)
      return Damaged(reason, reasonSize, "%s: %s: outside the delta", entry.name, name.text);
    uint32_t checksum = 0;
    if (!RangeCRC(patch, block + resource.offset, resource.size, &checksum)) return Unreadable(reason, reasonSize);
    if (checksum != resource.checksum) return Damaged(reason, reasonSize, "%s: %s: checksum", entry.name, name.text);
    if (!IsBitmapCollection(resource.name)) continue;
    // The merge's own test, and the table behind the data: the shape of a
    // collection is all that the patcher trusts of it.
    BitmapCollectionHeader bitmaps;
    if (resource.size < sizeof bitmaps)
      return Damaged(reason, reasonSize, "%s: %s: bitmap table", entry.name, name.text);
    if (!ReadItemAt(patch, block + resource.offset, &bitmaps, sizeof bitmaps)) return Unreadable(reason, reasonSize);
    const int64_t r = resource.offset, s = resource.size, table = bitmaps.tableOffset;
    // The table offset counts from the start of the delta too, and the table must end exactly
    // where the resource ends. With a 6-byte header and 40-byte entries, a resource at 1000 of 100
    // bytes holding 2 bitmaps needs its table at 1020: 1100 - 1020 = 80.
    if (table < r + kBitmapHeaderSize || r + s - table != (int64_t)bitmaps.count * kBitmapEntrySize)
      return Damaged(reason, reasonSize, "%s: %s: bitmap table", entry.name, name.text);
  }
  return PAYLOAD_SOUND;
}
