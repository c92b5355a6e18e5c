// Where the tool writes.
#include "tools/outputs.h"

#include <filesystem>

#include "tools/errors.h"
#include "tools/patch_file.h"

namespace tool {

namespace fs = std::filesystem;

void InputFiles::Add(const std::string& path, const std::string& role) {
  std::optional<FileIdentity> identity = IdentityOf(path);
  // The first entry for a file stays: if the stub also lies in a folder added later, it keeps the
  // path and role it was first given, and messages go on naming it so.
  if (identity) inputs_.emplace(*identity, Input{path, role});
}

void InputFiles::AddFolder(const std::string& dir, const std::string& role) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // The type test follows links, so a link to a folder is skipped like a folder, and the
    // iterator does not descend into it by default. Where the test fails, the entry still goes to
    // Add, which drops it if it has no identity.
    if (!it->is_directory(typeError)) Add(it->path().string(), role);
  }
}

// The result points into the map and stays valid while this object lives, later calls of Add
// included. An output that does not exist yet has no identity and so matches no input.
const InputFiles::Input* InputFiles::Find(const std::string& path) const {
  std::optional<FileIdentity> identity = IdentityOf(path);
  if (!identity) return nullptr;
  auto found = inputs_.find(*identity);
  return found == inputs_.end() ? nullptr : &found->second;
}

void InputFiles::RefuseAsOutput(const std::string& output) const {
  const Input* input = Find(output);
  if (input == nullptr) return;
  // The input by its own path too, unless the user gave that very path.
  bool samePath = fs::path(output).lexically_normal() == fs::path(input->path).lexically_normal();
  // If old/a.dat is an input, the output "x/../old/a.dat" normalizes to the same path and the
  // message gives only the role; a hard link "b.dat" to it is reported as the same file as
  // old/a.dat.
  throw ToolError(output + ": is " + (samePath ? "" : "the same file as " + input->path + ", ") + input->role +
                  "; an output never replaces an input");
}

void RequireOutputFolder(const std::string& output) {
  fs::path folder = fs::path(output).parent_path();
  if (folder.empty()) return;  // the current folder
  std::error_code ec;
  fs::file_status status = fs::status(folder, ec);
  if (!fs::exists(status))
    throw ToolError(output + ": cannot be written: the folder " + folder.string() + " does not exist");
  if (!fs::is_directory(status))
    throw ToolError(output + ": cannot be written: " + folder.string() + " is not a folder");
}

void RefuseReplacingNonPatch(const std::string& output, bool force) {
  std::error_code ec;
  // Looks at the link itself, so a symbolic link whose target is missing still counts as existing
  // and needs `force` to be replaced.
  fs::file_status link = fs::symlink_status(output, ec);
  if (!fs::exists(link)) return;
  fs::file_status status = fs::status(output, ec);
  // Must stay ahead of the test of `force`, which would otherwise let a folder through.
  if (fs::is_directory(status)) throw ToolError(output + ": is a folder");
  if (force) return;
  // Only a plain file is opened: a device or a pipe could block the read.
  if (fs::is_regular_file(status) && EndsWithPatchTrailer(output)) return;
  throw ToolError(output + ": exists and is not a patch (" +
                  (fs::is_regular_file(status) ? "no trailer at its end" : "not a plain file") +
                  "); --force replaces it");
}

}  // namespace tool
