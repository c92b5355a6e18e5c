// The build's proof of a written patch, on virtual copies of the old files.
#include "tools/proof.h"

#include "payload/run_state.h"
#include "tools/archive_diff.h"
#include "tools/archive_model.h"
#include "tools/checksums.h"
#include "tools/coded_blocks.h"
#include "tools/fields.h"
#include "tools/files.h"
#include "tools/patch_file.h"
#include "tools/progress.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "update/archive.h"
#include "update/coded_entries.h"
#include "update/readiness.h"
#include "update/replace.h"
#include "update/virtual_file.h"

namespace tool {

namespace fs = std::filesystem;

namespace {

// One session's virtual files for one target: the patch, and the target's
// copy over its old file (or over nothing, for a whole file written anew).
// The updater's code is handed the virtual patch as the run's patch file, so
// that the copies it says to the file table stay extents.
class VirtualTarget {
 public:
  VirtualTarget(File* patch, int64_t patchLength, File* old, int64_t oldLength) {
    VirtualSessionInit(&session_);
    patch_ = OpenVirtualFile(&session_, patch, patchLength);
    target_ = patch_ != nullptr ? OpenVirtualFile(&session_, old != nullptr ? old : patch, oldLength) : nullptr;
    if (target_ == nullptr) {
      Release();
      throw ToolError("out of memory for the virtual copy of the installation");
    }
  }
  ~VirtualTarget() { Release(); }
  VirtualTarget(const VirtualTarget&) = delete;
  VirtualTarget& operator=(const VirtualTarget&) = delete;
  File* patch() const { return patch_; }
  File* target() const { return target_; }
  // A further file of the session, empty: where a coded delta archive is
  // decoded. Closed by the caller.
  File* OpenEmpty() { return OpenVirtualFile(&session_, patch_, 0); }
  const VirtualSession& session() const { return session_; }

 private:
  void Release() {
    if (target_ != nullptr) FileClose(target_);
    if (patch_ != nullptr) FileClose(patch_);
    target_ = patch_ = nullptr;
    VirtualSessionRelease(&session_);
  }
  VirtualSession session_;
  File* patch_ = nullptr;
  File* target_ = nullptr;
};

struct UpdateContext {
  File* target;
  File* patch;
  File* old;      // the installed file, a delta's base (null when none)
  File* staging;  // an empty virtual file for a coded delta archive
  const PatchEntry* entry;
  SharedContent shared;  // the shared block's content, decoded once
};

// The update pass's own work on one target, without the lines it prints
// around it: the whole file copied or decoded from its block and
// post-checked, or the archive's delta (decoded first where coded) applied
// and the whole result checked against newCRC.
void UpdateBody(void* context) {
  UpdateContext* c = static_cast<UpdateContext*>(context);
  const PatchEntry& e = *c->entry;
  RunState run = {};
  run.copyBuffer = EnsureCopyBuffer();
  run.patchFile = c->patch;
  run.shared = c->shared;
  if (!(e.flags & PF_ARCHIVE)) {
    WriteEntryContent(run, c->target, e, IsDeltaFromTarget(run, e) ? c->old : nullptr);
    PostCheck(c->target, e, ContentLength(run, e), true);
    return;
  }
  if (!(e.flags & PF_CODED)) {
    ApplyArchiveDelta(c->target, c->patch, e, run.copyBuffer);
  } else {
    PatchEntry applied;
    DecodeArchiveDelta(run, e, c->target, c->staging, &applied);
    ApplyArchiveDelta(c->target, c->staging, applied, run.copyBuffer);
  }
  PostCheck(c->target, e, FileLength(c->target), !(e.flags & PF_NOCHECK));
}

// What the archive's differences mean for a patch: the ones the format can
// carry are the build's fault; the others are named.
void SortArchiveDifferences(const std::string& name, const ArchiveView& result, const ArchiveView& wanted,
                            const std::string& label, std::vector<std::string>* named) {
  std::vector<ArchiveDifference> differences = DiffArchives(result, wanted, true);
  bool layout = false;
  for (const ArchiveDifference& d : differences) {
    switch (d.kind) {
      case DiffKind::kStamp:
        named->push_back(name + ": the updater stamps the archive " + Hex32(result.header.stamp) + ", --new has " +
                         Hex32(wanted.header.stamp) + " (the stamp is not carried)");
        break;
      case DiffKind::kSignature:
        named->push_back(name + ": the archive keeps the signature of --old, --new has another (the signature is "
                                "not carried)");
        break;
      case DiffKind::kRemoved:
        named->push_back(name + ": resource " + d.resource +
                         " exists only in --old (an update cannot remove a resource; it stays)");
        layout = true;
        break;
      case DiffKind::kMoved:
        named->push_back(name + ": the resources lie in another file order in --new (the updater keeps the old " +
                         "order and adds at the end): " + d.text.substr(d.text.find(": ") + 2));
        layout = true;
        break;
      case DiffKind::kUnused: {
        // Said for each side: what the updater leaves over, and what --new
        // holds that the patch cannot place.
        for (const UnusedSpan& s : UnusedSpans(result)) {
          named->push_back(name + ": " + Counted((uint64_t)s.length, "byte") + " at " + std::to_string(s.offset) +
                           (s.before.empty() ? " behind the directory (the archive shrank; the updater keeps its "
                                               "length)"
                                             : " before " + s.before + " hold no resource after the update (from --old)"));
        }
        for (const UnusedSpan& s : UnusedSpans(wanted)) {
          named->push_back(name + ": " + Counted((uint64_t)s.length, "byte") + " at " + std::to_string(s.offset) +
                           (s.before.empty() ? " behind the directory" : " before " + s.before) +
                           " in --new hold no resource (gaps are not carried)");
        }
        layout = true;
        break;
      }
      default:
        throw ToolError(label + ": the proof failed: " + name + ": " + d.text + " after the update");
    }
  }
  if (layout) return;
  // Nothing but the header named: every other byte must be the new file's.
  const int64_t from = differences.empty() ? 0 : kResourceHeaderSize;
  if (result.length != wanted.length ||
      !RangesEqual(result.file, from, wanted.file, from, result.length - from, result.label, wanted.label))
    throw ToolError(label + ": the proof failed: " + name + " differs from " + wanted.label + " after the update");
}

}  // namespace

std::vector<std::string> ProvePatch(const std::string& patchPath, const std::string& label,
                                    const std::vector<ProofTarget>& targets) {
  PatchImage image = LoadPatchImage(patchPath, label);
  // The shared block, the first entry when there is one, is no target.
  const SharedContent shared = SharedOf(image);
  const size_t first = !image.entries.empty() && (image.entries[0].flags & PF_SHARED) ? 1 : 0;
  if (image.entries.size() - first != targets.size())
    throw ToolError(label + ": the proof failed: " + Counted(image.entries.size() - first, "entry", "entries") +
                    " for " + Counted(targets.size(), "target"));
  std::vector<std::string> named;
  for (size_t i = 0; i < targets.size(); ++i) {
    const PatchEntry& e = image.entries[first + i];
    const ProofTarget& t = targets[i];
    const std::string name = EntryName(e);
    const std::string fail = label + ": the proof failed: " + name + ": ";

    // The verification pass, as the updater makes it on the old installation.
    FileHandle old;
    int64_t oldLength = 0;
    uint32_t oldChecksum = 0;
    if (t.oldPath) {
      old = OpenOrThrow(t.oldPath->string(), OPEN_READ);
      oldLength = LengthOrThrow(old.get(), t.oldPath->string());
      Progress progress("proving " + name + ": verifying", (uint64_t)oldLength);
      oldChecksum = RangeChecksum(old.get(), 0, oldLength, t.oldPath->string(), progress.Callback());
    }
    Verdict verdict = VerifyEntry(e, oldChecksum);
    if (verdict == VERDICT_FAILED) throw ToolError(fail + "the updater would find it missing or changed in --old");
    if ((e.flags & PF_ARCHIVE) && !t.oldPath) throw ToolError(fail + "the archive is missing in --old");

    FileHandle wanted = OpenOrThrow(t.newPath.string(), OPEN_READ);
    const int64_t wantedLength = LengthOrThrow(wanted.get(), t.newPath.string());
    if (verdict == VERDICT_CURRENT) {
      // Skipped by the update pass: the old file is the result.
      if (e.flags & PF_ARCHIVE) {
        ArchiveView result = LoadArchive(old.get(), t.oldPath->string());
        ArchiveView goal = LoadArchive(wanted.get(), t.newPath.string());
        SortArchiveDifferences(name, result, goal, label, &named);
      } else if (oldLength != wantedLength ||
                 !RangesEqual(old.get(), 0, wanted.get(), 0, oldLength, t.oldPath->string(), t.newPath.string())) {
        throw ToolError(fail + "--old has the new checksum but other bytes than --new");
      }
      continue;
    }

    // The update pass's work, on a virtual copy: nothing real is written.
    const bool archive = (e.flags & PF_ARCHIVE) != 0;
    VirtualTarget copy(image.file.get(), image.length, archive ? old.get() : nullptr, archive ? oldLength : 0);
    File* staging = copy.OpenEmpty();
    if (staging == nullptr) throw ToolError(label + ": out of memory for the proof");
    UpdateContext context{copy.target(), copy.patch(), old.get(), staging, &e, shared};
    std::string report;
    {
      Progress progress("proving " + name + ": applying the patch", 0);
      CountReads counting(&progress);
      report = RunUpdaterCode(UpdateBody, &context);
    }
    FileClose(staging);
    if (copy.session().outOfMemory) throw ToolError(label + ": out of memory for the proof");
    if (copy.session().failedRead != nullptr) throw ToolError(fail + "a read failed");
    if (!report.empty()) throw ToolError(fail + "the updater would fail: " + report);

    const std::string resultLabel = name + " (patched)";
    if (archive) {
      ArchiveView result = LoadArchive(copy.target(), resultLabel);
      ArchiveView goal = LoadArchive(wanted.get(), t.newPath.string());
      SortArchiveDifferences(name, result, goal, label, &named);
      continue;
    }
    const int64_t resultLength = FileLength(copy.target());
    if (resultLength != wantedLength ||
        !RangesEqual(copy.target(), 0, wanted.get(), 0, wantedLength, resultLabel, t.newPath.string()))
      throw ToolError(fail + "the updater would write other bytes than --new has");
  }
  return named;
}

bool ArchiveUpdateGivesNew(const PatchImage& patch, const PatchEntry& entry, File* installed, int64_t length) {
  VirtualTarget copy(patch.file.get(), patch.length, installed, length);
  File* staging = copy.OpenEmpty();
  if (staging == nullptr) throw ToolError(patch.path + ": out of memory for the virtual copy of the installation");
  UpdateContext context{copy.target(), copy.patch(), installed, staging, &entry, SharedOf(patch)};
  const std::string report = RunUpdaterCode(UpdateBody, &context);
  FileClose(staging);
  return report.empty() && !copy.session().outOfMemory && copy.session().failedRead == nullptr;
}

}  // namespace tool
