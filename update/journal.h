// The archive written in place in one pass, and the journal that lets the
// next run finish such a pass cut short.
//
// Where the drive has no room for a second copy of the archive, the dry
// run's result is written over the installed archive by the one-pass writer
// (update/inplace_writer.h). Before the first byte is overwritten, the run
// creates "~orvexupd-journal~" beside it (exclusively, never through a
// link): its head holds the patch's seal, each target's checksums and the
// whole plan (the result's extents, the bytes the dry run made), so that
// the next run needs neither the old archive nor a dry run. The writer's
// steps are carried out in groups; before each group a progress record
// (which step, and the pre-image of what the group overwrites that the
// group itself still reads, the staged pieces included) goes to the slot
// the last record is not in and is flushed; the archive is flushed before
// the next record. A cut anywhere leaves a journal from which the group in
// flight can be done again from its first step.
//
// A folder that refuses new files can hold no journal: there the archive is
// written in place in one pass unjournaled, the new version's stamp on the
// drive first, as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/journal_format.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "update/archive_plan.h"

// The staging the one-pass writer may use in place: a quarter of what a
// progress record holds, so that the pieces staged at once and the group's
// own pre-image always fit one record.
constexpr int64_t kInPlaceStaging = 4 * (int64_t)kCopyBufferSize;

// Readies `plan` (the dry run of an archive that is written in place, its
// `journaled` set) for the update pass: the result's extents and the
// writer's order, worked out before anything is written. False with a short
// reason when the layout cannot be ordered in the staging there is.
// `*room` gets the journal's room (0 when unjournaled). Memory refused is
// "Out of Memory.".
bool PrepareInPlace(const RunState& run, ArchivePlan* plan, int64_t* room, char* reason, size_t reasonSize);

// The update pass of an archive written in place, after its line: the dry
// run's lines and spinner steps again, the journal, the result written in
// one pass over the handle the readiness check verified, the whole file
// checked, flushed, the journal removed and the folder flushed, then
// "-> OK!". Releases the plan. Returns only on success.
void WriteArchiveInPlace(const RunState& run, ArchivePlan* plan);

// What a run finds of a journal in its folder.
enum JournalFinding {
  JOURNAL_NONE,        // no journal
  JOURNAL_OURS,        // left by a run of this patch: it is finished first
  JOURNAL_FOREIGN,     // left by a run of another patch
  JOURNAL_UNREADABLE,  // its head does not read (or it is no plain file)
};

struct JournalSummary {
  JournalFinding finding;
  char journal[kMaxHostName];          // the journal's name in the folder
  char target[kJournalNameLimit + 1];  // the archive it was writing (empty when unreadable)
  PatchSeal seal;                      // the patch that wrote it
  uint32_t stepsDone;                  // the steps known done (from the progress)
  uint32_t steps;                      // of the plan's
  bool progressRead;                   // a progress slot checks
};

// Looks for the journal (the case-folded lookup of any name) and reads it
// without changing anything. False when there is none.
bool FindJournal(const RunState& run, JournalSummary* found);

// Removes what a run cut short while it made its journal may have left:
// the journal's temporary file, where it is a file or link that can simply
// be removed.
void RemoveJournalLeftover();

// Finishes the update the journal `found` (JOURNAL_OURS) describes: the
// archive put back to the start of the group in flight and written on from
// there, the whole file checked and flushed, then the journal removed and
// the folder flushed. Prints nothing. Returns only on success.
void ResumeInterruptedUpdate(const RunState& run, const JournalSummary& found);
