// Entries with coded blocks in the update run: whole files decoded into the
// file written, delta archives staged beside the archive.
#include "update/coded_entries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/decode.h"
#include "format/archive_format.h"
#include "format/delta_check.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "update/own_files.h"
#include "update/texts.h"

namespace {

// The header of a coded entry; false for a classic one. The payload check
// has read it already, so only a failing read can stop it here.
bool HeaderOf(const RunState& run, const PatchEntry& entry, CodedHeader* header) {
  // A classic entry leaves *header untouched, so callers may use the header only after a true
  // result.
  if (!(entry.flags & PF_CODED)) return false;
  DecodeStatus status = ReadCodedHeader(run.patchFile, entry.dataOffset, entry.size, header);
  if (status == DECODE_CODED_UNREADABLE) PatchError("Error reading patch source.");
  // The status is tested first, so TakeEntryChecksum sees only a header that was really read. A
  // failing read has already ended the run above with its own message and is not reported as
  // damage.
  if (status != DECODE_DONE || !TakeEntryChecksum(entry, header)) {
    char reason[64];
    snprintf(reason, sizeof reason, "%s: coding header", entry.name);
    PatchError("Error: Patch file is damaged (%s).", reason);
  }
  return true;
}

// Decoded bytes written to a file, with the copy's spinner steps.
struct FileSink {
  File* file;
  // Bytes written since the last spinner step. With steps on, it is below kCopyBufferSize again
  // whenever WriteDecoded returns true.
  uint32_t sinceStep;
  bool steps;
};

// The decoder's pieces need not match the copy's, so the remainder is carried over. With steps of
// 64000, two pieces of 50000 bytes give no step, then one, and leave 36000 in sinceStep.
bool WriteDecoded(void* context, const uint8_t* data, uint32_t n) {
  FileSink* sink = static_cast<FileSink*>(context);
  if (!WriteItem(sink->file, data, n)) return false;
  sink->sinceStep += n;
  while (sink->steps && sink->sinceStep >= kCopyBufferSize) {
    ReportStep();
    sink->sinceStep -= kCopyBufferSize;
  }
  return true;
}

// Accepts every piece and keeps none, so that a block can be decoded just for the status it ends
// with.
bool DiscardDecoded(void*, const uint8_t*, uint32_t) { return true; }

// The cases have no break because PatchError does not return. DECODE_SINK_FAILED would land in the
// default and be called damage, so a caller whose sink can fail must test for it first.
void RequireDecodedSound(DecodeStatus status, const PatchEntry& entry) {
  char reason[64];
  switch (status) {
    case DECODE_DONE:
      return;
    case DECODE_CODED_UNREADABLE:
      PatchError("Error reading patch source.");
    case DECODE_BASE_UNREADABLE:
      PatchError("Error reading target file.");
    case DECODE_OUT_OF_MEMORY:
      PatchError("Out of Memory.");
    default:
      snprintf(reason, sizeof reason, "%s: coded data", entry.name);
      PatchError("Error: Patch file is damaged (%s).", reason);
  }
}

// A staged delta archive: the entry it stands for, the entry the patcher
// applies, and its file.
struct StagedDelta {
  // Compared by address in AppliedEntry, so the caller's entry must stay where it is while the
  // delta is staged.
  const PatchEntry* entry;
  // StageArchiveDelta and AppliedEntry return references to this member; they hold only until the
  // node is freed.
  PatchEntry applied;
  File* file;
  char name[kStagingNameSize];
  StagedDelta* next;
};
// The newest staged delta comes first. The cleanup below is registered when the first one is
// linked in and unregistered when the list empties.
StagedDelta* g_staged = nullptr;
// Registered while any delta is staged: every failure removes the files.
FailureCleanup g_stagedCleanup;

void DiscardOnFailure(FailureCleanup*) { DiscardStagedDeltas(); }

// The installed archive's resources, where the delta pieces find their bases.
struct InstalledResources {
  File* archive;
  ResourceEntry* directory;
  uint32_t count;
};

// Answers a delta piece that names its base. The first directory entry with an equal name wins,
// and the base is that resource's range inside the archive file.
bool FindInstalled(void* context, const char* name, DecodeBase* base) {
  const InstalledResources* installed = static_cast<const InstalledResources*>(context);
  for (uint32_t i = 0; i < installed->count; ++i) {
    const ResourceEntry& e = installed->directory[i];
    if (!ResourceNamesEqual(e.name, name)) continue;
    *base = {installed->archive, e.offset, e.size};
    return true;
  }
  return false;
}

// The same for a piece that gives its base by directory index. The whole name field is copied, so
// `name` must have room for kResourceNameField bytes.
bool FindInstalledAt(void* context, uint32_t index, DecodeBase* base, char* name) {
  const InstalledResources* installed = static_cast<const InstalledResources*>(context);
  if (index >= installed->count) return false;
  const ResourceEntry& e = installed->directory[index];
  *base = {installed->archive, e.offset, e.size};
  memcpy(name, e.name, kResourceNameField);
  return true;
}

}  // namespace

int64_t ContentLength(const RunState& run, const PatchEntry& entry) {
  CodedHeader header;
  return HeaderOf(run, entry, &header) ? header.decodedLength : entry.size;
}

// Archive entries are ruled out before any header is read, since their deltas take their bases
// from single resources and not from the whole target.
bool IsDeltaFromTarget(const RunState& run, const PatchEntry& entry) {
  CodedHeader header;
  return !(entry.flags & PF_ARCHIVE) && HeaderOf(run, entry, &header) && header.coding == CODING_DELTA;
}

void WriteEntryContent(const RunState& run, File* target, const PatchEntry& entry, File* base) {
  CodedHeader header;
  if (!HeaderOf(run, entry, &header)) return CopyFromPayload(run, target, entry);
  // The base is the target file from its first byte, for the length the coded header gives. The
  // lookups by name stay null, as only archive deltas use them.
  DecodeBases bases = {{base, 0, header.baseLength}, nullptr, nullptr, run.shared};
  FileSink sink = {target, 0, true};
  DecodeStatus status = DecodeBlock(run.patchFile, entry.dataOffset, header, bases, WriteDecoded, &sink);
  switch (status) {
    case DECODE_DONE:
      // The last short piece gets its step too, as in CopyFromPayload: 150000 bytes give two steps
      // in WriteDecoded and the third here, for the remaining 22000.
      if (sink.sinceStep > 0) ReportStep();
      return;
    case DECODE_CODED_UNREADABLE:
      PatchError("Error reading source file.");
    case DECODE_BASE_UNREADABLE:
      PatchError("Error reading target file.");
    case DECODE_SINK_FAILED:
      PatchError("Error appending target file.");
    case DECODE_OUT_OF_MEMORY:
      PatchError("Out of Memory.");
    default:
      PatchError("Error: File %s did not verify after the update!", entry.name);
  }
}

// Entries that are classic, archives or coded without a base return at once. For a delta the block
// is decoded to its end against the target, and nothing is written.
void CheckDecodedFile(const RunState& run, const PatchEntry& entry, File* target) {
  CodedHeader header;
  if (!IsDeltaFromTarget(run, entry) || !HeaderOf(run, entry, &header)) return;
  DecodeBases bases = {{target, 0, header.baseLength}, nullptr, nullptr, run.shared};
  RequireDecodedSound(DecodeBlock(run.patchFile, entry.dataOffset, header, bases, DiscardDecoded, nullptr), entry);
}

const PatchEntry& StageArchiveDelta(const RunState& run, const PatchEntry& entry, const char* target, File* archive) {
  CodedHeader header;
  if (!HeaderOf(run, entry, &header)) return entry;
  // The staged bytes take room before anything is written (the check of the
  // room for the archive comes after them, so counts them too).
  uint64_t room = 0;
  if (!g_fileSystem->FreeSpace(&room)) PatchError(kNoFreeSpaceFigure);
  if (room < (uint64_t)header.decodedLength)
    PatchError(kCannotUpdate, entry.name, "no room to decode the delta");

  StagedDelta* staged = static_cast<StagedDelta*>(calloc(1, sizeof(StagedDelta)));
  if (staged == nullptr) PatchError("Out of Memory.");
  snprintf(staged->name, sizeof staged->name, "%s%s", kStagingPrefix, target);
  staged->file = CreateOwnFile(staged->name);
  if (staged->file == nullptr) {
    // The node is not in the list yet, so the failure cleanup would not find it.
    free(staged);
    PatchError(kCannotWrite, entry.name);
  }
  staged->entry = &entry;
  // Registered and linked in before the decoding starts, so that a PatchError from
  // DecodeArchiveDelta still closes and removes the half-written file.
  if (g_staged == nullptr) RegisterCleanup(&g_stagedCleanup, DiscardOnFailure);
  staged->next = g_staged;
  g_staged = staged;
  DecodeArchiveDelta(run, entry, archive, staged->file, &staged->applied);
  return staged->applied;
}

void DecodeArchiveDelta(const RunState& run, const PatchEntry& entry, File* archive, File* into, PatchEntry* applied) {
  CodedHeader header;
  if (!HeaderOf(run, entry, &header)) PatchError("Error: Patch file is damaged (%s).", entry.name);
  ResourceHeader installedHeader;
  InstalledResources installed = {archive, static_cast<ResourceEntry*>(BlockAlloc(kDirectoryBufferSize)), 0};
  if (installed.directory == nullptr) PatchError("Out of Memory.");
  // The readiness check has proven the directory fits its buffer.
  if (!ReadItemAt(archive, 0, &installedHeader, sizeof installedHeader) ||
      installedHeader.count > (uint32_t)kMaxResources ||
      !ReadItemAt(archive, installedHeader.dirOffset, installed.directory, installedHeader.count * kResourceEntrySize))
    PatchError("Error reading target file.");
  installed.count = installedHeader.count;
  DecodeBases bases = {{nullptr, 0, 0}, FindInstalled, &installed, run.shared, FindInstalledAt};
  // No steps here: the patcher makes its own when it applies the staged delta, and extra ones
  // would set the run apart from a classic one.
  FileSink sink = {into, 0, false};
  DecodeStatus status = DecodeBlock(run.patchFile, entry.dataOffset, header, bases, WriteDecoded, &sink);
  // Freed before the status is judged, because each failure below leaves the function through
  // PatchError.
  BlockFree(installed.directory);
  if (status == DECODE_SINK_FAILED)
    PatchError(kCannotUpdate, entry.name, "no room to decode the delta");
  RequireDecodedSound(status, entry);

  *applied = entry;
  // With the flag cleared, HeaderOf takes the entry for a classic one, and its block is the whole
  // staged file from position 0.
  applied->flags &= ~PF_CODED;
  applied->dataOffset = 0;
  applied->size = header.decodedLength;
  char reason[128];
  PayloadVerdict verdict = CheckDeltaArchive(into, *applied, run.copyBuffer, reason, sizeof reason);
  if (verdict == PAYLOAD_UNREADABLE) PatchError("Error reading patch source.");
  if (verdict == PAYLOAD_DAMAGED) PatchError("Error: Patch file is damaged (%s).", reason);
}

// The match is by address, not by content: a copy of a staged entry would get the patch file and
// its still coded block.
const PatchEntry& AppliedEntry(const RunState& run, const PatchEntry& entry, File** source) {
  for (StagedDelta* s = g_staged; s != nullptr; s = s->next) {
    if (s->entry == &entry) {
      *source = s->file;
      return s->applied;
    }
  }
  *source = run.patchFile;
  return entry;
}

// The way back from AppliedEntry's result. An entry that was never staged matches no node and so
// belongs to the patch file.
File* SourceOfApplied(const RunState& run, const PatchEntry& applied) {
  for (StagedDelta* s = g_staged; s != nullptr; s = s->next) {
    if (&s->applied == &applied) return s->file;
  }
  return run.patchFile;
}

namespace {

// The staging names of the archives the readiness check found, for the
// completed run's end: no target's name is looked up again after the check.
struct StagingName {
  char name[kStagingNameSize];
  StagingName* next;
};
// Kept apart from g_staged, so a name stays noted whether or not this run stages a delta for that
// archive.
StagingName* g_stagingNames = nullptr;

}  // namespace

void NoteStagingName(const char* target) {
  StagingName* noted = static_cast<StagingName*>(calloc(1, sizeof(StagingName)));
  if (noted == nullptr) PatchError("Out of Memory.");
  snprintf(noted->name, sizeof noted->name, "%s%s", kStagingPrefix, target);
  noted->next = g_stagingNames;
  g_stagingNames = noted;
}

// Empties the list as it goes, so a second call finds nothing to do. A name whose status cannot be
// read is left alone.
void RemoveStagingLeftovers() {
  while (g_stagingNames != nullptr) {
    StagingName* noted = g_stagingNames;
    g_stagingNames = noted->next;
    FileStatus leftover;
    if (g_fileSystem->Status(noted->name, &leftover) && leftover.exists && TempNameRemovable(leftover))
      g_fileSystem->Remove(noted->name);
    free(noted);
  }
}

// `applied` lies inside the node freed here, so the caller must not use that reference after a
// successful call. Walking by link unhooks the first node and a later one in the same way.
File* KeepStagedDelta(const PatchEntry& applied, char name[kStagingNameSize]) {
  for (StagedDelta** link = &g_staged; *link != nullptr; link = &(*link)->next) {
    StagedDelta* s = *link;
    if (&s->applied != &applied) continue;
    *link = s->next;
    // From here on a failure no longer removes the handed-over file; files still staged keep the
    // cleanup registered.
    if (g_staged == nullptr) UnregisterCleanup(&g_stagedCleanup);
    File* file = s->file;
    memcpy(name, s->name, kStagingNameSize);
    free(s);
    return file;
  }
  return nullptr;
}

void DiscardStagedDeltas() {
  UnregisterCleanup(&g_stagedCleanup);
  while (g_staged != nullptr) {
    StagedDelta* s = g_staged;
    g_staged = s->next;
    // Closed before it is removed, since some platforms refuse to remove an open file.
    FileClose(s->file);
    g_fileSystem->Remove(s->name);
    free(s);
  }
}

void CopyFromPayload(const RunState& run, File* target, const PatchEntry& entry) {
  File* patch = run.patchFile;
  FileSeek(patch, entry.dataOffset);  // a refused position fails the first read
  int32_t size = (int32_t)entry.size;
  // An empty block makes no pass and no step; 64001 bytes make two, of 64000 and of 1.
  for (int32_t done = 0; done < size;) {
    uint32_t piece = size - done <= (int32_t)kCopyBufferSize ? (uint32_t)(size - done) : kCopyBufferSize;
    CopyResult copied = CopyItem(patch, target, piece, run.copyBuffer);
    if (copied == COPY_READ_FAILED) PatchError("Error reading source file.");
    if (copied == COPY_WRITE_FAILED) PatchError("Error appending target file.");
    ReportStep();
    done += (int32_t)piece;
  }
}
