// Resource archives, delta blocks and bitmap collections laid out byte for
// byte for the tests of the archive patcher, and the readers that check a
// patched archive against what it should hold. Independent of the patcher:
// it writes the records field by field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/messages.h"
#include "payload/payload.h"
#include "format/archive_format.h"

namespace testsupport {

// The bitmaps' data, the table (entries named prefix0, prefix1, ... with
// dimensions 64 x 64) and then `trailing`, as a collection lying at `at`.
std::string CollectionBytes(int64_t at, const std::vector<std::string>& bitmaps, const std::string& trailing = "",
                            const std::string& prefix = "bm");

struct Resource {
  std::string name;
  std::string bytes;  // the content of a plain resource
  uint16_t aux = 0;
  bool collection = false;  // laid out by CollectionBytes where it lands
  std::vector<std::string> bitmaps;
  std::string trailing;
  std::string prefix = "bm";
};

Resource Plain(const std::string& name, const std::string& bytes, uint16_t aux = 0);
Resource Bitmaps(const std::string& name, const std::vector<std::string>& bitmaps, const std::string& trailing = "",
                 const std::string& prefix = "bm");

// Header, the resources back to back from position 25 in the given order,
// the directory with every checksum, then `tail` behind the directory.
std::string BuildArchive(const std::vector<Resource>& resources, uint32_t stamp = 0x01020304,
                         const std::string& tail = "");

ResourceEntry Entry(const std::string& name, uint32_t offset, uint32_t size, uint16_t aux = 0, uint32_t checksum = 0);
// `data` is the file up to the directory (its first 25 bytes become the
// header); the entries are written behind it, then `tail`.
std::string AssembleArchive(std::string data, const std::vector<ResourceEntry>& entries, uint32_t stamp = 0x01020304,
                            const std::string& tail = "");

struct ArchiveView {
  ResourceHeader header;
  std::vector<ResourceEntry> entries;
};
ArchiveView ParseArchive(const std::string& bytes);
std::string NameOf(const ResourceEntry& entry);
std::string ContentOf(const std::string& archive, const ResourceEntry& entry);
// A field of a record read little-endian at a position of a byte string.
uint32_t U32At(const std::string& bytes, int64_t position);
uint16_t U16At(const std::string& bytes, int64_t position);

// The bitmaps a collection at `entry` holds, each read at its bitmapOffset
// with the length given; empty with a failure when the table does not fit.
std::vector<std::string> BitmapsOf(const std::string& archive, const ResourceEntry& entry,
                                   const std::vector<size_t>& lengths);

PatchEntry ArchivePatchEntry(const char* name, uint32_t dataOffset, uint32_t size, uint32_t newCRC,
                             uint32_t flags = PF_ARCHIVE);

}  // namespace testsupport
