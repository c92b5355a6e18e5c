// The in-place writer's steps in groups behind the journal's records
// (update/step_groups.h).
#include "update/step_groups.h"

namespace {

bool AddSegment(JournalProgress* progress, uint32_t position, uint32_t length, uint32_t slot) {
  if (progress->segmentCount == kJournalSegments || length > kJournalPreimageLimit - progress->preimageLength)
    return false;
  progress->segments[progress->segmentCount++] = {position, length, progress->preimageLength, slot};
  progress->preimageLength += length;
  return true;
}

// A piece of a short move, cut longer than its distance: it overwrites
// part of its own source, so it can only be done again from a pre-image.
bool OverlapsItsSource(const InplaceStep& step) {
  int64_t distance = step.source > step.destination ? step.source - step.destination : step.destination - step.source;
  return step.kind == INPLACE_STEP_MOVE && step.length > distance;
}

}  // namespace

void ApplyToSlots(const InplaceStep& step, StagedPiece* slots) {
  if (step.kind == INPLACE_STEP_STAGE) slots[step.slot] = {true, step.source, step.length};
  if (step.kind == INPLACE_STEP_UNSTAGE) slots[step.slot].live = false;
}

void SlotsAt(const InplaceOrder* order, int32_t at, StagedPiece* slots, int32_t slotCount) {
  for (int32_t i = 0; i < slotCount; ++i) slots[i] = {false, 0, 0};
  for (int32_t s = 0; s < at; ++s) ApplyToSlots(InplaceStepAt(order, s), slots);
}

int32_t PlanStepGroup(const InplaceOrder* order, int32_t from, const StagedPiece* slots, int32_t slotCount,
                      ReadRange* reads, JournalProgress* progress) {
  progress->step = (uint32_t)from;
  progress->groupSteps = 0;
  progress->segmentCount = 0;
  progress->preimageLength = 0;
  for (int32_t i = 0; i < slotCount; ++i) {
    const StagedPiece& slot = slots[i];
    if (slot.live && !AddSegment(progress, (uint32_t)slot.source, (uint32_t)slot.length, (uint32_t)i + 1))
      return from;
  }
  const int32_t steps = InplaceStepCount(order);
  int32_t readCount = 0;
  int32_t end = from;
  while (end < steps && end - from < kGroupSteps) {
    InplaceStep step = InplaceStepAt(order, end);
    int32_t reading = readCount;
    if (step.kind == INPLACE_STEP_MOVE || step.kind == INPLACE_STEP_STAGE)
      reads[reading++] = {step.source, step.length};
    if (step.kind != INPLACE_STEP_STAGE) {
      // The part of the bytes written that the group reads, from the first
      // such byte to the last.
      int64_t first = INT64_MAX, last = INT64_MIN;
      const int64_t a = step.destination, b = step.destination + step.length;
      for (int32_t r = 0; r < reading; ++r) {
        int64_t lo = reads[r].start > a ? reads[r].start : a;
        int64_t hi = reads[r].start + reads[r].length < b ? reads[r].start + reads[r].length : b;
        if (lo >= hi) continue;
        if (lo < first) first = lo;
        if (hi > last) last = hi;
      }
      if (first < last) {
        // Any other step starts a new group rather than take a pre-image:
        // one more record, none of the bytes. (As a group's first step it
        // overwrites nothing the group read.)
        if (!OverlapsItsSource(step)) break;
        JournalProgress trial = *progress;
        if (last - first > (int64_t)kJournalPreimageLimit ||
            !AddSegment(&trial, (uint32_t)first, (uint32_t)(last - first), 0))
          break;
        AddSegment(progress, (uint32_t)first, (uint32_t)(last - first), 0);
      }
    }
    readCount = reading;
    ++end;
  }
  progress->groupSteps = (uint32_t)(end - from);
  return end;
}
