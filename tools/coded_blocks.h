// Coded blocks as the tool reads them: the header and, for a delta archive,
// its pieces, read with the format's own layout (codec/coded_format.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/coded_format.h"
#include "tools/archive_model.h"
#include "tools/patch_file.h"

namespace tool {

struct CodedLayout {
  CodedHeader header{};
  StreamsLead lead{};  // CODING_DELTA and CODING_ARCHIVE
  // CODING_SHARED: where its content lies in the shared block's.
  uint32_t sharedOffset = 0;
  std::vector<PieceHeader> pieces;  // CODING_ARCHIVE only
  // CODING_ARCHIVE: the decoded delta archive with the bytes of its delta
  // pieces left zero. Its header and directory are in stored pieces, or
  // derived from header and directory pieces (`derived`): then the
  // checksum of a resource its delta piece gives is left 0, since only the
  // installed base tells it.
  std::vector<uint8_t> skeleton;
  bool derived = false;
  // The resources of a derived directory whose name is that of a base
  // given by its index: the installed archive names them, so the
  // skeleton's name is left empty. Directory entry -> index of the base.
  std::map<uint32_t, uint32_t> namedByBase;
};

// The shared block's content (the first entry, when it carries PF_SHARED),
// decoded once; empty when there is none. ToolError when it does not decode.
const std::vector<uint8_t>& SharedContentOf(const PatchImage& patch);
// The same as the decoder takes it.
SharedContent SharedOf(const PatchImage& patch);

// True when the block takes bytes from the shared block.
bool JoinsShared(const CodedLayout& layout);

// The layout of a PF_CODED entry's block; ToolError when it cannot be read
// or its header is not a coded block's.
CodedLayout ReadCodedLayout(const PatchImage& patch, const PatchEntry& entry);

// The decoded delta archive of a coded archive entry (the classic block),
// its delta pieces read from the resources of `installed`, the archive the
// patch updates. ToolError when it does not decode.
std::vector<uint8_t> DecodeDeltaArchive(const PatchImage& patch, const PatchEntry& entry, const ArchiveView& installed);

}  // namespace tool
