// The verification verdict and the readiness check.
#include "update/readiness.h"

#include <cerrno>
#include <cstdio>

#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "update/archive.h"
#include "update/coded_entries.h"
#include "update/replace.h"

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
  File* file = CreatePendingTemp(temp);
  if (file == nullptr) return false;
  FileClose(file);
  DiscardPendingTemp();
  return true;
}

// A new size past the process's file-size limit could only be written in
// part.
void RequireSizeWithinLimit(const PatchEntry& entry, int64_t newLength) {
  uint64_t limit = 0;
  if (FileSizeLimit(&limit) && (uint64_t)newLength > limit)
    PatchError("Error: File %s cannot be updated by this patch (file size limit).", entry.name);
}

// Room for the archive written beside the old one: its new length, what the
// whole files replaced before it grow by, and a margin for the folder's own
// blocks. Leftover temporary files have been removed by then.
bool HasRoomForArchive(const PatchEntry& entry, int64_t newLength) {
  int64_t needed = newLength + kArchiveRoomMargin;
  const PatchEntry* first = g_run.directory;
  if (first != nullptr && &entry >= first && &entry < first + g_run.trailer.entryCount) {
    for (const PatchEntry* e = first; e < &entry; ++e) {
      if ((e->flags & (PF_CURRENT | PF_ARCHIVE)) != 0) continue;
      char name[kMaxHostName];
      FileStatus status = {};
      // A lookup that fails is no missing file: it would choose the mode on
      // a guess.
      ResolveResult found = ResolveTarget(e->name, name);
      if (found == RESOLVE_FAILED || (found == RESOLVE_EXISTING && !g_fileSystem->Status(name, &status)))
        PatchError("Cannot open %s for writing!", e->name);
      int64_t growth = ContentLength(*e) - (status.exists ? status.size : 0);
      if (growth > 0) needed += growth;
    }
  }
  uint64_t free = 0;
  if (!g_fileSystem->FreeSpace(&free)) PatchError("Cannot get free disk space!");
  return free >= (uint64_t)needed;
}

}  // namespace

void CheckEntryReady(const PatchEntry& entry) {
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError("Cannot open %s for writing!", entry.name);
  const bool archive = (entry.flags & PF_ARCHIVE) != 0;
  if (found == RESOLVE_NEW) {
    if (archive || !CanCreateBeside(target)) PatchError("Cannot open %s for writing!", entry.name);
    RequireSizeWithinLimit(entry, ContentLength(entry));
    return;
  }
  // Only a regular file, or a link to one, is a target: never a device, a
  // FIFO, a socket or a folder; nor a mount point, which no rename can
  // replace and whose writes land outside the folder.
  FileStatus status;
  if (!g_fileSystem->Status(target, &status) || !status.isRegular || status.isMountPoint)
    PatchError("Cannot open %s for writing!", entry.name);
  // Opening for update changes nothing, and proves the target writable and,
  // on Windows, held by no other program in a way that would stop its
  // replacement or its writes (errno EBUSY).
  File* file = FileOpen(target, OPEN_REPLACE);
  if (file == nullptr && errno == EBUSY) PatchError(kFileInUse, entry.name);
  if (file == nullptr) PatchError("Cannot open %s for writing!", entry.name);
  if (!archive) {
    // The temporary file must be possible; where the folder refuses it, a
    // plain file is written in place through this handle, a link never (it
    // would write outside the folder). A delta reads the installed target
    // while writing the new content, so it cannot be written over it.
    bool beside = CanCreateBeside(target);
    if (!beside && !(MayWriteInPlace(status) && (errno == EACCES || errno == EPERM) && !IsDeltaFromTarget(entry) &&
                     KeepInPlaceTarget(entry, target, file)))
      PatchError("Cannot open %s for writing!", entry.name);
    // A delta's base is read in the update pass through this held handle:
    // no name is opened again after this check.
    if (beside) HoldReplacedTarget(entry, file);
    RequireSizeWithinLimit(entry, ContentLength(entry));
    CheckDecodedFile(entry, file);
  } else {
    char reason[128];
    ArchiveDryRun dryRun = {};
    NoteStagingName(target);
    const PatchEntry& applied = StageArchiveDelta(entry, target, file);
    if (!CheckArchiveReady(file, SourceOfApplied(applied), applied, reason, sizeof reason, &dryRun))
      PatchError("Error: File %s cannot be updated by this patch (%s).", entry.name, reason);
    RequireSizeWithinLimit(entry, dryRun.length);
    // Written once and atomically where the drive has room for a second
    // copy and the folder takes a new file; otherwise patched in place, which
    // only a plain file may be.
    if (CanCreateBeside(target) && HasRoomForArchive(entry, dryRun.length)) {
      KeepArchivePlan(applied, target, status, file, &dryRun);
      return;
    }
    ReleaseArchiveDryRun(&dryRun);
    if (!MayWriteInPlace(status) || !KeepInPlaceTarget(entry, target, file))
      PatchError("Cannot open %s for writing!", entry.name);
  }
}
