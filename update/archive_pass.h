// The update pass of an archive entry: the plan the readiness check made,
// written once beside the archive (update/archive_plan.h) or in place in one
// pass (update/journal.h).
#pragma once

#include "payload/payload.h"
#include "payload/run_state.h"
#include "update/archive_plan.h"

// The update pass of an archive entry, printing the nested progress lines;
// returns only on success. The lines and spinner steps of the plan's dry
// run are replayed and its result written: once, beside the archive, or in
// place; the plan is released.
void PatchArchive(const RunState& run, const PatchEntry& entry, ArchivePlan* plan);
