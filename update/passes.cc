// The passes of an update run and the table that orders them.
#include "update/passes.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "checksum/crc.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "update/archive.h"
#include "update/coded_entries.h"
#include "update/archive_pass.h"
#include "update/journal.h"
#include "update/replace.h"
#include "update/texts.h"

namespace {

const PassObserver& Observer(const UpdateRun* run) { return *run->observer; }

// A target that could not be read because another program holds it
// without sharing it (Windows): not missing, and not changed either.
bool HeldByAnotherProgram(const char* name) {
  File* file = OpenTarget(name, OPEN_READ);
  if (file != nullptr) {
    FileClose(file);
    return false;
  }
  return errno == EBUSY;
}

void LoadStep(UpdateRun* run, int32_t) { LoadPayload(run->state, run->patchPath, run->patchImage); }

// A journal in the folder: this patch's is finished before anything else
// (a collecting run only tells it), any other stops the run before
// anything changes, as does one that cannot be read.
void ResumeStep(UpdateRun* run, int32_t) {
  const PassObserver& observer = Observer(run);
  JournalSummary found;
  if (!observer.collects) RemoveJournalLeftover();
  if (!FindJournal(*run->state, &found)) return;
  if (observer.JournalFound != nullptr) observer.JournalFound(observer.context, found);
  if (found.finding == JOURNAL_UNREADABLE) PatchError(kInterruptedUpdate, found.journal);
  if (found.finding != JOURNAL_OURS) PatchError(kInterruptedUpdate, found.target);
  if (observer.collects) return;
  ResumeInterruptedUpdate(*run->state, found);
}

void VerifyStep(UpdateRun* run, int32_t index) {
  const PassObserver& observer = Observer(run);
  PatchEntry& entry = run->state->directory[index];
  // A target that is there but cannot be read is no missing one; nor is it
  // taken unread when the patch does not check it: whether it is current,
  // and the archive's own content, are read from it.
  uint32_t checksum = 0;
  if (!TargetCRC(entry.name, &checksum)) {
    if (observer.Verified != nullptr) observer.Verified(observer.context, entry, VERDICT_FAILED, false);
    // Held by another program that shares nothing (Windows): in use, not
    // unreadable.
    if (HeldByAnotherProgram(entry.name)) PatchError(kFileInUse, entry.name);
    PatchError(kCannotRead, entry.name);
  }
  Verdict verdict = VerifyEntry(entry, checksum);
  if (observer.Verified != nullptr) observer.Verified(observer.context, entry, verdict, true);
  if (verdict == VERDICT_CURRENT) entry.flags |= PF_CURRENT;
  if (verdict != VERDICT_FAILED) return;
  if (HeldByAnotherProgram(entry.name)) PatchError(kFileInUse, entry.name);
  // An archive an earlier pass left torn: the original is not intact.
  if ((entry.flags & PF_ARCHIVE) && ArchiveLooksPatched(entry.name) && observer.Torn != nullptr)
    observer.Torn(observer.context, entry);
  PatchError(kMissingOrChanged, entry.name);
}

// Room for the patch file's size on the current drive; counts are 64-bit,
// so a drive with room never fails.
void SpaceStep(UpdateRun* run, int32_t) {
  const PassObserver& observer = Observer(run);
  int64_t patchLength = FileLength(run->state->patchFile);
  if (patchLength < 0) PatchError("Error Reading Patch Header");
  const uint64_t required = (uint64_t)patchLength;
  int drive = CurrentDrive();
  uint64_t free = 0;
  if (!g_fileSystem->FreeSpace(&free)) PatchError(kNoFreeSpaceFigure);
  if (observer.SpaceFound != nullptr) observer.SpaceFound(observer.context, drive, free, required);
  if (free < required) PatchError(kSpaceRequired, required);
}

void ReadyStep(UpdateRun* run, int32_t index) {
  ArchivePlan* plan = CheckEntryReady(*run->state, run->state->directory[index]);
  if (Observer(run).collects) {
    ReleaseArchivePlan(plan);  // a check writes nothing: the archive's plan is not needed
    return;
  }
  if (plan == nullptr) return;
  plan->next = run->plans;
  run->plans = plan;
}

// What a collecting readiness check kept for an entry, let go at once.
void ReleaseKept(UpdateRun*) {
  DiscardStagedDeltas();
  ReleaseInPlaceTargets();
}

void UpdateStep(UpdateRun* run, int32_t index) {
  const PatchEntry& entry = run->state->directory[index];
  if (entry.flags & PF_ARCHIVE) {
    PatchArchive(*run->state, entry, TakeArchivePlan(&run->plans, entry));
  } else {
    ReplaceFile(*run->state, entry);
  }
}

void UpdateFinished(UpdateRun*) {
  DiscardStagedDeltas();
  RemoveStagingLeftovers();
}

// Which entries a pass works on.
enum PassScope {
  SCOPE_WHOLE,    // the pass as one step
  SCOPE_EVERY,    // every entry
  SCOPE_PENDING,  // every entry that is not current and has not failed
};

struct PassRow {
  PassScope scope;
  void (*Step)(UpdateRun* run, int32_t index);  // index -1 for SCOPE_WHOLE
  void (*AfterCollectedEntry)(UpdateRun* run);  // a collecting run, after each entry (null: nothing)
  void (*Finished)(UpdateRun* run);             // after the last entry (null: nothing)
};

const PassRow kPasses[PASS_COUNT] = {
    /* PASS_LOAD */ {SCOPE_WHOLE, LoadStep, nullptr, nullptr},
    /* PASS_RESUME */ {SCOPE_WHOLE, ResumeStep, nullptr, nullptr},
    /* PASS_VERIFY */ {SCOPE_EVERY, VerifyStep, nullptr, nullptr},
    /* PASS_SPACE */ {SCOPE_WHOLE, SpaceStep, nullptr, nullptr},
    /* PASS_READY */ {SCOPE_PENDING, ReadyStep, ReleaseKept, nullptr},
    /* PASS_UPDATE */ {SCOPE_PENDING, UpdateStep, nullptr, UpdateFinished},
};

struct StepCall {
  UpdateRun* run;
  PassKind pass;
  int32_t index;
};

void CallStep(void* context) {
  StepCall* call = static_cast<StepCall*>(context);
  kPasses[call->pass].Step(call->run, call->index);
}

// One step of a pass; a collecting run catches its failure and tells it.
void RunStep(UpdateRun* run, PassKind pass, int32_t index) {
  const PassObserver& observer = Observer(run);
  const PatchEntry* entry = index >= 0 ? &run->state->directory[index] : nullptr;
  if (entry != nullptr && observer.EntryBegins != nullptr) observer.EntryBegins(observer.context, pass, *entry);
  if (!observer.collects) {
    kPasses[pass].Step(run, index);
  } else {
    StepCall call = {run, pass, index};
    FailureTrap trap;
    bool completed = RunTrapped(&trap, CallStep, &call);
    if (kPasses[pass].AfterCollectedEntry != nullptr) kPasses[pass].AfterCollectedEntry(run);
    if (!completed) {
      if (entry != nullptr && run->failed != nullptr) run->failed[index] = true;
      if (observer.Failed != nullptr) observer.Failed(observer.context, pass, entry, trap.message);
    }
  }
  if (entry != nullptr && observer.EntryEnds != nullptr) observer.EntryEnds(observer.context, pass, *entry);
}

}  // namespace

void RunPass(UpdateRun* run, PassKind pass) {
  const PassObserver& observer = Observer(run);
  const PassRow& row = kPasses[pass];
  if (observer.PassBegins != nullptr) observer.PassBegins(observer.context, pass);
  if (row.scope == SCOPE_WHOLE) {
    RunStep(run, pass, -1);
  } else {
    const int32_t count = (int32_t)run->state->trailer.entryCount;
    if (observer.collects && run->failed == nullptr) {
      run->failed = static_cast<bool*>(calloc((size_t)count, sizeof(bool)));
      if (run->failed == nullptr) PatchError("Out of Memory.");
    }
    for (int32_t i = 0; i < count; ++i) {
      const PatchEntry& entry = run->state->directory[i];
      bool pending = !(entry.flags & PF_CURRENT) && (run->failed == nullptr || !run->failed[i]);
      if (row.scope == SCOPE_EVERY || pending) RunStep(run, pass, i);
    }
  }
  if (row.Finished != nullptr) row.Finished(run);
  if (observer.PassEnds != nullptr) observer.PassEnds(observer.context, pass);
}

void ReleaseUpdateRun(UpdateRun* run) {
  ReleaseArchivePlans(&run->plans);
  free(run->failed);
  run->failed = nullptr;
}
