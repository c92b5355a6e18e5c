// The archive written in place in one pass, journaled, and the journal
// finished by the next run (update/journal.h).
//
// The writer's steps are carried out in groups (update/step_groups.h),
// each behind its progress record: the frontier (every step before the
// group done) and the pre-image the group needs to be done again. Done
// again after a cut, with that pre-image put back, the group reads exactly
// what it read the first time, since no byte it reads was written by an
// earlier group (the writer reads every piece before anything overwrites
// its source) and what it overwrites of its own reads is in the record.
#include "update/journal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "checksum/crc_register.h"
#include "format/archive_format.h"
#include "platform/endian.h"
#include "platform/report.h"
#include "update/coded_entries.h"
#include "update/own_files.h"
#include "update/replace.h"
#include "update/step_groups.h"
#include "update/texts.h"

namespace {

// The open journal of a pass in place.
struct Journal {
  File* file;
  char name[kMaxHostName];
  char tempName[kTempNameSize];
  PendingTemp pending;  // the journal under its temporary name, until renamed
  uint32_t headLength;
  uint32_t sequence;      // of the last record written
  bool folderPending;     // the journal's name is not yet on the drive
  uint8_t* record;        // kJournalProgressRoom bytes
  uint8_t* preimage;      // kJournalPreimageLimit bytes
  JournalProgress progress;
};

// What a pass in place works with: the archive, its plan, the buffers.
struct InPlaceWork {
  File* archive;
  const InplaceOrder* order;
  const InplaceExtent* extents;
  uint8_t* buffer;  // the run's copy buffer
  uint8_t* staging;
  StagedPiece* slots;
  int32_t slotCount;
  Journal* journal;  // null: unjournaled
  int64_t reserve;   // the result's length, where it passes the archive's: reserved before the first write
};

// What a pass in place holds while it writes: a failure (which ends the
// process, or returns to a trap) lets go of it through the registered
// cleanup.
struct Held {
  FailureCleanup cleanup;
  ArchivePlan* plan;
  Journal* journal;
  void* slots;
  void* staging;
  void* reads;
  void* extents;
  InplaceOrder* order;
  void* read[2];  // a journal read whole: its bytes and targets
};
Held g_held = {};

void FreeJournal(struct Journal* j);

void LetGoOfHeld(FailureCleanup*) {
  Held held = g_held;
  g_held = {};
  if (held.journal != nullptr && held.journal->file != nullptr) FileClose(held.journal->file);
  FreeJournal(held.journal);
  free(held.slots);
  free(held.staging);
  free(held.reads);
  free(held.extents);
  ReleaseInplaceOrder(held.order);
  free(held.read[0]);
  free(held.read[1]);
  ReleaseArchivePlan(held.plan);
}

// The cleanup registered for the pass's length.
void HoldForThePass() {
  g_held = {};
  RegisterCleanup(&g_held.cleanup, LetGoOfHeld);
}
void EndOfThePass() { UnregisterCleanup(&g_held.cleanup); }

int32_t SlotCount(const InplaceOrder* order) {
  int64_t n = kInPlaceStaging / InplaceSlotLength(order);
  return n > 1024 ? 1024 : (int32_t)n;
}

void FlushFolder() {
  if (!g_fileSystem->FlushFolder()) PatchError("Error appending target file.");
}

// The group's record: its pre-image gathered, written to the slot the last
// record is not in, flushed (the first time with the folder).
void WriteRecord(const InPlaceWork& work) {
  Journal* j = work.journal;
  JournalProgress& p = j->progress;
  const uint32_t slotLength = InplaceSlotLength(work.order);
  for (uint32_t i = 0; i < p.segmentCount; ++i) {
    const JournalSegment& s = p.segments[i];
    uint8_t* into = j->preimage + s.offset;
    if (s.slot > 0) {
      memcpy(into, work.staging + (size_t)(s.slot - 1) * slotLength, s.length);
    } else if (!ReadItemAt(work.archive, s.position, into, s.length)) {
      PatchError("Error reading target file.");
    }
  }
  p.sequence = ++j->sequence;
  p.preimage = j->preimage;
  uint32_t length = EncodeJournalProgress(p, j->record, kJournalProgressRoom);
  int64_t at = (int64_t)j->headLength + (int64_t)(p.sequence % 2) * kJournalProgressRoom;
  if (length == 0 || !WriteItemAt(j->file, at, j->record, length) || !FileFlush(j->file))
    PatchError("Error appending target file.");
  if (j->folderPending) FlushFolder();
  j->folderPending = false;
}

void ReportCarryFailure(InplaceResult result, bool fromPatch) {
  if (result == INPLACE_READ_FAILED) PatchError(fromPatch ? "Error reading patch source." : "Error reading target file.");
  if (result == INPLACE_OUT_OF_MEMORY) PatchError("Out of Memory.");
  PatchError("Error appending target file.");
}

// Steps [from, to) carried out, the steps from outside the archive one by
// one, so that a failed read names its file.
void CarryOut(const InPlaceWork& work, int32_t from, int32_t to) {
  InplaceCounts counts = {0, 0, 0};
  for (int32_t s = from; s < to;) {
    InplaceStep step = InplaceStepAt(work.order, s);
    int32_t next = s + 1;
    if (step.kind != INPLACE_STEP_OTHER) {
      while (next < to && InplaceStepAt(work.order, next).kind != INPLACE_STEP_OTHER) ++next;
    }
    InplaceResult result = CarryOutInPlace(work.archive, work.order, s, next, work.extents, work.buffer,
                                           kCopyBufferSize, work.staging, &counts);
    if (result != INPLACE_DONE)
      ReportCarryFailure(result, step.kind == INPLACE_STEP_OTHER && work.extents[step.extent].source == INPLACE_FILE);
    for (int32_t k = s; k < next; ++k) ApplyToSlots(InplaceStepAt(work.order, k), work.slots);
    s = next;
  }
}

// The new length's room before the first byte past the old end.
void Reserve(InPlaceWork* work) {
  if (work->reserve > 0 && !FileReserve(work->archive, work->reserve, RESERVE_REQUIRED)) PatchError("Error appending target file.");
  work->reserve = 0;
}

// Every step from `from` on. Journaled: group by group, each behind its
// record, the archive flushed before the next.
void CarryOutFrom(InPlaceWork* work, int32_t from) {
  const int32_t steps = InplaceStepCount(work->order);
  SlotsAt(work->order, from, work->slots, work->slotCount);
  if (work->journal == nullptr) {
    Reserve(work);
    return CarryOut(*work, from, steps);
  }
  ReadRange* reads = static_cast<ReadRange*>(malloc(kGroupSteps * sizeof(ReadRange)));
  if (reads == nullptr) PatchError("Out of Memory.");
  g_held.reads = reads;
  for (int32_t s = from; s < steps;) {
    int32_t end = PlanStepGroup(work->order, s, work->slots, work->slotCount, reads, &work->journal->progress);
    if (end == s) PatchError("Out of Memory.");
    WriteRecord(*work);
    // Lengthened only once the journal that can finish it is on the drive.
    Reserve(work);
    CarryOut(*work, s, end);
    if (!FileFlush(work->archive)) PatchError("Error appending target file.");
    s = end;
  }
  free(reads);
  g_held.reads = nullptr;
}

Journal* NewJournal() {
  Journal* j = static_cast<Journal*>(calloc(1, sizeof(Journal)));
  if (j != nullptr) {
    j->record = static_cast<uint8_t*>(malloc(kJournalProgressRoom));
    j->preimage = static_cast<uint8_t*>(malloc(kJournalPreimageLimit));
  }
  if (j == nullptr || j->record == nullptr || j->preimage == nullptr) PatchError("Out of Memory.");
  g_held.journal = j;
  return j;
}

void FreeJournal(Journal* j) {
  if (j == nullptr) return;
  g_held.journal = nullptr;
  free(j->record);
  free(j->preimage);
  free(j);
}

// The journal closed, removed and its removal on the drive.
void RemoveJournal(Journal* j) {
  FileClose(j->file);
  j->file = nullptr;
  g_fileSystem->Remove(j->name);
  FlushFolder();
}

// The patch's identity: its seal, or for a payload without one the patch's
// length and the checksum of its directory.
PatchSeal PatchIdentity(const RunState& run) {
  PatchSeal seal = {0, 0, 0};
  int64_t length = FileLength(run.patchFile);
  uint8_t raw[kSealSize];
  if (length >= (int64_t)(kSealSize + kTrailerSize) &&
      ReadItemAt(run.patchFile, length - (int64_t)(kSealSize + kTrailerSize), raw, kSealSize)) {
    DecodeSeal(raw, &seal);
    if (IsSeal(seal, length)) return seal;
  }
  seal = {0, (uint32_t)length, BufferCRC(run.directory, run.trailer.entryCount * (uint32_t)sizeof(PatchEntry))};
  return seal;
}

bool SameSeal(const PatchSeal& a, const PatchSeal& b) {
  return a.magic == b.magic && a.covered == b.covered && a.checksum == b.checksum;
}

// The targets the head names: every entry the update pass writes.
JournalTarget* HeadTargets(const RunState& run, const PatchEntry& archive, uint32_t* count, uint32_t* planTarget) {
  const uint32_t entries = run.trailer.entryCount;
  JournalTarget* targets = static_cast<JournalTarget*>(calloc(entries > 0 ? entries : 1, sizeof(JournalTarget)));
  if (targets == nullptr) PatchError("Out of Memory.");
  uint32_t n = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const PatchEntry& e = run.directory[i];
    if ((e.flags & PF_CURRENT) && &e != &archive) continue;
    if (&e == &archive) *planTarget = n;
    JournalTarget& t = targets[n++];
    snprintf(t.name, sizeof t.name, "%s", e.name);
    t.oldCRC = e.oldCRC;
    t.newCRC = e.newCRC;
    t.kind = &e == &archive ? JOURNAL_ARCHIVE : JOURNAL_WHOLE_FILE;
  }
  *count = n;
  return targets;
}

// The head of `plan` (its made bytes gathered into *bytes, the caller's to
// free), its extents into *extents (likewise).
JournalHead BuildHead(const RunState& run, const ArchivePlan& plan, int64_t oldLength, File* source,
                      uint32_t sourceCRC, JournalExtent** extents, uint8_t** bytes) {
  JournalHead head = {};
  head.seal = PatchIdentity(run);
  head.targets = HeadTargets(run, *plan.entry, &head.targetCount, &head.planTarget);
  head.oldLength = (uint32_t)oldLength;
  head.newLength = (uint32_t)plan.dryRun.length;
  head.source = source == run.patchFile ? JOURNAL_SOURCE_PATCH : JOURNAL_SOURCE_STAGED;
  head.sourceLength = (uint32_t)FileLength(source);
  head.sourceCRC = sourceCRC;
  int64_t made = 0;
  for (int32_t i = 0; i < plan.extentCount; ++i)
    if (plan.extents[i].source == INPLACE_BYTES) made += plan.extents[i].length;
  *extents = static_cast<JournalExtent*>(malloc((size_t)(plan.extentCount > 0 ? plan.extentCount : 1) * sizeof(JournalExtent)));
  *bytes = static_cast<uint8_t*>(malloc(made > 0 ? (size_t)made : 1));
  if (*extents == nullptr || *bytes == nullptr || made >= 0x80000000LL) PatchError("Out of Memory.");
  uint32_t at = 0, n = 0;
  for (int32_t i = 0; i < plan.extentCount; ++i) {
    const InplaceExtent& e = plan.extents[i];
    if (e.length == 0) continue;
    JournalExtent& j = (*extents)[n++];
    j = {JOURNAL_ZEROS, (uint32_t)e.destination, (uint32_t)e.length, 0};
    switch (e.source) {
      case INPLACE_ARCHIVE:
        j.kind = JOURNAL_FROM_ARCHIVE;
        j.origin = (uint32_t)e.origin;
        break;
      case INPLACE_FILE:
        j.kind = JOURNAL_FROM_SOURCE;
        j.origin = (uint32_t)e.origin;
        break;
      case INPLACE_BYTES:
        j.kind = JOURNAL_FROM_HEAD;
        j.origin = at;
        memcpy(*bytes + at, e.bytes, (size_t)e.length);
        at += (uint32_t)e.length;
        break;
      case INPLACE_ZERO:
        break;
    }
  }
  head.extentCount = n;
  head.extents = *extents;
  head.bytesLength = at;
  head.bytes = *bytes;
  return head;
}

// The journal created and its head on the drive; the folder follows with
// the first record.
Journal* StartJournal(const RunState& run, const ArchivePlan& plan, int64_t oldLength, File* source,
                      uint32_t sourceCRC) {
  JournalExtent* extents = nullptr;
  uint8_t* bytes = nullptr;
  JournalHead head = BuildHead(run, plan, oldLength, source, sourceCRC, &extents, &bytes);
  uint32_t length = JournalHeadLength(head);
  uint8_t* encoded = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
  if (length == 0 || encoded == nullptr || EncodeJournalHead(head, encoded, length) != length)
    PatchError("Out of Memory.");
  Journal* j = NewJournal();
  snprintf(j->name, sizeof j->name, "%s", kJournalName);
  j->progress.target = head.planTarget;
  // Made under its temporary name and renamed once its head is on the
  // drive, so that the journal's name never holds a head cut short: a run
  // cut before that leaves a temporary file, which any run removes.
  TempNameOf(kJournalName, j->tempName);
  j->file = CreatePendingTemp(j->tempName, &j->pending);
  if (j->file == nullptr) PatchError(kCannotWrite, kJournalName);
  if (!WriteItemAt(j->file, 0, encoded, length) || !FileFlush(j->file)) PatchError("Error appending target file.");
  // Never over a journal: the journal pass has finished or refused any.
  FileStatus there;
  if (!g_fileSystem->Status(j->name, &there) || there.exists) PatchError(kCannotWrite, kJournalName);
  if (!g_fileSystem->Rename(j->file, j->tempName, j->name)) PatchError(kCannotWrite, kJournalName);
  ForgetPendingTemp(&j->pending);
  j->headLength = length;
  j->folderPending = true;
  free(encoded);
  free(extents);
  free(bytes);
  free(head.targets);
  return j;
}

// Unjournaled, the new version's stamp goes to the drive first: a pass cut
// short leaves an archive that says it was being patched, which the next
// run reports as torn, not as an original still intact. The result carries
// the same stamp.
void StampFirst(File* archive) {
  ResourceHeader header;
  if (!ReadItemAt(archive, 0, &header, sizeof header)) PatchError("Error reading resource header.");
  header.stamp = kArchiveStamp;
  if (!WriteItemAt(archive, 0, &header, sizeof header) || !FileFlush(archive))
    PatchError("Error appending target file.");
}

void RunInPlace(InPlaceWork* work, int64_t length, int64_t newLength) {
  work->reserve = newLength > length ? newLength : 0;
  work->slotCount = SlotCount(work->order);
  work->slots = static_cast<StagedPiece*>(calloc((size_t)work->slotCount, sizeof(StagedPiece)));
  work->staging = static_cast<uint8_t*>(malloc((size_t)kInPlaceStaging));
  g_held.slots = work->slots;
  g_held.staging = work->staging;
  if (work->slots == nullptr || work->staging == nullptr) PatchError("Out of Memory.");
}

void EndInPlace(InPlaceWork* work) {
  free(work->slots);
  free(work->staging);
  g_held.slots = g_held.staging = nullptr;
  work->slots = nullptr;
  work->staging = nullptr;
}

}  // namespace

bool PrepareInPlace(const RunState& run, ArchivePlan* plan, int64_t* room, char* reason, size_t reasonSize) {
  File* virtualArchive = plan->dryRun.virtualArchive;
  int32_t count = VirtualExtentCount(virtualArchive);
  plan->extents = static_cast<InplaceExtent*>(malloc((size_t)(count > 0 ? count : 1) * sizeof(InplaceExtent)));
  if (plan->extents == nullptr) PatchError("Out of Memory.");
  InplaceExtentsOf(virtualArchive, plan->installed, plan->extents);
  plan->extentCount = count;
  int64_t oldLength = FileLength(plan->installed);
  if (oldLength < 0) PatchError("Error reading target file.");
  InplaceResult planned = PlanInPlace(plan->installed, oldLength, plan->extents, count, kCopyBufferSize,
                                      kInPlaceStaging, &plan->order);
  if (planned == INPLACE_OUT_OF_MEMORY) PatchError("Out of Memory.");
  if (planned != INPLACE_DONE) {
    snprintf(reason, reasonSize, "%s", "no order in place");
    return false;
  }
  *room = 0;
  if (plan->journaled) {
    JournalHead head = {};
    head.targets = HeadTargets(run, *plan->entry, &head.targetCount, &head.planTarget);
    head.extentCount = (uint32_t)count;
    int64_t made = 0;
    for (int32_t i = 0; i < count; ++i)
      if (plan->extents[i].source == INPLACE_BYTES) made += plan->extents[i].length;
    head.bytesLength = made < 0x80000000LL ? (uint32_t)made : 0x80000000u;
    *room = JournalRoom(head);
    free(head.targets);
    if (*room == 0) {
      snprintf(reason, reasonSize, "%s", "plan too large for the journal");
      return false;
    }
  }
  return true;
}

void WriteArchiveInPlace(const RunState& run, ArchivePlan* plan) {
  // A copy: a staged delta's applied entry goes with its record when the
  // journal keeps the staging file.
  const PatchEntry entry = *plan->applied;
  HoldForThePass();
  g_held.plan = plan;
  const ReportRecording& transcript = plan->dryRun.transcript;
  ReplayRecording(&transcript, 0, transcript.count - 1);
  File* archive = plan->installed;
  const int64_t length = FileLength(archive);
  if (length < 0) PatchError("Error reading target file.");
  InPlaceWork work = {archive, plan->order, plan->extents, run.copyBuffer, nullptr, nullptr, 0, nullptr, 0};
  File* source = SourceOfApplied(run, *plan->applied);
  char stagedName[kStagingNameSize] = "";
  File* staged = nullptr;
  if (plan->journaled) {
    // A coded delta's staging file is read until the journal is gone: it
    // stays beside the archive on every way out, and is on the drive, with
    // its checksum in the head, before the first byte is overwritten.
    uint32_t sourceCRC = 0;
    if (source != run.patchFile) {
      staged = KeepStagedDelta(*plan->applied, stagedName);
      int64_t stagedLength = FileLength(source);
      if (staged == nullptr || stagedLength < 0 || !RangeCRC(source, 0, stagedLength, &sourceCRC))
        PatchError("Error reading patch source.");
      if (!FileFlush(source)) PatchError("Error appending target file.");
    }
    work.journal = StartJournal(run, *plan, length, source, sourceCRC);
  } else {
    StampFirst(archive);
  }
  RunInPlace(&work, length, plan->dryRun.length);
  CarryOutFrom(&work, 0);
  EndInPlace(&work);
  // The whole file, stale tail included, must be what the payload promises.
  PostCheck(archive, entry, plan->dryRun.length, !(entry.flags & PF_NOCHECK));
  FinishInPlace(archive, plan->target, entry);
  plan->installed = nullptr;
  if (work.journal != nullptr) {
    RemoveJournal(work.journal);
    FreeJournal(work.journal);
  }
  if (staged != nullptr) {
    FileClose(staged);
    g_fileSystem->Remove(stagedName);
  }
  PrintMessage("-> OK!\n");
  g_held.plan = nullptr;
  EndOfThePass();
  ReleaseArchivePlan(plan);
}

namespace {

// A journal read whole: its head (pointing into `bytes`) and the latest
// progress record that checks.
struct ReadJournal {
  uint8_t* bytes;
  int64_t length;
  JournalHead head;
  uint32_t headLength;
  JournalTarget* targets;
  JournalProgress progress;
  bool progressRead;
};

void FreeReadJournal(ReadJournal* r) {
  g_held.read[0] = g_held.read[1] = nullptr;
  free(r->bytes);
  free(r->targets);
  *r = {};
}

// The journal's bytes, whole, from its open file; false when it cannot be
// read or is larger than any journal.
bool ReadJournalFile(File* file, ReadJournal* r) {
  const uint32_t maxTargets = 2048;
  r->length = FileLength(file);
  if (r->length < 0 || r->length > 0x7FFFFFFF) return false;
  r->bytes = static_cast<uint8_t*>(malloc(r->length > 0 ? (size_t)r->length : 1));
  r->targets = static_cast<JournalTarget*>(calloc(maxTargets, sizeof(JournalTarget)));
  g_held.read[0] = r->bytes;
  g_held.read[1] = r->targets;
  if (r->bytes == nullptr || r->targets == nullptr) PatchError("Out of Memory.");
  for (int64_t done = 0; done < r->length;) {
    uint32_t piece = r->length - done < (int64_t)kCopyBufferSize ? (uint32_t)(r->length - done) : kCopyBufferSize;
    if (!ReadItemAt(file, done, r->bytes + done, piece)) return false;
    done += piece;
  }
  uint32_t used = 0;
  if (!DecodeJournalHead(r->bytes, (uint32_t)r->length, &r->head, r->targets, maxTargets, &used)) return false;
  r->headLength = used;
  // Of the two slots, the one that checks with the higher sequence.
  for (int slot = 0; slot < 2; ++slot) {
    int64_t at = (int64_t)used + slot * (int64_t)kJournalProgressRoom;
    if (at >= r->length) break;
    JournalProgress p;
    uint32_t room = (uint32_t)(r->length - at < kJournalProgressRoom ? r->length - at : kJournalProgressRoom);
    if (!DecodeJournalProgress(r->bytes + at, room, &p) || p.target != r->head.planTarget) continue;
    if (!r->progressRead || p.sequence > r->progress.sequence) r->progress = p;
    r->progressRead = true;
  }
  r->head.extents = nullptr;
  return true;
}

// The plan's extents as the writer takes them: the archive, the delta's
// file `source`, the head's bytes, zeros.
InplaceExtent* PlanExtents(const JournalHead& head, File* source) {
  InplaceExtent* extents =
      static_cast<InplaceExtent*>(malloc((size_t)(head.extentCount > 0 ? head.extentCount : 1) * sizeof(InplaceExtent)));
  if (extents == nullptr) PatchError("Out of Memory.");
  for (uint32_t i = 0; i < head.extentCount; ++i) {
    JournalExtent j = JournalExtentAt(head, i);
    InplaceExtent& e = extents[i];
    e = {INPLACE_ZERO, j.destination, j.length, j.origin, nullptr, nullptr};
    if (j.kind == JOURNAL_FROM_ARCHIVE) e.source = INPLACE_ARCHIVE;
    if (j.kind == JOURNAL_FROM_SOURCE) {
      e.source = INPLACE_FILE;
      e.file = source;
    }
    if (j.kind == JOURNAL_FROM_HEAD) {
      e.source = INPLACE_BYTES;
      e.bytes = head.bytes + j.origin;
    }
  }
  return extents;
}

// The journal's name, when it is a plain file of this run's own; else
// whether there is one at all.
bool JournalFileOf(char name[kMaxHostName], bool* plain) {
  // A folder its user may write but not list still shows the journal
  // under its own spelling, the only one a run makes; any other failed
  // listing is the failure of the lookup it served.
  ResolveResult found = ResolveTarget(kJournalName, name);
  if (found == RESOLVE_FAILED && errno != EACCES) PatchError(kCannotRead, kJournalName);
  if (found == RESOLVE_FAILED) snprintf(name, kMaxHostName, "%s", kJournalName);
  FileStatus status;
  if (!g_fileSystem->Status(name, &status)) PatchError(kCannotRead, kJournalName);
  if (!status.exists) return false;
  *plain = status.isRegular && !status.isSymlink && status.links == 1;
  return true;
}

}  // namespace

void RemoveJournalLeftover() {
  char temp[kTempNameSize];
  TempNameOf(kJournalName, temp);
  FileStatus leftover;
  if (g_fileSystem->Status(temp, &leftover) && leftover.exists && TempNameRemovable(leftover))
    g_fileSystem->Remove(temp);
}

bool FindJournal(const RunState& run, JournalSummary* found) {
  *found = {};
  bool plain = false;
  if (!JournalFileOf(found->journal, &plain)) return false;
  found->finding = JOURNAL_UNREADABLE;
  File* file = plain ? FileOpen(found->journal, OPEN_READ) : nullptr;
  if (file == nullptr) return true;
  ReadJournal r = {};
  bool read = ReadJournalFile(file, &r);
  FileClose(file);
  if (read) {
    snprintf(found->target, sizeof found->target, "%s", r.targets[r.head.planTarget].name);
    found->seal = r.head.seal;
    found->finding = SameSeal(r.head.seal, PatchIdentity(run)) ? JOURNAL_OURS : JOURNAL_FOREIGN;
    found->progressRead = r.progressRead;
    found->stepsDone = r.progressRead ? r.progress.step : 0;
    // How far: the plan's steps, worked out as the writer would.
    File* placeholder = run.patchFile;
    InplaceExtent* extents = PlanExtents(r.head, placeholder);
    InplaceOrder* order = nullptr;
    if (PlanInPlace(nullptr, r.head.oldLength, extents, (int32_t)r.head.extentCount, kCopyBufferSize,
                    kInPlaceStaging, &order) == INPLACE_DONE)
      found->steps = (uint32_t)InplaceStepCount(order);
    ReleaseInplaceOrder(order);
    free(extents);
  }
  FreeReadJournal(&r);
  return true;
}

void ResumeInterruptedUpdate(const RunState& run, const JournalSummary& found) {
  HoldForThePass();
  Journal* j = NewJournal();
  snprintf(j->name, sizeof j->name, "%s", found.journal);
  bool plain = false;
  char name[kMaxHostName];
  if (!JournalFileOf(name, &plain) || !plain) PatchError(kInterruptedUpdate, found.journal);
  j->file = FileOpen(j->name, OPEN_UPDATE);
  ReadJournal r = {};
  if (j->file == nullptr || !InPlaceTargetHolds(j->name, j->file) || !ReadJournalFile(j->file, &r))
    PatchError(kInterruptedUpdate, found.journal);
  const JournalHead& head = r.head;
  const JournalTarget& t = r.targets[head.planTarget];
  j->progress.target = head.planTarget;
  // The archive's entry in this patch (the same patch: its seal matched).
  const PatchEntry* entry = nullptr;
  for (uint32_t i = 0; i < run.trailer.entryCount; ++i) {
    const PatchEntry& e = run.directory[i];
    if ((e.flags & PF_ARCHIVE) && NamesEqualFolded(e.name, t.name)) entry = &e;
  }
  if (entry == nullptr) PatchError(kInterruptedUpdate, t.name);
  // The archive as the first run wrote it: a plain file of the folder,
  // written through the handle checked here.
  char target[kMaxHostName];
  FileStatus status;
  if (ResolveTarget(entry->name, target) != RESOLVE_EXISTING || !g_fileSystem->Status(target, &status) ||
      !MayWriteInPlace(status))
    PatchError(kCannotWrite, entry->name);
  File* archive = FileOpen(target, OPEN_UPDATE);
  if (archive == nullptr || !InPlaceTargetHolds(target, archive)) PatchError(kCannotWrite, entry->name);
  // The delta's file: the patch, or the staging file kept with the journal.
  File* source = run.patchFile;
  char stagedName[kStagingNameSize] = "";
  if (head.source == JOURNAL_SOURCE_STAGED) {
    snprintf(stagedName, sizeof stagedName, "%s%s", kStagingPrefix, target);
    FileStatus staged;
    uint32_t crc = 0;
    source = g_fileSystem->Status(stagedName, &staged) && staged.exists && staged.isRegular && !staged.isSymlink
                 ? FileOpen(stagedName, OPEN_READ)
                 : nullptr;
    if (source == nullptr || FileLength(source) != (int64_t)head.sourceLength ||
        !RangeCRC(source, 0, head.sourceLength, &crc) || crc != head.sourceCRC)
      PatchError(kCannotRead, stagedName);
  } else if (FileLength(source) < (int64_t)head.sourceLength) {
    PatchError("Error reading patch source.");
  }
  InplaceExtent* extents = PlanExtents(head, source);
  g_held.extents = extents;
  InplaceOrder* order = nullptr;
  if (PlanInPlace(archive, head.oldLength, extents, (int32_t)head.extentCount, kCopyBufferSize, kInPlaceStaging,
                  &order) != INPLACE_DONE)
    PatchError(kInterruptedUpdate, t.name);
  g_held.order = order;

  // Where to go on from: already the new version, the old one untouched
  // (written from the first step), or the group in flight put back.
  int64_t length = FileLength(archive);
  uint32_t crc = 0;
  if (length < 0 || !RangeCRC(archive, 0, length, &crc)) PatchError("Error reading target file.");
  const bool finished = length == (int64_t)head.newLength && crc == entry->newCRC;
  const bool untouched = length == (int64_t)head.oldLength && crc == t.oldCRC;
  InPlaceWork work = {archive, order, extents, run.copyBuffer, nullptr, nullptr, 0, j, 0};
  j->headLength = r.headLength;
  // New records follow the latest, whichever slot it is in.
  j->sequence = r.progressRead ? r.progress.sequence : 0;
  if (!finished) {
    int32_t from = 0;
    RunInPlace(&work, length, head.newLength);
    if (!untouched && r.progressRead) {
      const JournalProgress& p = r.progress;
      const uint32_t slotLength = InplaceSlotLength(order);
      for (uint32_t i = 0; i < p.segmentCount; ++i) {
        const JournalSegment& s = p.segments[i];
        bool fits = s.slot == 0 || (s.slot <= (uint32_t)work.slotCount && s.length <= slotLength);
        if (!fits) PatchError(kInterruptedUpdate, t.name);
        if (s.slot > 0) {
          memcpy(work.staging + (size_t)(s.slot - 1) * slotLength, p.preimage + s.offset, s.length);
        } else if (!WriteItemAt(archive, s.position, p.preimage + s.offset, s.length)) {
          PatchError("Error appending target file.");
        }
      }
      from = (int32_t)p.step;
    }
    if (from > InplaceStepCount(order)) PatchError(kInterruptedUpdate, t.name);
    CarryOutFrom(&work, from);
    EndInPlace(&work);
  }
  PostCheck(archive, *entry, head.newLength, !(entry->flags & PF_NOCHECK));
  FinishInPlace(archive, target, *entry);
  ReleaseInplaceOrder(order);
  free(extents);
  g_held.order = nullptr;
  g_held.extents = nullptr;
  RemoveJournal(j);
  FreeJournal(j);
  FreeReadJournal(&r);
  EndOfThePass();
  if (source != run.patchFile) {
    FileClose(source);
    g_fileSystem->Remove(stagedName);
  }
}

