// The delta archive of an archive target: built from the old and the new
// archive, then proven by applying it with the updater's own patcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/archive_model.h"

namespace tool {

struct DeltaItem {
  std::string name;
  uint32_t offset = 0;  // inside the delta block
  uint32_t size = 0;
  bool collection = false;
  bool added = false;     // the old archive has no resource of this name
  uint32_t bitmaps = 0;   // a collection's bitmaps carried (the appended ones)
};

struct Delta {
  std::vector<uint8_t> block;  // header, resources, directory
  std::vector<DeltaItem> items;
};

// The delta that turns `oldArchive` into `newArchive`: every resource of the
// new archive whose bytes, aux or name spelling differ or that the old one
// lacks, in the new archive's directory order, each with the new entry's aux;
// a bitmap collection as the bitmaps appended to it (none when only its aux
// or spelling changed). A resource only the old archive has is left as it
// is. ToolError naming the resource for what an update cannot do: a
// collection changed other than by appending, a name twice in the new
// archive, more than 750 resources, sizes of 2^31 or more.
Delta BuildDelta(const ArchiveView& oldArchive, const ArchiveView& newArchive);

// Applies `delta` with the updater's archive patcher to a virtual copy of the
// old archive (the old file itself is not changed), checks that every
// resource of the new archive comes out with the same bytes (a collection:
// the same bitmaps, in order) and returns the checksum of the whole result.
uint32_t CheckDeltaResult(const ArchiveView& oldArchive, const ArchiveView& newArchive, const Delta& delta,
                          const std::string& targetName);

// Applies `delta` in place to the archive open as `archive` with the
// updater's patcher, as the updater does. ToolError with the updater's report.
void ApplyDelta(File* archive, const std::vector<uint8_t>& delta, const std::string& targetName,
                const std::string& label);

// ToolError naming the first resource of `expected` that `result` does not
// hold with the same bytes (collections compared with their positions made
// relative to the resource).
void RequireSameResources(const ArchiveView& result, const ArchiveView& expected);

}  // namespace tool
