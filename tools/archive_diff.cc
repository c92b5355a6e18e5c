// Comparing two resource archives by content.
#include "tools/archive_diff.h"

#include <algorithm>
#include <cstring>

#include "tools/fields.h"
#include "tools/files.h"
#include "tools/wording.h"

namespace tool {

namespace {

// A collection compared wherever it lies; one whose shape cannot be read is
// compared by its bytes.
std::vector<uint8_t> ComparableBytes(const ArchiveView& archive, size_t index) {
  if (IsBitmapCollection(archive.entries[index].name)) {
    // A ToolError from the normalizing is swallowed on purpose and control falls through to the
    // raw bytes, so a damaged collection can still be compared.
    try {
      return NormalizedCollection(archive, index);
    } catch (const ToolError&) {
    }
  }
  return ReadResource(archive, index);
}

// Collections are loaded whole and compared in normalized form; other resources are compared range
// against range in the two files, without trusting the stored checksums.
bool SameBytes(const ArchiveView& a, size_t i, const ArchiveView& b, size_t j) {
  const ResourceEntry& x = a.entries[i];
  const ResourceEntry& y = b.entries[j];
  // RangesEqual below gets a single length, so the sizes must agree first.
  if (x.size != y.size) return false;
  if (IsBitmapCollection(x.name)) return ComparableBytes(a, i) == ComparableBytes(b, j);
  return RangesEqual(a.file, x.offset, b.file, y.offset, x.size, a.label, b.label);
}

// The indexes of the entries in file order (by offset, then directory order).
std::vector<size_t> FileOrder(const std::vector<ResourceEntry>& entries) {
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps directory order among equal offsets: offsets 300, 100, 100 give the order 1,
  // 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return entries[x].offset < entries[y].offset; });
  return order;
}

std::string Spans(const std::vector<UnusedSpan>& spans) {
  int64_t total = 0;
  for (const UnusedSpan& s : spans) total += s.length;
  std::string text = Counted((uint64_t)total, "byte") + " that no resource holds (";
  for (size_t i = 0; i < spans.size(); ++i) {
    // Only the first three spans are spelled out, but the total in front covers them all.
    if (i == 3) {
      text += ", ...";
      break;
    }
    text += (i ? ", " : "") + std::to_string(spans[i].length) + " at " + std::to_string(spans[i].offset);
    // An empty 'before' is the mark UnusedSpans gives the span behind the directory.
    text += spans[i].before.empty() ? " behind the directory" : " before " + spans[i].before;
  }
  return text + ")";
}

}  // namespace

// Walks the resources in file order, with 'at' as the end of what is covered so far. With a header
// of H bytes, resources at [H+10, H+30) and [H+20, H+50) and the directory at H+60, it gives 10
// bytes at H before the first resource and 10 at H+50 before the directory.
std::vector<UnusedSpan> UnusedSpans(const ArchiveView& archive) {
  std::vector<UnusedSpan> spans;
  int64_t at = kResourceHeaderSize;
  const int64_t dirOffset = archive.header.dirOffset;
  for (size_t i : FileOrder(archive.entries)) {
    const int64_t offset = archive.entries[i].offset, size = archive.entries[i].size;
    // An empty resource covers nothing; without this skip it would split a gap in two.
    if (size == 0) continue;
    if (offset > at) spans.push_back({at, offset - at, ResourceName(archive.entries[i])});
    // The maximum keeps a resource nested in an earlier one from moving the mark back and
    // inventing a gap.
    at = std::max(at, offset + size);
  }
  if (dirOffset > at) spans.push_back({at, dirOffset - at, "the directory"});
  const int64_t end = dirOffset + (int64_t)archive.entries.size() * kResourceEntrySize;
  if (archive.length > end) spans.push_back({end, archive.length - end, ""});
  return spans;
}

// These words appear as "kind" in the JSON output, so changing one changes that format.
const char* DiffKindName(DiffKind kind) {
  switch (kind) {
    case DiffKind::kSignature: return "signature";
    case DiffKind::kStamp: return "stamp";
    case DiffKind::kAdded: return "added";
    case DiffKind::kRemoved: return "removed";
    case DiffKind::kSpelling: return "spelling";
    case DiffKind::kSize: return "size";
    case DiffKind::kContent: return "content";
    case DiffKind::kAux: return "aux";
    case DiffKind::kMoved: return "moved";
    case DiffKind::kUnused: return "unused";
  }
  return "?";
}

// An empty result means equal. Differences come in a fixed order: header, a's resources, those
// only in b, at most one move, then unused bytes if asked for.
std::vector<ArchiveDifference> DiffArchives(const ArchiveView& a, const ArchiveView& b, bool unused) {
  std::vector<ArchiveDifference> out;
  if (memcmp(a.header.signature, b.header.signature, sizeof a.header.signature) != 0)
    out.push_back({DiffKind::kSignature, "",
                   "signature: " + FieldText(a.header.signature, sizeof a.header.signature) + " -> " +
                       FieldText(b.header.signature, sizeof b.header.signature)});
  if (a.header.stamp != b.header.stamp)
    out.push_back({DiffKind::kStamp, "", "stamp: " + Hex32(a.header.stamp) + " -> " + Hex32(b.header.stamp)});

  // Pairs of the same resource, in a's directory order; a later twin of a
  // name is found by nobody and is compared as its own resource.
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<bool> matched(b.entries.size(), false);
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const ResourceEntry& x = a.entries[i];
    int j = FindResource(b.entries, x.name);
    const std::string name = ResourceName(x);
    // Each entry of b is paired at most once. If a holds "X" and "x" and b only "x", the first
    // takes it and the second is reported as removed.
    if (j < 0 || matched[(size_t)j] || FindResource(a.entries, x.name) != (int)i) {
      out.push_back({DiffKind::kRemoved, name, "removed: " + name});
      continue;
    }
    matched[(size_t)j] = true;
    pairs.push_back({i, (size_t)j});
    const ResourceEntry& y = b.entries[(size_t)j];
    // The pair was found by name ignoring letter case, so this exact comparison finds a difference
    // in case. The bound is needed because a name may fill its field without a terminator.
    if (strncmp(x.name, y.name, kResourceNameField) != 0)
      out.push_back({DiffKind::kSpelling, name, "renamed: " + name + " -> " + ResourceName(y)});
    // Different sizes settle the matter without reading any bytes. With equal sizes the content
    // decides, not the checksums, which only appear in the text: a collection that merely lies
    // elsewhere is no difference.
    if (x.size != y.size)
      out.push_back({DiffKind::kSize, name,
                     "changed: " + name + ": size " + std::to_string(x.size) + " -> " + std::to_string(y.size)});
    else if (!SameBytes(a, i, b, (size_t)j))
      out.push_back({DiffKind::kContent, name,
                     "changed: " + name + ": checksum " + Hex32(x.checksum) + " -> " + Hex32(y.checksum)});
    if (x.aux != y.aux)
      out.push_back({DiffKind::kAux, name,
                     "changed: " + name + ": aux " + std::to_string(x.aux) + " -> " + std::to_string(y.aux)});
  }
  // Whatever was left unpaired is new in b, later twins included.
  for (size_t j = 0; j < b.entries.size(); ++j) {
    if (!matched[j]) out.push_back({DiffKind::kAdded, ResourceName(b.entries[j]), "added: " + ResourceName(b.entries[j])});
  }

  // The resources both hold, in file order in each: the first one out of
  // place names the move.
  std::vector<size_t> orderB = FileOrder(b.entries);
  // SIZE_MAX marks an entry of a without a partner.
  std::vector<size_t> partnerOf(a.entries.size(), SIZE_MAX);
  for (const auto& p : pairs) partnerOf[p.first] = p.second;
  // Both sequences hold indexes into a, so they compare directly. Each pair puts one element into
  // each, so their lengths are equal and seqB[k] below is in range.
  std::vector<size_t> seqA, seqB;
  for (size_t i : FileOrder(a.entries))
    if (partnerOf[i] != SIZE_MAX) seqA.push_back(i);
  for (size_t j : orderB)
    for (const auto& p : pairs)
      if (p.second == j) seqB.push_back(p.first);
  for (size_t k = 0; k < seqA.size(); ++k) {
    // With X, Y, Z in a and X, Z, Y in b, the sequences part at the second place: the text names Y
    // and says that Z comes there. Later mismatches may just follow from this one, so the loop
    // stops.
    if (seqA[k] != seqB[k]) {
      out.push_back({DiffKind::kMoved, "",
                     "moved: the file order differs from " + ResourceName(a.entries[seqA[k]]) + " on (" +
                         ResourceName(b.entries[partnerOf[seqB[k]]]) + " comes there)"});
      break;
    }
  }

  if (unused) {
    std::vector<UnusedSpan> sa = UnusedSpans(a), sb = UnusedSpans(b);
    bool same = sa.size() == sb.size();
    // Offsets and lengths are compared before the bytes, and the first mismatch ends the loop. The
    // name a span lies before plays no part.
    for (size_t k = 0; same && k < sa.size(); ++k)
      same = sa[k].offset == sb[k].offset && sa[k].length == sb[k].length &&
             RangesEqual(a.file, sa[k].offset, b.file, sb[k].offset, sa[k].length, a.label, b.label);
    if (!same)
      out.push_back({DiffKind::kUnused, "",
                     "unused bytes: " + (sa.empty() ? std::string("none") : Spans(sa)) + " -> " +
                         (sb.empty() ? std::string("none") : Spans(sb))});
  }
  return out;
}

}  // namespace tool
