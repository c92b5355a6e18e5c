// The old archives' resource checksums that a patch carries for the maker's
// tool: `check --dir` names each resource of an installed archive that is
// not what the patch expects. The updater does not read them.
//
// The table stands right in front of the patch's directory, behind the last
// data block, where readers of the payload skip: for each archive entry its
// index in the directory (u32) and resource count (u32), then per resource
// its name field (32 bytes), size (u32) and checksum (u32,
// ContentChecksum); then a 12-byte
// footer: the magic 0x4D555352 ("RSUM"), the table's length in front of the
// footer, and the checksum of those bytes. Little-endian. The seal covers
// it with the rest of the file. A compact patch carries the table only when
// its maker asks for it (on a small update it is longer than all the coded
// entries), with the same records as one zstd frame (with its content size)
// under the magic 0x5A555352 ("RSUZ"): the names and sizes compress to a
// quarter.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/archive_format.h"
#include "tools/archive_model.h"
#include "tools/patch_file.h"

namespace tool {

constexpr uint32_t kResourceTableMagic = 0x4D555352;  // "RSUM"
constexpr uint32_t kCompressedTableMagic = 0x5A555352;  // "RSUZ"

struct OldResources {
  uint32_t entryIndex = 0;
  std::vector<ResourceEntry> resources;  // name, size and checksum are kept
};

// The checksum of resource `index` of the archive as the table keeps it:
// of its bytes as they are (not as its directory entry says), and for a
// bitmap collection of its bytes with every position made relative to the
// resource, so that one that only moved keeps it.
uint32_t ContentChecksum(const ArchiveView& archive, size_t index);

// The resources of the archive of entry `entryIndex`, with ContentChecksum.
OldResources OldResourcesOf(uint32_t entryIndex, const ArchiveView& archive);

// The table's bytes, footer included; empty when there is no archive entry.
// `compressed` writes the records as one zstd frame (a compact patch).
std::vector<uint8_t> EncodeResourceTable(const std::vector<OldResources>& archives, bool compressed = false);

struct ResourceTable {
  bool compressed = false;  // RSUZ, as a compact patch carries it
  uint32_t length = 0;      // bytes in the patch, the footer included
  std::vector<OldResources> archives;
};

// The table of `patch`, when it carries one that reads whole (its footer in
// front of the directory, inside the payload, its checksum right); none for
// a patch of an older build or a compact one built without it.
std::optional<ResourceTable> ReadResourceTable(const PatchImage& patch);

}  // namespace tool
