// The update pass of an archive entry and the plan the readiness check hands
// it. Where the drive has room for a second copy and the folder takes a new
// file, the readiness check returns a plan: its dry run's result, written
// once to the archive's temporary file, checked and renamed over the
// archive, so that the archive is either old or new. Without a plan the
// delta is applied in place (update/archive.h).
#pragma once

#include "payload/payload.h"
#include "payload/run_state.h"
#include "platform/file.h"
#include "platform/names.h"
#include "update/archive_ready.h"
#include "update/inplace_writer.h"

// What the readiness check kept for an archive written once. The plan owns
// the installed archive's handle (which the dry run's extents read) and the
// dry run until the update pass consumes it or ReleaseArchivePlan drops it.
struct ArchivePlan {
  const PatchEntry* entry;    // the directory's entry the plan is for
  const PatchEntry* applied;  // the entry the patcher applied (a coded delta's staged one)
  char target[kMaxHostName];
  FileStatus old;   // the archive's status when it was checked
  File* installed;  // the archive the dry run's extents read
  ArchiveDryRun dryRun;
  ArchivePlan* next;  // the caller's list of plans
  // Written in place (update/journal.h): the result's extents over
  // `installed` and the writer's order, settled by the readiness check;
  // journaled where the folder takes the journal.
  bool inPlace;
  bool journaled;
  InplaceExtent* extents;
  int32_t extentCount;
  InplaceOrder* order;
};

// The plan for `entry` (its applied entry `applied`): `installed` (the open
// archive the dry run read) and the dry run belong to the plan from here on.
// `target` is the archive's name in the folder, `old` its status (mode,
// owner) when it was checked.
ArchivePlan* PlanArchiveWrite(const PatchEntry& entry, const PatchEntry& applied, const char* target,
                              const FileStatus& old, File* installed, ArchiveDryRun* dryRun);
// Releases a plan that will not be carried out (null: nothing).
void ReleaseArchivePlan(ArchivePlan* plan);
// Releases every plan of the list `*plans` (linked by `next`), which is
// left empty.
void ReleaseArchivePlans(ArchivePlan** plans);
// The plan of the list `*plans` for the directory's `entry`, unlinked and
// handed to the caller; null when none.
ArchivePlan* TakeArchivePlan(ArchivePlan** plans, const PatchEntry& entry);

// The dry run's lines and steps again, then the result written once: to the
// temporary file, checked, renamed over the archive, all before the "-> OK!"
// that ends the directory's line; the plan is released. A crash anywhere
// leaves the old archive. The archive's update pass is
// update/archive_pass.h.
void WriteArchiveOnce(const RunState& run, ArchivePlan* plan);
