// Reading a built patch as the tool examines it: the trailer, the seal and
// the directory through the payload module's decoders, and the directory of
// each archive entry's delta.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/archive_format.h"
#include "payload/payload.h"
#include "tools/files.h"

namespace tool {

struct PatchImage {
  std::string path;
  FileHandle file;
  int64_t length = 0;
  PatchTrailer trailer{};
  bool sealed = false;  // the 12 bytes before the trailer carry a seal that fits the file
  PatchSeal seal{};
  std::vector<PatchEntry> entries;
  // The shared block's content once decoded (tools/coded_blocks.h,
  // SharedContentOf), for the blocks that take bytes from it.
  mutable bool sharedDecoded = false;
  mutable std::vector<uint8_t> shared;
};

// Opens the patch and reads its trailer, seal and directory. ToolError with
// the updater's own reading of the fault ("not a patch, or cut short", ...)
// when the directory cannot be loaded as the updater loads it. Messages name
// the file as `label` (default: `path`).
PatchImage LoadPatchImage(const std::string& path, const std::string& label = "");

// What the payload check reads of the patch, the total of its progress
// line: the whole file for the seal, then each entry's block once more.
uint64_t PayloadCheckLength(const PatchImage& patch);

// True when the file `path` ends in a patch trailer (its last 12 bytes begin
// with the patch magic); ToolError when it cannot be read.
bool EndsWithPatchTrailer(const std::string& path);

struct DeltaDirectory {
  ResourceHeader header{};
  std::vector<ResourceEntry> entries;
};

// The delta archive's header and directory inside an archive entry's block;
// ToolError when they do not lie inside the block.
DeltaDirectory ReadDeltaDirectory(const PatchImage& patch, const PatchEntry& entry);
// The same of a delta block of `size` bytes at `offset` of `file` (a decoded
// one, say); `where` names it in the ToolError.
DeltaDirectory ReadDeltaBlock(File* file, int64_t offset, int64_t size, const std::string& where);

// The length of the updater in front of the payload: where the coverage of
// an older build's payload-only seal begins, else where the first block or
// the directory does.
int64_t StubLength(const PatchImage& patch);
// The version text that the updater carries in its image (payload/version.h),
// searched for in the stub; "unknown" when it is not there.
std::string StubVersion(const PatchImage& patch);

std::string EntryName(const PatchEntry& entry);
std::string FlagsText(uint32_t flags);

}  // namespace tool
