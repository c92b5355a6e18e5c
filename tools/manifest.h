// The manifest of a build: the targets of a patch, one a line, in work order.
#pragma once

#include <string>
#include <vector>

namespace tool {

struct ManifestTarget {
  std::string name;
  bool nocheck = false;
  bool archive = false;
  int line = 0;
};

// One target a line, in work order: the name, then the words "nocheck" and
// "archive" in any order; "#" starts a comment; blank lines are ignored; a
// word in double quotes may hold blanks and "#".
// ToolError "PATH:LINE: ..." for a line the updater could not take.
std::vector<ManifestTarget> ParseManifest(const std::string& text, const std::string& path);

// "PATH:LINE: ", the start of a message about a line of the manifest.
std::string ManifestWhere(const std::string& path, int line);

}  // namespace tool
