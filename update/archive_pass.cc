// The update pass of an archive entry (update/archive_pass.h).
#include "update/archive_pass.h"

#include "platform/report.h"
#include "update/journal.h"
#include "update/texts.h"

void PatchArchive(const RunState& run, const PatchEntry& entry, ArchivePlan* plan) {
  PrintMessage("   - Updating %s \n", entry.name);
  // The readiness check has made a plan for every archive it let through.
  if (plan == nullptr) PatchError(kCannotWrite, entry.name);
  if (plan->inPlace) return WriteArchiveInPlace(run, plan);
  WriteArchiveOnce(run, plan);
}
