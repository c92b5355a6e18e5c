/*
 * Lays resource archives out as byte strings and cuts them apart again. BuildArchive puts each
 * resource at the current end of the data and notes a directory entry for it; AssembleArchive then
 * fills in the header and writes the directory and the tail. For checking, ParseArchive yields the
 * entries, whose offsets and sizes ContentOf and BitmapsOf use to cut out content. Positions count
 * from the archive's first byte, also inside a collection.
 */
#include "tests/support/archive_builder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/payload_builder.h"

namespace testsupport {

namespace {

// Shifts put the low byte first on any host: 0x01020304 becomes 04 03 02 01. The string must
// already reach at + 4, as operator[] does not extend it.
void Put32(std::string& s, int64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[(size_t)at + i] = (char)(v >> (8 * i));
}
void Put16(std::string& s, int64_t at, uint16_t v) {
  s[(size_t)at] = (char)v;
  s[(size_t)at + 1] = (char)(v >> 8);
}

// The fields are packed without gaps, 32 + 4 + 4 + 2 + 4 = 46 bytes, which leaves the checksum at
// 42, off a 4-byte boundary.
std::string EntryBytes(const ResourceEntry& e) {
  std::string raw(kResourceEntrySize, '\0');
  memcpy(raw.data(), e.name, kResourceNameField);
  Put32(raw, 32, e.offset);
  Put32(raw, 36, e.size);
  Put16(raw, 40, e.aux);
  Put32(raw, 42, e.checksum);
  return raw;
}

}  // namespace

// Starts at the highest byte; at() throws on a position past the end, so a bad offset in a patched
// archive ends the test instead of reading stray memory.
uint32_t U32At(const std::string& bytes, int64_t p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | (uint8_t)bytes.at((size_t)p + i);
  return v;
}
uint16_t U16At(const std::string& bytes, int64_t p) {
  return (uint16_t)((uint8_t)bytes.at((size_t)p) | ((uint8_t)bytes.at((size_t)p + 1) << 8));
}

// Two bitmaps of 457 bytes at 25 get the positions 31 and 488 and the table position 945; the
// table's 80 bytes end at 1025. The result is valid only at the `at` it was made for.
std::string CollectionBytes(int64_t at, const std::vector<std::string>& bitmaps, const std::string& trailing,
                            const std::string& prefix) {
  std::string data;
  std::vector<int64_t> positions;
  for (const auto& b : bitmaps) {
    positions.push_back(at + 6 + (int64_t)data.size());
    data += b;
  }
  std::string out(6, '\0');
  Put16(out, 0, (uint16_t)bitmaps.size());
  Put32(out, 2, (uint32_t)(at + 6 + data.size()));
  out += data;
  for (size_t i = 0; i < bitmaps.size(); ++i) {
    std::string entry(kBitmapEntrySize, '\0');
    std::string name = prefix + std::to_string(i);
    memcpy(entry.data(), name.data(), name.size());
    Put32(entry, 32, (uint32_t)positions[i]);
    Put16(entry, 36, 64);
    Put16(entry, 38, 64);
    out += entry;
  }
  return out + trailing;
}

Resource Plain(const std::string& name, const std::string& bytes, uint16_t aux) {
  Resource r;
  r.name = name;
  r.bytes = bytes;
  r.aux = aux;
  return r;
}

Resource Bitmaps(const std::string& name, const std::vector<std::string>& bitmaps, const std::string& trailing,
                 const std::string& prefix) {
  Resource r;
  r.name = name;
  r.collection = true;
  r.bitmaps = bitmaps;
  r.trailing = trailing;
  r.prefix = prefix;
  return r;
}

ResourceEntry Entry(const std::string& name, uint32_t offset, uint32_t size, uint16_t aux, uint32_t checksum) {
  ResourceEntry e;
  memset(&e, 0, sizeof e);
  // A name that fills the field has no terminating zero, which is why NameOf bounds its search.
  memcpy(e.name, name.data(), std::min(name.size(), (size_t)kResourceNameField));
  e.offset = offset;
  e.size = size;
  e.aux = aux;
  e.checksum = checksum;
  return e;
}

std::string AssembleArchive(std::string data, const std::vector<ResourceEntry>& entries, uint32_t stamp,
                            const std::string& tail) {
  if (data.size() < kResourceHeaderSize) data.resize(kResourceHeaderSize, '\0');
  memcpy(data.data(), kArchiveSignature, sizeof kArchiveSignature);
  Put32(data, 13, stamp);
  Put32(data, 17, (uint32_t)entries.size());
  // Must come before the entries are appended: the size at this point is where the directory
  // begins.
  Put32(data, 21, (uint32_t)data.size());
  for (const auto& e : entries) data += EntryBytes(e);
  return data + tail;
}

std::string BuildArchive(const std::vector<Resource>& resources, uint32_t stamp, const std::string& tail) {
  std::string data(kResourceHeaderSize, '\0');
  std::vector<ResourceEntry> entries;
  for (const auto& r : resources) {
    // A collection can be laid out only now that its position is known, and the checksum below
    // covers the positions written into it.
    std::string bytes = r.collection ? CollectionBytes((int64_t)data.size(), r.bitmaps, r.trailing, r.prefix) : r.bytes;
    entries.push_back(Entry(r.name, (uint32_t)data.size(), (uint32_t)bytes.size(), r.aux, Checksum(bytes)));
    data += bytes;
  }
  return AssembleArchive(data, entries, stamp, tail);
}

ArchiveView ParseArchive(const std::string& bytes) {
  ArchiveView view;
  memcpy(&view.header, bytes.data(), sizeof view.header);
  for (uint32_t i = 0; i < view.header.count; ++i) {
    ResourceEntry e;
    // Copied, not cast, since an entry may lie at any alignment.
    memcpy(&e, bytes.data() + view.header.dirOffset + i * kResourceEntrySize, sizeof e);
    view.entries.push_back(e);
  }
  return view;
}

std::string NameOf(const ResourceEntry& entry) { return std::string(entry.name, strnlen(entry.name, kResourceNameField)); }

std::string ContentOf(const std::string& archive, const ResourceEntry& entry) {
  return archive.substr(entry.offset, entry.size);
}

std::vector<std::string> BitmapsOf(const std::string& archive, const ResourceEntry& entry,
                                   const std::vector<size_t>& lengths) {
  uint16_t count = U16At(archive, entry.offset);
  uint32_t table = U32At(archive, entry.offset + 2);
  EXPECT_EQ(count, lengths.size()) << NameOf(entry);
  EXPECT_GE(table, entry.offset + 6) << NameOf(entry);
  EXPECT_LE((int64_t)table + 40 * count, (int64_t)entry.offset + entry.size) << NameOf(entry);
  std::vector<std::string> out;
  // The expectations above record a failure and go on, so a wrong count has to leave here, before
  // it indexes `lengths`.
  if (count != lengths.size()) return out;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t at = U32At(archive, table + 40 * i + 32);
    out.push_back(archive.substr(at, lengths[i]));
  }
  return out;
}

PatchEntry ArchivePatchEntry(const char* name, uint32_t dataOffset, uint32_t size, uint32_t newCRC, uint32_t flags) {
  PatchEntry e;
  memset(&e, 0, sizeof e);
  // The last byte stays zero from the memset, so a name too long is cut but still terminated.
  strncpy(e.name, name, kNameField - 1);
  e.dataOffset = dataOffset;
  e.size = size;
  e.newCRC = newCRC;
  e.flags = flags;
  return e;
}

}  // namespace testsupport
