// What a compact patch without a resource table can still say of an
// installed archive that is not the one it expects: each resource that one
// of its delta pieces starts from is decoded from the installed resource of
// that name, and where the result is not the resource the patch carries,
// the installed one is not the base the patch was built from. A change in
// bytes the delta does not read is not seen, and no other resource is
// looked at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/archive_model.h"
#include "tools/patch_file.h"

namespace tool {

enum BaseVerdict {
  BASE_AS_EXPECTED,
  BASE_MISSING,       // no installed resource of the name
  BASE_OUT_OF_FILE,   // its directory entry reaches past the end of the file
  BASE_OTHER_LENGTH,  // not the length the delta starts from
  BASE_OTHER_CONTENT, // decoded from it, the delta does not give the resource the patch carries
  // A delta archive whose directory the decoder derives carries no checksum
  // of each resource, only its own: this base has the right length, but the
  // content of the bases is judged together and one of them is not right,
  // or a base beside it is already missing or of another length.
  BASE_JUDGED_TOGETHER,
  // A derived delta archive that carries no checksum of its own content
  // either: its result is proven only as the whole archive, so where that
  // is not the new one, the fault may be this base, another, or any other
  // resource of the installed archive.
  BASE_JUDGED_WITH_ARCHIVE,
};

struct DeltaBase {
  std::string name;
  BaseVerdict verdict = BASE_AS_EXPECTED;
  uint32_t installedLength = 0;
  uint32_t expectedLength = 0;
};

// One finding per resource the coded archive entry `entry` starts a delta
// piece from, in the order of the pieces; none for a classic entry or one
// coded whole. ToolError when the block cannot be read or decoded.
std::vector<DeltaBase> CheckDeltaBases(const PatchImage& patch, const PatchEntry& entry, const ArchiveView& installed);

}  // namespace tool
