// Writing the resource archive's layout.
#include "tools/archive_writer.h"

#include <algorithm>
#include <cstring>

#include "tools/checksums.h"

namespace tool {

// Lays out an archive through a sink addressed by position: zeros hold the header's place, and the
// real header overwrites them last. Append writes data and computes offset, size and checksum,
// while Place only records what the caller wrote; both fill the same slot table. Finish must come
// after them, since it takes the entries and the count from that table.
ArchiveWriter::ArchiveWriter(Sink sink) : sink_(std::move(sink)) {
  const uint8_t blank[kResourceHeaderSize] = {};
  sink_(0, blank, sizeof blank);
}

ArchiveWriter::ArchiveWriter(std::vector<uint8_t>* bytes)
    : ArchiveWriter([bytes](uint64_t position, const void* data, uint64_t n) {
        if (bytes->size() < position + n) bytes->resize(position + n);
        memcpy(bytes->data() + position, data, n);
      }) {}

// Slots may be filled in any order; skipped ones stay blank but still count in the header.
ResourceEntry& ArchiveWriter::Slot(size_t index) {
  if (directory_.size() <= index) directory_.resize(index + 1, ResourceEntry{});
  return directory_[index];
}

uint32_t ArchiveWriter::Append(size_t index, ResourceEntry entry, const std::vector<uint8_t>& bytes) {
  entry.offset = (uint32_t)end_;
  entry.size = (uint32_t)bytes.size();
  entry.checksum = ChecksumOf(bytes);
  if (!bytes.empty()) sink_(end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  Slot(index) = entry;
  return entry.offset;
}

void ArchiveWriter::Place(size_t index, const ResourceEntry& entry) {
  Slot(index) = entry;
  // The maximum keeps a resource placed lower down from moving the end back: with end_ at 100,
  // offset 40 and size 20 leave 100.
  end_ = std::max<uint64_t>(end_, (uint64_t)entry.offset + entry.size);
}

uint64_t ArchiveWriter::Finish(const char signature[13], uint32_t stamp, uint64_t dirOffset) {
  if (!directory_.empty()) sink_(dirOffset, directory_.data(), directory_.size() * kResourceEntrySize);
  ResourceHeader header;
  memcpy(header.signature, signature, sizeof header.signature);
  header.stamp = stamp;
  header.count = (uint32_t)directory_.size();
  header.dirOffset = (uint32_t)dirOffset;
  sink_(0, &header, kResourceHeaderSize);
  return dirOffset + directory_.size() * kResourceEntrySize;
}

ResourceEntry MakeResourceEntry(const std::string& name, uint32_t offset, uint32_t size, uint16_t aux,
                                uint32_t checksum) {
  ResourceEntry e;
  memset(&e, 0, sizeof e);
  // A longer name is cut to the field; one that fills it has no closing NUL.
  memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
  e.offset = offset;
  e.size = size;
  e.aux = aux;
  e.checksum = checksum;
  return e;
}

}  // namespace tool
