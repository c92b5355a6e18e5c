// The in-place writer's steps in groups, each carried out behind one
// progress record of the journal (update/journal.h), and the pre-image a
// group needs so that it can be done again from its first step after a cut.
//
// A group done again reads what it read the first time only if nothing it
// reads was overwritten: by an earlier group (never: the writer reads every
// piece before anything overwrites its source) or by the group itself. A
// step that would overwrite what its group read therefore starts a new
// group: the new group's record, flushed before its first write, is the
// frontier (every step before it done, the archive flushed), so the
// earlier group's sources are never needed again. Only a piece of a short
// move (cut longer than its distance, see InplaceShortMove) overwrites its
// own source, so it cannot start a group clean: there the record holds the
// pre-image instead, the bytes the group writes that a step of it reads.
// The pieces waiting in the staging slots when a group begins, whose
// sources may be gone, are in its record too.
#pragma once

#include <cstdint>

#include "format/journal_format.h"
#include "update/inplace_writer.h"

// A group holds at most this many steps, so that finding its pre-image
// stays cheap.
constexpr int32_t kGroupSteps = 4096;

// A staging slot of the writer while its piece waits there.
struct StagedPiece {
  bool live;
  int64_t source;
  int64_t length;
};

// A range of the archive a group reads.
struct ReadRange {
  int64_t start;
  int64_t length;
};

// Step `step` applied to the staging slots' state.
void ApplyToSlots(const InplaceStep& step, StagedPiece* slots);
// The staged pieces when step `at` of `order` begins.
void SlotsAt(const InplaceOrder* order, int32_t at, StagedPiece* slots, int32_t slotCount);

// Plans the group of `order` from step `from`, the staging slots as
// `slots` (`slotCount` of them) hold them then: sets `progress`'s step,
// groupSteps and pre-image segments (positions and lengths; the bytes are
// the caller's to gather) and returns the group's end. A group ends before
// the step that would overwrite what the group read, unless it is a piece
// of a short move, whose pre-image the record then holds; and before the
// step that would pass a record's limits. Returns `from`
// when even the group's first step's pre-image cannot be held. `reads` has
// room for kGroupSteps ranges.
int32_t PlanStepGroup(const InplaceOrder* order, int32_t from, const StagedPiece* slots, int32_t slotCount,
                      ReadRange* reads, JournalProgress* progress);
