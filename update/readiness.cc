// The verification verdict and the readiness check.
#include "update/readiness.h"

#include <cstdio>

#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "update/archive.h"
#include "update/replace.h"

Verdict VerifyEntry(const PatchEntry& entry, uint32_t checksum) {
  if (checksum == entry.newCRC) return VERDICT_CURRENT;
  if (checksum == entry.oldCRC || (entry.flags & PF_NOCHECK)) return VERDICT_ACCEPT;
  return VERDICT_FAILED;
}

namespace {

// A missing whole-file target must be creatable: the replacement's own
// temporary file is created and removed again, which leaves nothing behind.
bool CanCreateBeside(const char* name) {
  char temp[sizeof kTempPrefix + kMaxHostName];
  snprintf(temp, sizeof temp, "%s%s", kTempPrefix, name);
  File* file = FileOpen(temp, OPEN_CREATE);
  if (file == nullptr) return false;
  FileClose(file);
  g_fileSystem->Remove(temp);
  return true;
}

}  // namespace

void CheckEntryReady(const PatchEntry& entry) {
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError("Cannot open %s for writing!", entry.name);
  if (found == RESOLVE_NEW) {
    if ((entry.flags & PF_ARCHIVE) || !CanCreateBeside(target)) PatchError("Cannot open %s for writing!", entry.name);
    return;
  }
  // Opening for update changes nothing, and proves the target writable.
  File* file = FileOpen(target, OPEN_UPDATE);
  if (file == nullptr) PatchError("Cannot open %s for writing!", entry.name);
  if (entry.flags & PF_ARCHIVE) {
    char reason[128];
    if (!CheckArchiveReady(file, g_run.patchFile, entry, reason, sizeof reason))
      PatchError("Error: File %s cannot be updated by this patch (%s).", entry.name, reason);
  }
  FileClose(file);
}
