// The run's decisions and silent checks, shared by the driver and the tool:
// the verification verdict and the readiness check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload.h"
#include "payload/run_state.h"
#include "update/archive_plan.h"

// Beyond the archive's new length and the growth of the files before it, the
// free space an atomic write of the archive must leave: room for the
// folder's own blocks and what other programs write meanwhile.
constexpr int64_t kArchiveRoomMargin = 1 << 20;

enum Verdict {
  VERDICT_CURRENT,  // already the new version: marked PF_CURRENT, skipped later
  VERDICT_ACCEPT,   // the old version, or not tested (PF_NOCHECK)
  VERDICT_FAILED,   // missing or changed
};
Verdict VerifyEntry(const PatchEntry& entry, uint32_t checksum);

// The readiness check of one entry that is not current, silent: an existing
// target must be writable and a missing one creatable; an archive must exist,
// fit and take the whole delta. Failures are PatchErrors: "Cannot open %s for
// writing!" or "Error: File %s cannot be updated by this patch (%s).".
// Returns the plan of an archive (its update pass consumes it,
// update/archive_plan.h): written once beside it, or in place in one pass
// (update/journal.h), where the journal's room is part of the room asked
// for ("... (no room for the journal)."); null for any other entry.
ArchivePlan* CheckEntryReady(const RunState& run, const PatchEntry& entry);
