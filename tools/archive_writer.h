// The resource archive's layout, written in one place for every archive the
// tool makes (archive pack, the demo's archives, the delta archive of a
// patch): the 25-byte header's room first, the resources behind it, the
// directory behind the data, and the header last, when the directory's
// place and the count are known.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/archive_format.h"

namespace tool {

class ArchiveWriter {
 public:
  // Writes `n` bytes at `position` of the archive being made.
  using Sink = std::function<void(uint64_t position, const void* data, uint64_t n)>;

  // Writes the header's room (zeros) through `sink`.
  explicit ArchiveWriter(Sink sink);
  // The same into `bytes`, grown as the archive is written.
  explicit ArchiveWriter(std::vector<uint8_t>* bytes);

  // Where the next appended resource begins: the end of the data so far.
  uint64_t end() const { return end_; }

  // Writes `bytes` behind the data so far as the resource of directory slot
  // `index`: `entry` gives its name and aux, the writer its offset, size and
  // checksum. Returns its offset.
  uint32_t Append(size_t index, ResourceEntry entry, const std::vector<uint8_t>& bytes);
  // Records in slot `index` a resource the caller wrote at `entry.offset`.
  void Place(size_t index, const ResourceEntry& entry);

  // Writes the directory (every slot, in slot order) at `dirOffset` and the
  // header in front of all. Returns the archive's length.
  uint64_t Finish(const char signature[13], uint32_t stamp, uint64_t dirOffset);
  // The directory behind the data written.
  uint64_t Finish(const char signature[13], uint32_t stamp) { return Finish(signature, stamp, end_); }

  const std::vector<ResourceEntry>& directory() const { return directory_; }

 private:
  ResourceEntry& Slot(size_t index);

  Sink sink_;
  uint64_t end_ = kResourceHeaderSize;
  std::vector<ResourceEntry> directory_;
};

// A directory entry: `name` in its 32-byte field, NUL-padded.
ResourceEntry MakeResourceEntry(const std::string& name, uint32_t offset, uint32_t size, uint16_t aux,
                                uint32_t checksum);

}  // namespace tool
