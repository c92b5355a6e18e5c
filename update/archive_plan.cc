// The plan of an archive written once, and its writing beside the archive.
#include "update/archive_plan.h"

#include <cstdio>
#include <cstdlib>

#include "platform/report.h"
#include "update/archive.h"
#include "update/coded_entries.h"
#include "update/materialise.h"
#include "update/replace.h"
#include "update/texts.h"

// Carries out the plan for an archive written beside the old one, and keeps the list of such
// plans. A plan takes over the open archive and the dry run when it is made, is later taken from
// the list by its entry, and is released once the new file has replaced the old. The dry run's
// extents read the installed archive, so that handle must stay open until the result is written.
void WriteArchiveOnce(const RunState& run, ArchivePlan* plan) {
  const PatchEntry& entry = *plan->applied;
  const ReportRecording& transcript = plan->dryRun.transcript;
  // The last recorded item is held back: its "-> OK!" is printed below, after the rename has
  // succeeded.
  ReplayRecording(&transcript, 0, transcript.count - 1);
  char temp[kTempNameSize];
  TempNameOf(plan->target, temp);
  PendingTemp pending;
  File* out = CreatePendingTemp(temp, &pending);
  if (out == nullptr) PatchError(kCannotWrite, entry.name);
  MaterialiseResult written = MaterialiseVirtualFile(plan->dryRun.virtualArchive, out, SourceOfApplied(run, entry), run.copyBuffer);
  if (written != MATERIALISED) {
    FileClose(out);
    ReportMaterialiseFailure(written);  // the temporary file goes with the process
  }
  // The check comes before the rename, so a result that fails it never replaces the old archive.
  PostCheck(out, entry, plan->dryRun.length, !(entry.flags & PF_NOCHECK));
  // The archive is closed before the rename, which a Windows host needs.
  ReleaseArchiveDryRun(&plan->dryRun);
  FileClose(plan->installed);
  // Cleared so that ReleaseArchivePlan does not close the handle a second time.
  plan->installed = nullptr;
  FinishTemp(out, &pending, plan->target, plan->old, entry);
  PrintMessage("-> OK!\n");
  ReleaseArchivePlan(plan);
}

ArchivePlan* PlanArchiveWrite(const PatchEntry& entry, const PatchEntry& applied, const char* target,
                              const FileStatus& old, File* installed, ArchiveDryRun* dryRun) {
  ArchivePlan* plan = static_cast<ArchivePlan*>(calloc(1, sizeof(ArchivePlan)));
  // The replay runs to count - 1, so an empty transcript cannot make a plan.
  if (plan == nullptr || dryRun->transcript.count < 1) PatchError("Out of Memory.");
  plan->entry = &entry;
  plan->applied = &applied;
  snprintf(plan->target, sizeof plan->target, "%s", target);
  plan->old = old;
  plan->installed = installed;
  plan->dryRun = *dryRun;
  *dryRun = {};
  return plan;
}

void ReleaseArchivePlan(ArchivePlan* plan) {
  if (plan == nullptr) return;
  ReleaseInplaceOrder(plan->order);
  free(plan->extents);
  // The dry run goes before the handle its extents read.
  ReleaseArchiveDryRun(&plan->dryRun);
  if (plan->installed != nullptr) FileClose(plan->installed);
  free(plan);
}

void ReleaseArchivePlans(ArchivePlan** plans) {
  while (*plans != nullptr) {
    ArchivePlan* plan = *plans;
    *plans = plan->next;
    ReleaseArchivePlan(plan);
  }
}

ArchivePlan* TakeArchivePlan(ArchivePlan** plans, const PatchEntry& entry) {
  for (ArchivePlan** link = plans; *link != nullptr; link = &(*link)->next) {
    ArchivePlan* plan = *link;
    // Entries are matched by address: a copy with equal fields finds no plan.
    if (plan->entry == &entry) {
      *link = plan->next;
      plan->next = nullptr;
      return plan;
    }
  }
  return nullptr;
}
