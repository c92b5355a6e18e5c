// The build's proof: the written patch applied by the updater's own engine to
// a virtual copy of the old installation, every target's result compared with
// the new installation. What the payload format could have carried and did
// not is a fault of the build; what it cannot carry (the archive's stamp,
// which the updater always sets, bytes no resource holds, the resources'
// file order, a resource only the old archive has) is named for a warning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tools/patch_file.h"

namespace tool {

// One target of the patch, in its directory order.
struct ProofTarget {
  std::optional<std::filesystem::path> oldPath;  // absent: the patch creates it
  std::filesystem::path newPath;
};

// Applies every entry of the patch at `patchPath` (messages name it `label`)
// to a virtual copy of its old file, as the updater's verification and update
// pass would, and compares the result with the new file. Returns one line for
// each difference the format cannot carry, naming the file, the resource
// and the reason; nothing is written anywhere. ToolError "LABEL: the proof
// failed: ..." for any other difference, or when the updater would refuse or
// fail on the old installation.
std::vector<std::string> ProvePatch(const std::string& patchPath, const std::string& label,
                                    const std::vector<ProofTarget>& targets);

// Whether the update pass's work on `entry` (an archive's delta, decoded
// where coded) applied silently to a virtual copy of the installed archive
// open as `installed` gives an archive with the entry's newCRC. Nothing is
// written anywhere.
bool ArchiveUpdateGivesNew(const PatchImage& patch, const PatchEntry& entry, File* installed, int64_t length);

}  // namespace tool
