// The verification verdict and the readiness check.
#include "update/readiness.h"

#include <cerrno>
#include <cstdio>

#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "update/archive.h"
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

}  // namespace

void CheckEntryReady(const PatchEntry& entry) {
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError("Cannot open %s for writing!", entry.name);
  const bool archive = (entry.flags & PF_ARCHIVE) != 0;
  if (found == RESOLVE_NEW) {
    if (archive || !CanCreateBeside(target)) PatchError("Cannot open %s for writing!", entry.name);
    RequireSizeWithinLimit(entry, entry.size);
    return;
  }
  // Only a regular file, or a link to one, is a target: never a device, a
  // FIFO, a socket or a folder.
  FileStatus status;
  if (!g_fileSystem->Status(target, &status) || !status.isRegular)
    PatchError("Cannot open %s for writing!", entry.name);
  // Opening for update changes nothing, and proves the target writable.
  File* file = FileOpen(target, OPEN_UPDATE);
  if (file == nullptr) PatchError("Cannot open %s for writing!", entry.name);
  if (!archive) {
    // The temporary file must be possible; where the folder refuses it, a
    // plain file is written in place, a link never (it would write outside
    // the folder).
    if (!CanCreateBeside(target) && !(MayWriteInPlace(status) && (errno == EACCES || errno == EPERM)))
      PatchError("Cannot open %s for writing!", entry.name);
    RequireSizeWithinLimit(entry, entry.size);
  } else {
    // The archive is patched in place: a link would write outside the folder.
    if (!MayWriteInPlace(status)) PatchError("Cannot open %s for writing!", entry.name);
    char reason[128];
    int64_t newLength = 0;
    if (!CheckArchiveReady(file, g_run.patchFile, entry, reason, sizeof reason, &newLength))
      PatchError("Error: File %s cannot be updated by this patch (%s).", entry.name, reason);
    RequireSizeWithinLimit(entry, newLength);
  }
  FileClose(file);
}
