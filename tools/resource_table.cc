// Writing and reading the old archives' resource checksums of a patch.
#include "tools/resource_table.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "payload/payload.h"
#include "tools/checksums.h"
#include "tools/files.h"

namespace tool {

namespace {

// Turns the resource lists of old archives into a table of fixed-size records, stored plain or as
// one zstd frame, and reads it back. OldResourcesOf builds each list, EncodeResourceTable writes
// the records and ends them with a footer of magic, length and checksum, and ReadResourceTable
// finds that footer directly before the patch's directory and works back from it. A table that is
// absent or does not fit its own figures gives nullopt.
constexpr uint32_t kFooterSize = 12;
// The name field, then four bytes each for size and checksum.
constexpr uint32_t kRecordSize = kResourceNameField + 8;

void PutU32At(std::vector<uint8_t>* out, uint32_t value) {
  uint8_t raw[4];
  PutU32(raw, value);
  out->insert(out->end(), raw, raw + 4);
}

}  // namespace

// A bitmap collection is summed in its normalized form, so the result compares only with checksums
// made by this same rule.
uint32_t ContentChecksum(const ArchiveView& archive, size_t index) {
  const ResourceEntry& e = archive.entries[index];
  if (IsBitmapCollection(e.name)) {
    try {
      return ChecksumOf(NormalizedCollection(archive, index));
    } catch (const ToolError&) {
      // A collection of the wrong shape: its bytes as they are.
    }
  }
  return RangeChecksum(archive.file, e.offset, e.size, archive.label);
}

OldResources OldResourcesOf(uint32_t entryIndex, const ArchiveView& archive) {
  OldResources old;
  old.entryIndex = entryIndex;
  for (size_t i = 0; i < archive.entries.size(); ++i) {
    ResourceEntry kept = archive.entries[i];
    // Replaces the checksum from the archive's directory in the copy only; the archive's own entry
    // stays as it is.
    kept.checksum = ContentChecksum(archive, i);
    old.resources.push_back(kept);
  }
  return old;
}

std::vector<uint8_t> EncodeResourceTable(const std::vector<OldResources>& archives, bool compressed) {
  std::vector<uint8_t> out;
  // No archives means no bytes at all, not even a footer.
  if (archives.empty()) return out;
  for (const OldResources& a : archives) {
    PutU32At(&out, a.entryIndex);
    PutU32At(&out, (uint32_t)a.resources.size());
    for (const ResourceEntry& e : a.resources) {
      out.insert(out.end(), e.name, e.name + kResourceNameField);
      PutU32At(&out, e.size);
      PutU32At(&out, e.checksum);
    }
  }
  if (compressed) {
    std::vector<uint8_t> frame(ZSTD_compressBound(out.size()));
    const size_t n = ZSTD_compress(frame.data(), frame.size(), out.data(), out.size(), 19);
    if (ZSTD_isError(n)) throw ToolError(std::string("zstd: ") + ZSTD_getErrorName(n));
    frame.resize(n);
    out = std::move(frame);
  }
  // Both are taken before the footer is appended and cover the bytes as stored, so the reader can
  // check a frame before it decompresses it.
  const uint32_t length = (uint32_t)out.size(), checksum = ChecksumOf(out);
  PutU32At(&out, compressed ? kCompressedTableMagic : kResourceTableMagic);
  PutU32At(&out, length);
  PutU32At(&out, checksum);
  return out;
}

std::optional<ResourceTable> ReadResourceTable(const PatchImage& patch) {
  const int64_t end = patch.trailer.dirOffset;
  // The table lies behind every block.
  int64_t blocksEnd = 0;
  for (const PatchEntry& e : patch.entries) blocksEnd = std::max<int64_t>(blocksEnd, (int64_t)e.dataOffset + e.size);
  // The table must fit between the last block and the directory: with blocks ending at 8000 and
  // the directory at 8500, the footer starts at 8488 and length may be at most 488.
  if (end - blocksEnd < kFooterSize || end > patch.length) return std::nullopt;
  uint8_t footer[kFooterSize];
  ReadAt(patch.file.get(), end - kFooterSize, footer, kFooterSize, patch.path);
  const uint32_t magic = GetU32(footer), length = GetU32(footer + 4);
  if ((magic != kResourceTableMagic && magic != kCompressedTableMagic) || length > end - kFooterSize - blocksEnd)
    return std::nullopt;
  std::vector<uint8_t> bytes = ReadBytes(patch.file.get(), end - kFooterSize - length, length, patch.path);
  if (ChecksumOf(bytes) != GetU32(footer + 8)) return std::nullopt;
  ResourceTable table;
  table.compressed = magic == kCompressedTableMagic;
  // Counts the footer too, so the table starts this many bytes before the directory.
  table.length = length + kFooterSize;
  if (magic == kCompressedTableMagic) {
    // No more records than the patch has archive entries can hold.
    const uint64_t most = (uint64_t)patch.entries.size() * (8 + (uint64_t)kMaxResources * kRecordSize);
    // The size claimed by the frame is bounded before it sizes the buffer. ZSTD_compress records
    // it in the frame, so a table written here has one.
    const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > most) return std::nullopt;
    std::vector<uint8_t> records((size_t)size);
    const size_t n = ZSTD_decompress(records.data(), records.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n) || n != records.size()) return std::nullopt;
    bytes = std::move(records);
  }
  std::vector<OldResources>& archives = table.archives;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return std::nullopt;
    OldResources a;
    a.entryIndex = GetU32(&bytes[at]);
    const uint32_t count = GetU32(&bytes[at + 4]);
    at += 8;
    // Dividing the bytes left by the record size avoids a product that could overflow.
    if (count > (uint32_t)kMaxResources || (bytes.size() - at) / kRecordSize < count) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i, at += kRecordSize) {
      // The table holds no offsets, so the fields not set below stay zero.
      ResourceEntry e{};
      memcpy(e.name, &bytes[at], kResourceNameField);
      e.size = GetU32(&bytes[at + kResourceNameField]);
      e.checksum = GetU32(&bytes[at + kResourceNameField + 4]);
      a.resources.push_back(e);
    }
    archives.push_back(a);
  }
  return table;
}

}  // namespace tool
