// The passes of an update run, shared by the driver and `patchtool check`:
// the payload loaded, every target verified, the free space, every target
// that is not current made ready, and every such target written. The passes
// never print: they tell an observer what they do and find (the driver
// prints its lines from that, the tool collects it), and what the patcher
// itself prints goes through the reporting channel as ever.
//
// A pass that finds a failure reports it through PatchError, which ends the
// run; an observer that collects has each entry's work caught instead, is
// told the failure's text, and the pass goes on with the next entry. A
// collecting run writes nothing: its readiness check lets go of what it
// kept for each entry at once, and it never runs the update pass.
#pragma once

#include <cstdint>

#include "payload/payload.h"
#include "payload/run_state.h"
#include "update/archive_plan.h"
#include "update/journal.h"
#include "update/readiness.h"

// The passes in their order: one kind here and one row in the pass table
// (update/passes.cc) each; the observers name a pass where they print or
// collect something for it.
enum PassKind {
  PASS_LOAD,    // the payload loaded and checked
  PASS_RESUME,  // a journal left by an interrupted update in place: finished, or the run refused
  PASS_VERIFY,  // every target against its old and new checksum
  PASS_SPACE,   // room on the drive for a copy of the patch
  PASS_READY,   // every target that is not current can be written (silent)
  PASS_UPDATE,  // every target that is not current written
  PASS_COUNT,
};

// What a run tells its observer. Every function is optional (null: not
// wanted). `context` is the observer's own.
struct PassObserver {
  void* context;
  // Failures of an entry (or of a pass without entries, `entry` null) are
  // caught and given to Failed, and the pass goes on; otherwise a failure
  // ends the run.
  bool collects;
  void (*PassBegins)(void* context, PassKind pass);
  void (*PassEnds)(void* context, PassKind pass);
  void (*EntryBegins)(void* context, PassKind pass, const PatchEntry& entry);
  void (*EntryEnds)(void* context, PassKind pass, const PatchEntry& entry);
  // The verification's verdict for an entry; `readable` false when the
  // target could not be read (the verdict is then VERDICT_FAILED). A failed
  // verdict is followed by the failure.
  void (*Verified)(void* context, const PatchEntry& entry, Verdict verdict, bool readable);
  // A failed archive carries the new version's stamp: an earlier pass was
  // cut short, and the original is no longer intact.
  void (*Torn)(void* context, const PatchEntry& entry);
  // The free space of `drive` (0 is A:) and the room the patch needs; when
  // `free` is short of `required` the failure follows.
  void (*SpaceFound)(void* context, int drive, uint64_t free, uint64_t required);
  void (*Failed)(void* context, PassKind pass, const PatchEntry* entry, const char* message);
  // A journal found in the folder (update/journal.h), before anything is
  // done with it: one of this patch is finished next (a collecting run
  // leaves it alone), any other refuses the run.
  void (*JournalFound)(void* context, const JournalSummary& found);
};

// The run the passes share: the run state (its copy buffer set; the load
// pass fills the rest) and what one pass hands the next.
struct UpdateRun {
  RunState* state;
  const PassObserver* observer;
  ArchivePlan* plans;  // the archives to be written once, from the readiness check to the update pass
  bool* failed;        // a collecting run's entries that failed (null until the verification)
  const char* patchPath;  // the patch file's name as shown
  const char* patchImage;  // where it is opened from (null: patchPath)
};

// Runs `pass` over the run's entries (those marked PF_CURRENT by the
// verification, and a collecting run's failed ones, are left out of the
// later passes). Returns when it completed, or (collecting) after its
// failures were told.
void RunPass(UpdateRun* run, PassKind pass);

// Releases what the run kept (a collecting run's marks, plans not carried
// out).
void ReleaseUpdateRun(UpdateRun* run);
