// The shared block, the last step of coding a patch: the coded blocks that
// are alike (the texts of a release, the archives that all change one
// version string and list the same names) give their content or their
// streams to one block compressed once, and carry only the slice they take
// from it. It runs serially, after the entries were coded in parallel, so
// the same inputs give the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/encode.h"

namespace tool {

// The name the shared block's entry carries: it names the part in the
// updater's reports ("Error: Patch file is damaged (shared block: ...).").
inline constexpr char kSharedBlockName[] = "shared block";

struct SharedBlock {
  std::vector<uint8_t> block;  // the coded block; empty when no shared block pays
  uint32_t decodedCRC = 0;     // the checksum of its content, the entry's newCRC
  uint32_t joinedCRC = 0;      // the checksum of the joining blocks one behind
                               // the other in directory order, the entry's oldCRC
  size_t joined = 0;           // the entries that take bytes from it
};

// Chooses the entries that join the shared block: while its content stays
// within kMaxSharedLength (the smallest entries first) and only where an
// entry's part of the shared frame and its slice's block are smaller than
// its block on its own; and only when the patch as a whole gets smaller.
// Each joining entry's block becomes the block naming its slice (a whole
// file carried as it is becomes coded). Entries are left as they are when
// no shared block pays. ToolError when what it wrote does not decode.
SharedBlock JoinSharedBlock(std::vector<EncodedEntry>* entries);

}  // namespace tool
