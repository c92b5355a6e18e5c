// The verification verdict and the readiness check.
#include "update/readiness.h"

#include <cerrno>
#include <cstdio>

#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "update/archive_plan.h"
#include "update/archive_ready.h"
#include "update/coded_entries.h"
#include "update/journal.h"
#include "update/replace.h"
#include "update/texts.h"

Verdict VerifyEntry(const PatchEntry& entry, uint32_t checksum) {
  if (checksum == entry.newCRC) return VERDICT_CURRENT;
  if (checksum == entry.oldCRC || (entry.flags & PF_NOCHECK)) return VERDICT_ACCEPT;
  return VERDICT_FAILED;
}

namespace {

// The readiness check's probe: the target's own temporary file is created
// exclusively and removed again, which leaves nothing behind. False, with
// errno, when the folder refuses it or the name is held by something that
// is no removable file or link.
bool CanCreateBeside(const char* target) {
  char temp[kTempNameSize];
  TempNameOf(target, temp);
  PendingTemp pending;
  File* file = CreatePendingTemp(temp, &pending);
  if (file == nullptr) return false;
  FileClose(file);
  DiscardPendingTemp(&pending);
  return true;
}

// A new size past the process's file-size limit could only be written in
// part.
void RequireSizeWithinLimit(const PatchEntry& entry, int64_t newLength) {
  uint64_t limit = 0;
  if (FileSizeLimit(&limit) && (uint64_t)newLength > limit)
    PatchError("Error: File %s cannot be updated by this patch (file size limit).", entry.name);
}

// Whether the drive has `needed` bytes free beyond what the whole files
// replaced before `entry` grow by. Leftover temporary files have been
// removed by then.
bool HasRoomBefore(const RunState& run, const PatchEntry& entry, int64_t needed) {
  const PatchEntry* first = run.directory;
  if (first != nullptr && &entry >= first && &entry < first + run.trailer.entryCount) {
    for (const PatchEntry* e = first; e < &entry; ++e) {
      if ((e->flags & (PF_CURRENT | PF_ARCHIVE)) != 0) continue;
      char name[kMaxHostName];
      FileStatus status = {};
      // A lookup that fails is no missing file: it would choose the mode on
      // a guess.
      ResolveResult found = ResolveTarget(e->name, name);
      if (found == RESOLVE_FAILED || (found == RESOLVE_EXISTING && !g_fileSystem->Status(name, &status)))
        PatchError(kCannotWrite, e->name);
      int64_t growth = ContentLength(run, *e) - (status.exists ? status.size : 0);
      if (growth > 0) needed += growth;
    }
  }
  uint64_t free = 0;
  if (!g_fileSystem->FreeSpace(&free)) PatchError(kNoFreeSpaceFigure);
  return free >= (uint64_t)needed;
}

// Room for the archive written beside the old one: its new length and a
// margin for the folder's own blocks.
bool HasRoomForArchive(const RunState& run, const PatchEntry& entry, int64_t newLength) {
  return HasRoomBefore(run, entry, newLength + kArchiveRoomMargin);
}

// The plan of an archive written in place, journaled where the folder takes
// new files: the writer's order settled, and room for the journal and what
// the archive grows by, before anything is written.
ArchivePlan* PlanInPlaceWrite(const RunState& run, const PatchEntry& entry, const PatchEntry& applied,
                              const char* target, const FileStatus& status, File* file, ArchiveDryRun* dryRun,
                              bool journaled) {
  ArchivePlan* plan = PlanArchiveWrite(entry, applied, target, status, file, dryRun);
  plan->inPlace = true;
  plan->journaled = journaled;
  char reason[128];
  int64_t room = 0;
  if (!PrepareInPlace(run, plan, &room, reason, sizeof reason)) {
    ReleaseArchivePlan(plan);
    PatchError(kCannotUpdate, entry.name, reason);
  }
  int64_t growth = plan->dryRun.length - status.size;
  if (journaled && !HasRoomBefore(run, entry, room + (growth > 0 ? growth : 0))) {
    ReleaseArchivePlan(plan);
    PatchError(kCannotUpdate, entry.name, "no room for the journal");
  }
  return plan;
}

}  // namespace

ArchivePlan* CheckEntryReady(const RunState& run, const PatchEntry& entry) {
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError(kCannotWrite, entry.name);
  const bool archive = (entry.flags & PF_ARCHIVE) != 0;
  if (found == RESOLVE_NEW) {
    if (archive || !CanCreateBeside(target)) PatchError(kCannotWrite, entry.name);
    RequireSizeWithinLimit(entry, ContentLength(run, entry));
    return nullptr;
  }
  // Only a regular file, or a link to one, is a target: never a device, a
  // FIFO, a socket or a folder; nor a mount point, which no rename can
  // replace and whose writes land outside the folder.
  FileStatus status;
  if (!g_fileSystem->Status(target, &status) || !status.isRegular || status.isMountPoint)
    PatchError(kCannotWrite, entry.name);
  // Opening for update changes nothing, and proves the target writable and,
  // on Windows, held by no other program in a way that would stop its
  // replacement or its writes (errno EBUSY).
  File* file = FileOpen(target, OPEN_REPLACE);
  if (file == nullptr && errno == EBUSY) PatchError(kFileInUse, entry.name);
  if (file == nullptr) PatchError(kCannotWrite, entry.name);
  if (!archive) {
    // The temporary file must be possible; where the folder refuses it, a
    // plain file is written in place through this handle, a link never (it
    // would write outside the folder). A delta reads the installed target
    // while writing the new content, so it cannot be written over it.
    bool beside = CanCreateBeside(target);
    if (!beside && !(MayWriteInPlace(status) && (errno == EACCES || errno == EPERM) && !IsDeltaFromTarget(run, entry) &&
                     KeepInPlaceTarget(entry, target, file)))
      PatchError(kCannotWrite, entry.name);
    // A delta's base is read in the update pass through this held handle:
    // no name is opened again after this check.
    if (beside) HoldReplacedTarget(entry, file);
    RequireSizeWithinLimit(entry, ContentLength(run, entry));
    CheckDecodedFile(run, entry, file);
  } else {
    char reason[128];
    ArchiveDryRun dryRun = {};
    NoteStagingName(target);
    const PatchEntry& applied = StageArchiveDelta(run, entry, target, file);
    if (!CheckArchiveReady(file, SourceOfApplied(run, applied), applied, run.copyBuffer, reason, sizeof reason, &dryRun))
      PatchError(kCannotUpdate, entry.name, reason);
    RequireSizeWithinLimit(entry, dryRun.length);
    // Written once and atomically where the drive has room for a second
    // copy and the folder takes a new file; otherwise patched in place, which
    // only a plain file may be.
    const bool beside = CanCreateBeside(target);
    if (beside && HasRoomForArchive(run, entry, dryRun.length))
      return PlanArchiveWrite(entry, applied, target, status, file, &dryRun);
    if (!MayWriteInPlace(status) || !InPlaceTargetHolds(target, file)) {
      ReleaseArchiveDryRun(&dryRun);
      PatchError(kCannotWrite, entry.name);
    }
    // Written over itself, the archive would be found changed since the
    // verification only once it is damaged: the checksums its directory
    // lent are read again from every byte, before anything is written.
    if (dryRun.lent) {
      ReleaseArchiveDryRun(&dryRun);
      if (!CheckArchiveReady(file, SourceOfApplied(run, applied), applied, run.copyBuffer, reason, sizeof reason,
                             &dryRun, /*lend=*/false))
        PatchError(kCannotUpdate, entry.name, reason);
    }
    // In place the dry run is written in one pass, journaled where the
    // folder takes the journal.
    return PlanInPlaceWrite(run, entry, applied, target, status, file, &dryRun, beside);
  }
  return nullptr;
}
