// Building and proving the delta archive of an archive target.
#include "tools/delta.h"

#include <cstring>

#include "payload/payload.h"
#include "payload/run_state.h"
#include "tools/checksums.h"
#include "tools/fields.h"
#include "tools/files.h"
#include "tools/memory_file.h"
#include "tools/progress.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "update/archive.h"
#include "update/virtual_file.h"

namespace tool {

namespace {

// The first size a delta may not reach: 2^31, one more than a signed 32-bit position can hold.
// Sums are widened to 64 bits before they are compared with it, so they cannot wrap first.
constexpr int64_t kLimit = INT64_C(0x80000000);

std::string Ordinal(size_t i) { return std::to_string(i + 1); }

// The bitmaps the new collection appends to the old one, as a delta
// collection placed at `at` in the delta block. Empty when nothing was
// appended.
std::vector<uint8_t> AppendedBitmaps(const ArchiveView& oldArchive, size_t oldIndex, const ArchiveView& newArchive,
                                     size_t newIndex, uint32_t at, uint32_t* bitmaps) {
  const ResourceEntry& oe = oldArchive.entries[oldIndex];
  const ResourceEntry& ne = newArchive.entries[newIndex];
  Collection oc = ReadCollection(oldArchive, oldIndex);
  Collection nc = ReadCollection(newArchive, newIndex);
  std::string where = newArchive.label + ": bitmap collection " + ResourceName(ne) + ": ";
  const std::string notAppended = "changed other than by appending bitmaps: ";
  // The loop below indexes the new entries with every old index, and appendedCount is an unsigned
  // difference, so fewer bitmaps than before must be refused first. The data length check that
  // follows protects appendedData in the same way.
  if (nc.entries.size() < oc.entries.size())
    throw ToolError(where + notAppended + "it holds " + Counted(nc.entries.size(), "bitmap") + ", the old one " +
                    std::to_string(oc.entries.size()));
  if (nc.dataLength < oc.dataLength) throw ToolError(where + notAppended + "its bitmap data is shorter than the old");
  for (size_t i = 0; i < oc.entries.size(); ++i) {
    const BitmapEntry& a = oc.entries[i];
    const BitmapEntry& b = nc.entries[i];
    std::string which = "bitmap " + Ordinal(i) + " (" + FieldText(a.name, sizeof a.name) + ") ";
    if (memcmp(a.name, b.name, sizeof a.name) != 0) throw ToolError(where + notAppended + which + "is renamed");
    if (a.firstDimension != b.firstDimension || a.secondDimension != b.secondDimension)
      throw ToolError(where + notAppended + which + "has other dimensions");
    // Bitmap positions count from the start of the archive, so they are compared relative to their
    // resource, which may itself have moved. A bitmap at 5006 in a resource at 5000 matches one at
    // 7006 in a resource at 7000: both lie 6 bytes in.
    if (a.bitmapOffset - oe.offset != b.bitmapOffset - ne.offset)
      throw ToolError(where + notAppended + which + "has moved");
  }
  int64_t oldData = (int64_t)oe.offset + kBitmapHeaderSize;
  int64_t newData = (int64_t)ne.offset + kBitmapHeaderSize;
  // Only the old length is compared. What the new data hold beyond it is the appended part, which
  // begins at the same distance from the resource's start.
  if (!RangesEqual(oldArchive.file, oldData, newArchive.file, newData, oc.dataLength, oldArchive.label,
                   newArchive.label))
    throw ToolError(where + notAppended + "the old bitmaps' data differ");
  // Whatever followed the old table inside the resource stays behind the
  // merged table; the new collection must carry it there unchanged.
  int64_t oldTrail = (int64_t)oc.header.tableOffset + (int64_t)oc.entries.size() * kBitmapEntrySize;
  int64_t newTrail = (int64_t)nc.header.tableOffset + (int64_t)nc.entries.size() * kBitmapEntrySize;
  if (nc.trailing != oc.trailing ||
      !RangesEqual(oldArchive.file, oldTrail, newArchive.file, newTrail, oc.trailing, oldArchive.label,
                   newArchive.label))
    throw ToolError(where + notAppended + "the bytes behind its table differ");

  uint32_t appendedData = nc.dataLength - oc.dataLength;
  size_t appendedCount = nc.entries.size() - oc.entries.size();
  *bitmaps = (uint32_t)appendedCount;
  // The caller takes an empty result as no bitmaps to carry. Both differences must be zero: a new
  // entry without new data still needs its table row, and is carried.
  if (appendedData == 0 && appendedCount == 0) return {};

  int64_t appendedStart = newData + oc.dataLength;  // in the new archive
  int64_t appendedEnd = newData + nc.dataLength;
  std::vector<uint8_t> out(kBitmapHeaderSize);
  BitmapCollectionHeader header;
  header.count = (uint16_t)appendedCount;
  // The piece is laid out as header, appended data, table, with positions counted from the start
  // of the delta block. With a 6-byte header, two bitmaps of 4096 bytes placed at 1451821 put the
  // table at 1451821 + 6 + 8192 = 1460019.
  header.tableOffset = at + kBitmapHeaderSize + appendedData;
  memcpy(out.data(), &header, kBitmapHeaderSize);
  std::vector<uint8_t> data = ReadBytes(newArchive.file, appendedStart, appendedData, newArchive.label);
  out.insert(out.end(), data.begin(), data.end());
  for (size_t i = oc.entries.size(); i < nc.entries.size(); ++i) {
    BitmapEntry b = nc.entries[i];
    // The end itself is allowed, so a bitmap without data may sit right behind the last appended
    // byte. An entry that points back into the old data is refused, because those bytes are not in
    // the delta.
    if (b.bitmapOffset < appendedStart || b.bitmapOffset > appendedEnd)
      throw ToolError(where + "appended bitmap " + Ordinal(i) + " (" + FieldText(b.name, sizeof b.name) +
                      ") does not lie in the appended data");
    // The appended data were copied in one piece, so every bitmap shifts by the same distance. If
    // the appended data start at 9000, a bitmap at 9100 placed with `at` 500 and a 6-byte header
    // goes to 100 + 500 + 6 = 606.
    b.bitmapOffset = (uint32_t)(b.bitmapOffset - appendedStart) + at + kBitmapHeaderSize;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&b);
    out.insert(out.end(), raw, raw + kBitmapEntrySize);
  }
  return out;
}

// A collection the old archive lacks goes in whole, its positions counted
// from the delta block like every position of the delta.
std::vector<uint8_t> WholeCollectionAt(const ArchiveView& archive, size_t index, uint32_t at, uint32_t* bitmaps) {
  const ResourceEntry& e = archive.entries[index];
  Collection c = ReadCollection(archive, index);
  std::vector<uint8_t> bytes = ReadResource(archive, index);
  BitmapCollectionHeader h = c.header;
  // The position is made relative to the resource, then counted from `at`. A table at 9102 in a
  // resource at 5000 lies 4102 bytes in, and with `at` 25 it is recorded at 4127.
  h.tableOffset = h.tableOffset - e.offset + at;
  memcpy(bytes.data(), &h, kBitmapHeaderSize);
  // An index into `bytes`, so it comes from the collection's own header: `h` already counts from
  // the delta block. Only the header and the table rows are rewritten, and everything else in the
  // resource is carried as read.
  uint32_t tableAt = c.header.tableOffset - e.offset;
  for (size_t i = 0; i < c.entries.size(); ++i) {
    BitmapEntry b = c.entries[i];
    b.bitmapOffset = b.bitmapOffset - e.offset + at;
    memcpy(bytes.data() + tableAt + i * kBitmapEntrySize, &b, kBitmapEntrySize);
  }
  *bitmaps = (uint32_t)c.entries.size();
  return bytes;
}

// A collection delta that appends nothing: the merge keeps the bitmaps and
// takes the entry's aux and name.
std::vector<uint8_t> NoBitmapsAt(uint32_t at) {
  std::vector<uint8_t> out(kBitmapHeaderSize);
  BitmapCollectionHeader header;
  header.count = 0;
  // With neither data nor rows, the table position is simply the end of this header.
  header.tableOffset = at + kBitmapHeaderSize;
  memcpy(out.data(), &header, kBitmapHeaderSize);
  return out;
}

}  // namespace

// Walks the new directory once and appends each resource it carries behind a reserved header. The
// positions and the count are known only after the walk, so the directory is appended and the
// header filled in last. If nothing differs, the block is a header with a count of 0 and no
// directory.
Delta BuildDelta(const ArchiveView& oldArchive, const ArchiveView& newArchive) {
  RequireSoundArchive(oldArchive);
  RequireSoundArchive(newArchive);
  const std::vector<ResourceEntry>& olds = oldArchive.entries;
  const std::vector<ResourceEntry>& news = newArchive.entries;
  for (size_t j = 0; j < news.size(); ++j) {
    // The lookup gives the first match, so a repeated name shows up as an index other than its
    // own: if entries 3 and 7 share a name, the search for entry 7 returns 3.
    if (FindResource(news, news[j].name) != (int)j)
      throw ToolError(newArchive.label + ": resource " + ResourceName(news[j]) +
                      " appears twice (the patcher would only ever find the first)");
  }
  // A resource only the old archive has stays in the patched one: the
  // build's proof names it.

  uint64_t total = 0;
  for (const ResourceEntry& e : news) total += e.size;
  Progress progress(newArchive.label + ": building the delta", total);

  Delta delta;
  // Room for the header, which also makes the first resource's offset the header's size instead of
  // 0.
  delta.block.resize(kResourceHeaderSize);
  std::vector<ResourceEntry> directory;
  size_t added = 0;
  for (size_t j = 0; j < news.size(); ++j) {
    const ResourceEntry& ne = news[j];
    int k = FindResource(olds, ne.name);
    // Collections have this position written into their bytes, so the block must not grow between
    // here and the insert below.
    uint32_t at = (uint32_t)delta.block.size();
    DeltaItem item;
    item.name = ResourceName(ne);
    item.offset = at;
    item.collection = IsBitmapCollection(ne.name);
    item.added = k < 0;
    // The patcher takes a replaced entry's aux and name from the delta, so a
    // resource whose only change is one of them is carried too.
    const bool entryChanged =
        k >= 0 && (olds[k].aux != ne.aux || strncmp(olds[k].name, ne.name, kResourceNameField) != 0);
    std::vector<uint8_t> bytes;
    if (item.collection && k >= 0) {
      bytes = AppendedBitmaps(oldArchive, (size_t)k, newArchive, j, at, &item.bitmaps);
      // Skipping leaves the block as it was, so the next resource gets the same `at`. Progress
      // still advances by the full size, as it does for carried resources, so the sum reaches the
      // total.
      if (bytes.empty() && !entryChanged) {
        progress.Advance(ne.size);
        continue;
      }
      if (bytes.empty()) bytes = NoBitmapsAt(at);
    } else if (item.collection) {
      bytes = WholeCollectionAt(newArchive, j, at, &item.bitmaps);
    } else {
      // The order matters: `k` must be valid before it indexes the old entries, and the sizes must
      // match before the ranges are compared, since only `ne.size` bytes are looked at. A longer
      // old resource with the same beginning would otherwise count as unchanged.
      if (k >= 0 && !entryChanged && olds[k].size == ne.size &&
          RangesEqual(oldArchive.file, olds[k].offset, newArchive.file, ne.offset, ne.size, oldArchive.label,
                      newArchive.label)) {
        progress.Advance(ne.size);
        continue;
      }
      bytes = ReadResource(newArchive, j);
    }
    if (item.added) ++added;
    item.size = (uint32_t)bytes.size();
    // Tested before the insert, so each later `at` fits its 32-bit field.
    if ((int64_t)delta.block.size() + (int64_t)bytes.size() >= kLimit)
      throw ToolError(newArchive.label + ": the delta reaches 2^31 bytes at resource " + item.name);
    delta.block.insert(delta.block.end(), bytes.begin(), bytes.end());
    // Starting from zeros and copying the name only up to its terminator keeps stray bytes behind
    // the name in the new archive out of the delta.
    ResourceEntry de{};
    memcpy(de.name, ne.name, strnlen(ne.name, kResourceNameField));
    de.offset = at;
    de.size = item.size;
    de.aux = ne.aux;
    // Taken over the bytes as the delta stores them. The new archive's own checksum would not fit
    // a collection, whose positions have been rewritten.
    de.checksum = ChecksumOf(bytes);
    directory.push_back(de);
    delta.items.push_back(item);
    progress.Advance(ne.size);
  }
  progress.Done();

  if (directory.size() > (size_t)kMaxResources)
    throw ToolError(newArchive.label + ": the delta holds " + std::to_string(directory.size()) +
                    " resources, more than " + std::to_string(kMaxResources));
  // Replaced resources take no new place in the patched directory, so only added ones count here.
  // With a limit of 750, an archive of 748 resources cannot take 3 more, however small the delta's
  // own directory is.
  if (olds.size() + added > (size_t)kMaxResources)
    throw ToolError(newArchive.label + ": the patched archive would hold " + std::to_string(olds.size() + added) +
                    " resources, more than " + std::to_string(kMaxResources));
  // The directory starts where the last resource ends. For 43 entries of 46 bytes at 1546518 the
  // block comes to 1548496 bytes.
  uint64_t dirOffset = delta.block.size();
  if (dirOffset + directory.size() * kResourceEntrySize >= (uint64_t)kLimit)
    throw ToolError(newArchive.label + ": the delta is 2^31 bytes or more");

  ResourceHeader header;
  memcpy(header.signature, kArchiveSignature, sizeof header.signature);
  header.stamp = kArchiveStamp;
  header.count = (uint32_t)directory.size();
  header.dirOffset = (uint32_t)dirOffset;
  memcpy(delta.block.data(), &header, kResourceHeaderSize);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(directory.data());
  delta.block.insert(delta.block.end(), raw, raw + directory.size() * kResourceEntrySize);
  return delta;
}

// Walks the expected resources only, so one that just `result` holds passes. The first difference
// ends the comparison with an error.
void RequireSameResources(const ArchiveView& result, const ArchiveView& expected) {
  uint64_t total = 0;
  for (const ResourceEntry& e : expected.entries) total += e.size;
  Progress progress(result.label + ": comparing", total);
  for (size_t j = 0; j < expected.entries.size(); ++j) {
    const ResourceEntry& e = expected.entries[j];
    int k = FindResource(result.entries, e.name);
    std::string where = expected.label + ": resource " + ResourceName(e) + ": ";
    if (k < 0) throw ToolError(where + "missing from the patched archive");
    const ResourceEntry& r = result.entries[k];
    bool same;
    // The same collection has other absolute positions in each archive, so its raw bytes may
    // differ although its bitmaps are the same. Ordinary resources are compared byte for byte.
    if (IsBitmapCollection(e.name)) {
      same = NormalizedCollection(result, (size_t)k) == NormalizedCollection(expected, j);
    } else {
      same = r.size == e.size && RangesEqual(result.file, r.offset, expected.file, e.offset, e.size, result.label,
                                             expected.label);
    }
    if (!same) throw ToolError(where + "the patched archive does not hold it as the new archive does");
    progress.Advance(e.size);
  }
}

namespace {

// The arguments of the patcher, bundled because RunUpdaterCode hands its callback a single untyped
// pointer. The files are borrowed and must stay open until that call returns.
struct ApplyContext {
  File* archive;
  File* patch;
  PatchEntry entry;
};

void ApplyBody(void* context) {
  ApplyContext* c = static_cast<ApplyContext*>(context);
  ApplyArchiveDelta(c->archive, c->patch, c->entry);
}

// The entry is zeroed and at most kNameField - 1 characters are copied, so a longer name is cut
// and still ends in a zero. The data offset is 0 because the patch file consists of the delta
// block alone.
PatchEntry DeltaEntry(const std::string& targetName, uint32_t size) {
  PatchEntry entry{};
  strncpy(entry.name, targetName.c_str(), kNameField - 1);
  entry.size = size;
  entry.dataOffset = 0;
  entry.flags = PF_ARCHIVE;
  return entry;
}

}  // namespace

void ApplyDelta(File* archive, const std::vector<uint8_t>& delta, const std::string& targetName,
                const std::string& label) {
  MemoryFile patch(delta);
  ApplyContext context{archive, patch.file(), DeltaEntry(targetName, (uint32_t)delta.size())};
  // An empty report means success; otherwise its text becomes part of the error.
  std::string report = RunUpdaterCode(ApplyBody, &context);
  if (!report.empty()) throw ToolError(label + ": the updater's patcher failed: " + report);
}

namespace {

// Virtual copies of the archive and of the patch for the length of one
// check. Both belong to one session: a copy said to the file table is only
// recorded as extents between files of one session.
class VirtualCopies {
 public:
  VirtualCopies(File* archive, int64_t archiveLength, File* patch, int64_t patchLength) {
    EnsureCopyBuffer();
    VirtualSessionInit(&session_);
    archive_ = OpenVirtualFile(&session_, archive, archiveLength);
    // The patch is opened only if the archive was, so a null `patch_` stands for either failure
    // and one test covers both.
    patch_ = archive_ != nullptr ? OpenVirtualFile(&session_, patch, patchLength) : nullptr;
    if (patch_ == nullptr) {
      // A constructor that throws never reaches its destructor, so what was opened so far has to
      // be released here.
      Release();
      throw ToolError("out of memory for the virtual copy of the archive");
    }
  }
  ~VirtualCopies() { Release(); }
  // A copy would close the same files and release the same session twice.
  VirtualCopies(const VirtualCopies&) = delete;
  VirtualCopies& operator=(const VirtualCopies&) = delete;
  File* archive() const { return archive_; }
  File* patch() const { return patch_; }
  const VirtualSession& session() const { return session_; }

 private:
  // The files are closed before the session they were opened in is released. Null pointers are
  // skipped, which lets this clean up after a half-finished constructor.
  void Release() {
    if (patch_ != nullptr) FileClose(patch_);
    if (archive_ != nullptr) FileClose(archive_);
    patch_ = archive_ = nullptr;
    VirtualSessionRelease(&session_);
  }
  VirtualSession session_;
  File* archive_ = nullptr;
  File* patch_ = nullptr;
};

}  // namespace

uint32_t CheckDeltaResult(const ArchiveView& oldArchive, const ArchiveView& newArchive, const Delta& delta,
                          const std::string& targetName) {
  // The patch outlives the copies: their extents refer to it.
  MemoryFile patch(delta.block);
  VirtualCopies copy(oldArchive.file, oldArchive.length, patch.file(), (int64_t)delta.block.size());
  std::string label = oldArchive.label + " (patched)";
  ApplyContext context{copy.archive(), copy.patch(), DeltaEntry(targetName, (uint32_t)delta.block.size())};
  Progress applying(label + ": applying the delta", 0);
  std::string report;
  {
    // Reads are counted towards this progress only within the braces, so counting has stopped
    // before Done is called.
    CountReads counting(&applying);
    report = RunUpdaterCode(ApplyBody, &context);
  }
  applying.Done();
  // The session's failures are checked before the report, so a failed read of the old archive or a
  // lack of memory is named as the cause and not as a failure of the patcher.
  if (copy.session().failedRead == oldArchive.file) throw ToolError(oldArchive.label + ": read failed");
  if (copy.session().outOfMemory) throw ToolError(label + ": out of memory for the virtual copy");
  if (!report.empty()) throw ToolError(label + ": the updater's patcher failed: " + report);
  ArchiveView result = LoadArchive(copy.archive(), label);
  RequireSameResources(result, newArchive);
  std::vector<uint8_t> buffer(kCopyBufferSize);
  uint32_t checksum = 0;
  Progress summing(label + ": checksum", 0);
  CountReads counting(&summing);
  // Runs over the whole patched copy, including resources that only the old archive had, and only
  // after the comparison has passed. A failure is reported against the old archive, the file that
  // the copy reads from.
  if (!VirtualFileCRC(copy.archive(), buffer.data(), &checksum)) throw ToolError(oldArchive.label + ": read failed");
  return checksum;
}

}  // namespace tool
