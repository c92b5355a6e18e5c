// Two resource archives compared by content: the header's fields, every
// resource by name (added, removed, its size, bytes and aux), the order of
// the resources in the file, and the bytes that no resource holds. The maker's
// `archive diff` prints it; the build's proof sorts it into what a patch can
// carry and what it cannot.
#pragma once

#include <string>
#include <vector>

#include "tools/archive_model.h"

namespace tool {

enum class DiffKind {
  kSignature,  // the header's signature
  kStamp,      // the header's stamp
  kAdded,      // a resource only in the second archive
  kRemoved,    // a resource only in the first
  kSpelling,   // the same name, another letter case
  kSize,
  kContent,    // the same size, other bytes (a collection: other bitmaps)
  kAux,
  kMoved,      // the resources both hold lie in another order in the file
  kUnused,     // bytes that no resource holds: between resources, or behind the directory
};

struct ArchiveDifference {
  DiffKind kind;
  std::string resource;  // empty for the header, the order and the unused bytes
  std::string text;      // one line, naming the resource and both values
};

// Every difference between `a` and `b`, header first, then the resources in
// `a`'s directory order followed by those only `b` holds, then the order and
// the unused bytes. Names compare with the archive's case folding; bitmap
// collections compare with their positions made relative to the resource.
// `unused` adds the bytes no resource holds, which say nothing of the
// content but decide whether the files are equal byte for byte.
std::vector<ArchiveDifference> DiffArchives(const ArchiveView& a, const ArchiveView& b, bool unused);

// The bytes of the archive that no resource holds: between the header and
// the first resource, between resources, and behind the directory.
struct UnusedSpan {
  int64_t offset;
  int64_t length;
  std::string before;  // the resource that follows it; empty behind the last
};
std::vector<UnusedSpan> UnusedSpans(const ArchiveView& archive);

// The name of a difference's kind for JSON ("stamp", "added", ...).
const char* DiffKindName(DiffKind kind);

}  // namespace tool
