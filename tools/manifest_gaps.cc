// The gaps of a manifest against the two installations.
#include "tools/manifest_gaps.h"

#include <algorithm>
#include <filesystem>

#include "format/archive_format.h"
#include "platform/names.h"
#include "tools/files.h"
#include "tools/wording.h"

namespace tool {

namespace fs = std::filesystem;

namespace {

// The regular files directly in `dir` that are none of `inputs`, by name,
// sorted.
std::vector<std::string> FilesIn(const std::string& dir, const std::vector<std::string>& inputs) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failure to open the folder or to step to its next entry ends the loop with `ec` set. It is
  // tested after the loop, so a partial list is never returned as the whole folder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Links are followed, so a link to a regular file counts as one. An entry whose type cannot be
    // found out is passed over.
    if (!it->is_regular_file(kind)) continue;
    bool input = false;
    // Compares the files themselves and not their spelling, so an input given by a relative path
    // or through a link is still recognized. A failed comparison counts as no match.
    for (const std::string& path : inputs) input = input || fs::equivalent(it->path(), path, kind);
    if (!input) names.push_back(it->path().filename().string());
  }
  if (ec) throw ToolError(dir + ": cannot list: " + ec.message());
  // A directory iterator gives its entries in no fixed order. Sorting makes the warnings
  // repeatable and settles which name SpelledIn takes when several differ only in letter case.
  std::sort(names.begin(), names.end());
  return names;
}

bool Listed(const std::vector<ManifestTarget>& targets, const std::string& name) {
  for (const ManifestTarget& t : targets)
    if (NamesEqualFolded(t.name.c_str(), name.c_str())) return true;
  return false;
}

// The file of `dir` (whose files are `names`) that the updater would take
// for `name`, with its name as the folder spells it: the exact spelling
// wins, else the first equal ignoring letter case.
std::optional<fs::path> SpelledIn(const std::string& dir, const std::vector<std::string>& names,
                                  const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return fs::path(dir) / n;
  // Reached only when no name matches exactly: with "DATA.BIN" and "data.bin" in the folder,
  // "Data.bin" gets "DATA.BIN", the first in sorted order.
  for (const std::string& n : names)
    if (NamesEqualFolded(n.c_str(), name.c_str())) return fs::path(dir) / n;
  return std::nullopt;
}

// Contents are read only when the lengths agree, so files of different size cost no reading. A
// length that cannot be found out counts as a difference.
bool SameFiles(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  uintmax_t length = fs::file_size(a, ea);
  if (ea || fs::file_size(b, eb) != length || eb) return false;
  FileHandle fa = OpenOrThrow(a.string(), OPEN_READ), fb = OpenOrThrow(b.string(), OPEN_READ);
  return RangesEqual(fa.get(), 0, fb.get(), 0, (int64_t)length, a.string(), b.string());
}

// Whether the file begins as a resource archive does.
bool LooksLikeArchive(const fs::path& path) {
  FileHandle file = OpenOrThrow(path.string(), OPEN_READ);
  char signature[sizeof kArchiveSignature];
  int64_t got = FileRead(file.get(), signature, sizeof signature);
  // A file shorter than the signature gives a short read, and the length test then keeps the
  // unfilled part of the buffer from being compared.
  return got == (int64_t)sizeof signature && std::equal(signature, signature + sizeof signature, kArchiveSignature);
}

}  // namespace

// Works in three passes: the new folder's unlisted files against the old folder, the old folder's
// files against the new one, then the targets themselves. The first two follow the sorted
// listings, the last the order of the manifest.
void FindManifestGaps(const std::string& oldDir, const std::string& newDir, const std::vector<ManifestTarget>& targets,
                      const std::vector<std::string>& inputs, bool unchanged,
                      const std::function<void(const std::string&)>& warn) {
  // Serves both passes below: here to find the counterpart of a new file, later as the list of
  // files that may have vanished.
  const std::vector<std::string> oldNames = FilesIn(oldDir, inputs);
  for (const std::string& name : FilesIn(newDir, inputs)) {
    if (Listed(targets, name)) continue;
    const fs::path newPath = fs::path(newDir) / name;
    std::optional<fs::path> oldPath = SpelledIn(oldDir, oldNames, name);
    // Shared by both warnings below, since an archive may be new or changed. For "res.dat" it
    // tells the user to write the manifest line "res.dat archive".
    const std::string hint = LooksLikeArchive(newPath) ? " (a resource archive: list it as '" + name + " archive')" : "";
    if (!oldPath)
      warn(newPath.string() + ": only in --new and not in the manifest; the patch does not create it" + hint);
    else if (!SameFiles(*oldPath, newPath))
      warn(newPath.string() + ": differs from " + oldPath->string() +
           " but is not in the manifest; the patch leaves it as it is" + hint);
  }
  // The manifest is not consulted here: a file gone from the new folder is reported whether or not
  // it is a target.
  for (const std::string& name : oldNames) {
    if (NamesEqualFolded(name.c_str(), "ORDER_DE.DOC") || FindTarget(newDir, name)) continue;
    warn((fs::path(oldDir) / name).string() + ": only in --old; the patch cannot remove it");
  }
  // The last pass compares each target found in both folders, reading both copies in full when
  // they are equal, so it runs only on request.
  if (!unchanged) return;
  for (const ManifestTarget& t : targets) {
    std::optional<fs::path> oldPath = FindTarget(oldDir, t.name), newPath = FindTarget(newDir, t.name);
    // A target missing from either folder has nothing to be compared with and is left out of this
    // pass.
    if (!oldPath || !newPath || !SameFiles(*oldPath, *newPath)) continue;
    std::error_code ec;
    const uintmax_t length = fs::file_size(*newPath, ec);
    warn(t.name + ": listed, but the same in --old and --new: " +
         (t.archive ? std::string("the patch carries an empty delta for it")
                    : "the patch carries its " + Counted(length, "byte") + " for nothing (the updater finds it "
                                                                              "current)"));
  }
}

}  // namespace tool
