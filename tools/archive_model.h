// Resource archives as the tool reads them: the header and directory in the
// updater's own records, the layout rules an archive has to keep, and the
// bitmap collections inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/archive_format.h"
#include "platform/file.h"

namespace tool {

struct ArchiveView {
  std::string label;  // the file's name, for messages
  File* file = nullptr;
  int64_t length = 0;
  ResourceHeader header{};
  std::vector<ResourceEntry> entries;
};

// Reads the header and the whole directory of the archive open as `file`.
// ToolError "LABEL: ..." when the header or the directory cannot be read.
ArchiveView LoadArchive(File* file, const std::string& label);

// Everything in the layout that the updater's archive patcher would not
// accept: more than 750 entries, a size or position of 2^31 or more, a
// resource outside the data area [25, dirOffset), two resources sharing a
// byte, a bitmap collection whose header does not fit. One line each,
// naming the resource.
std::vector<std::string> ArchiveFaults(const ArchiveView& archive);
// One line for each resource whose name equals an earlier one's under the
// archive's case folding, naming both: the updater only ever finds the first.
std::vector<std::string> TwinNames(const ArchiveView& archive);

// ToolError with the first of ArchiveFaults, if any.
void RequireSoundArchive(const ArchiveView& archive);

std::string ResourceName(const ResourceEntry& entry);
// Index of the first entry whose name equals `name` under the archive's
// case folding; -1 when there is none.
int FindResource(const std::vector<ResourceEntry>& entries, const char* name);

std::vector<uint8_t> ReadResource(const ArchiveView& archive, size_t index);

struct Collection {
  BitmapCollectionHeader header{};
  std::vector<BitmapEntry> entries;
  uint32_t dataLength = 0;  // bytes of bitmap data between the header and the table
  uint32_t trailing = 0;    // bytes behind the table inside the resource
};

// The shape of a bitmap collection inside its resource; empty when it
// fits, else the reason.
std::string CollectionShapeFault(const ResourceEntry& entry, const BitmapCollectionHeader& header);
// Reads the collection of entry `index`; ToolError when its shape is wrong.
Collection ReadCollection(const ArchiveView& archive, size_t index);
// The collection's bytes with every position in it (the table's and each
// bitmap's) made relative to the resource's first byte, so that the same
// collection compares equal wherever it lies.
std::vector<uint8_t> NormalizedCollection(const ArchiveView& archive, size_t index);

}  // namespace tool
