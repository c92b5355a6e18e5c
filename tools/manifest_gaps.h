// What a manifest leaves out or lists for nothing: files that differ between
// the two installations but are not targets, files of the old installation
// that the new one lacks (a patch cannot remove them), and listed targets
// that are the same in both. Each is a warning of the build.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/manifest.h"

namespace tool {

// Hands every gap of `targets` between the folders `oldDir` and `newDir` to
// `warn`, one line each, in name order: unlisted files first, then listed
// ones that did not change (only with `unchanged`). Names compare ignoring
// letter case, as the updater finds them; ORDER_DE.DOC, which the updater
// deletes, may be missing from the new folder. Subfolders are not looked at,
// nor the files of `inputs` (the manifest and the stub, should they lie in a
// folder).
void FindManifestGaps(const std::string& oldDir, const std::string& newDir, const std::vector<ManifestTarget>& targets,
                      const std::vector<std::string>& inputs, bool unchanged,
                      const std::function<void(const std::string&)>& warn);

}  // namespace tool
