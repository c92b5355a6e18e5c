// The resource archive patcher, and the two silent checks that make sure it
// can only succeed: the payload check's test of a delta archive, and the
// readiness check, which applies the whole delta to a virtual copy of the
// installed archive before anything real is written.
#include "update/archive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "update/bitmaps.h"
#include "update/coded_entries.h"
#include "update/materialise.h"
#include "update/replace.h"
#include "update/splice.h"
#include "update/virtual_file.h"

namespace {

// Positions and sizes stay below 2^31: the archive counts in signed 32 bits.
bool IsPosition(int64_t value) { return value >= 0 && value <= INT32_MAX; }

// The delta being applied: the patch stream PatchResource copies from (the
// real patch file, or the readiness check's virtual one), and the directory
// buffer, which a failure caught under a trap leaves behind.
struct DeltaInProgress {
  File* patch;
  ResourceEntry* directory;
};
DeltaInProgress g_delta;

// Releases what an application ended by a caught failure left behind; a
// failure that is not caught ends the process instead.
void ForgetDelta() {
  if (g_delta.directory != nullptr) BlockFree(g_delta.directory);
  g_delta = {};
}

File* DeltaSource() { return g_delta.patch != nullptr ? g_delta.patch : g_run.patchFile; }

// A name field as text; a field of 32 characters holds no NUL.
struct NameText {
  char text[kResourceNameField + 1];
};

NameText NameOf(const char* field) {
  NameText name;
  memcpy(name.text, field, kResourceNameField);
  name.text[kResourceNameField] = '\0';
  return name;
}

// The data area and the directory behind it must stay addressable.
void RequireRoom(int64_t dataEnd, int64_t count) {
  if (!IsPosition(dataEnd + count * kResourceEntrySize)) PatchError("Resource archive too large.");
}

// The checksums of every resource of the patched directory at once, read
// by several workers, when the resources are large enough for that to pay;
// null when not worth it or not possible (the resources are then read one
// by one). A read that fails ends the run as ValidateFP's own failure does,
// after the spinner steps it would have made.
ChecksumRange* ResourceChecksums(File* archive, const ResourceEntry* directory, uint32_t count) {
  int64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += directory[i].size;
  const int32_t workers = ChecksumWorkersFor(total);
  if (workers <= 1 || count == 0) return nullptr;
  ChecksumRange* ranges = static_cast<ChecksumRange*>(malloc(count * sizeof(ChecksumRange)));
  if (ranges == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) ranges[i] = {directory[i].offset, directory[i].size, 0};
  RangesFailure failure = {0, 0};
  RangesResult result = IsVirtualFile(archive)
                            ? VirtualChecksumRanges(archive, ranges, (int32_t)count, workers, &failure)
                            : ChecksumRanges(archive, ranges, (int32_t)count, workers, &failure);
  if (result == RANGES_DONE) return ranges;
  free(ranges);
  if (result == RANGES_FAILED) {
    int64_t stepsBefore = 0;
    for (int32_t i = 0; i < failure.range; ++i) stepsBefore += ValidateSteps(directory[i].size);
    ValidateReadFailed(stepsBefore, failure.offset);
  }
  return nullptr;
}

}  // namespace

namespace {

// What the readiness check kept for an archive written atomically.
struct ArchivePlan {
  const PatchEntry* entry;
  char target[kMaxHostName];
  FileStatus old;   // the archive's status when it was checked
  File* installed;  // the archive the dry run's extents read
  ArchiveDryRun dryRun;
  ArchivePlan* next;
};
ArchivePlan* g_plans = nullptr;

void ReleasePlan(ArchivePlan* plan) {
  for (ArchivePlan** link = &g_plans; *link != nullptr; link = &(*link)->next) {
    if (*link == plan) {
      *link = plan->next;
      break;
    }
  }
  ReleaseArchiveDryRun(&plan->dryRun);
  if (plan->installed != nullptr) FileClose(plan->installed);
  free(plan);
}

// The dry run's lines and steps again, then the result written once: to the
// temporary file, checked, renamed over the archive, all before the "-> OK!"
// that ends the directory's line. A crash anywhere leaves the old archive.
void WriteArchiveOnce(ArchivePlan* plan) {
  const PatchEntry& entry = *plan->entry;
  const ReportRecording& transcript = plan->dryRun.transcript;
  ReplayRecording(&transcript, 0, transcript.count - 1);
  char temp[kTempNameSize];
  TempNameOf(plan->target, temp);
  File* out = CreatePendingTemp(temp);
  if (out == nullptr) PatchError("Cannot open %s for writing!", entry.name);
  MaterialiseResult written = MaterialiseVirtualFile(plan->dryRun.virtualArchive, out, SourceOfApplied(entry));
  if (written != MATERIALISED) {
    FileClose(out);
    ReportMaterialiseFailure(written);  // the temporary file goes with the process
  }
  PostCheck(out, entry, plan->dryRun.length, !(entry.flags & PF_NOCHECK));
  // The archive is closed before the rename, which a Windows host needs.
  ReleaseArchiveDryRun(&plan->dryRun);
  FileClose(plan->installed);
  plan->installed = nullptr;
  FinishTemp(out, temp, plan->target, plan->old, entry);
  PrintMessage("-> OK!\n");
  ReleasePlan(plan);
}

}  // namespace

void KeepArchivePlan(const PatchEntry& entry, const char* target, const FileStatus& old, File* installed,
                     ArchiveDryRun* dryRun) {
  ArchivePlan* plan = static_cast<ArchivePlan*>(calloc(1, sizeof(ArchivePlan)));
  if (plan == nullptr || dryRun->transcript.count < 1) PatchError("Out of Memory.");
  plan->entry = &entry;
  snprintf(plan->target, sizeof plan->target, "%s", target);
  plan->old = old;
  plan->installed = installed;
  plan->dryRun = *dryRun;
  *dryRun = {};
  plan->next = g_plans;
  g_plans = plan;
}

void ReleaseArchivePlans() {
  while (g_plans != nullptr) ReleasePlan(g_plans);
  DiscardStagedDeltas();
}

void PatchArchive(const PatchEntry& codedEntry) {
  PrintMessage("   - Updating %s \n", codedEntry.name);
  // A coded delta was decoded into its staging file by the readiness check.
  File* source = nullptr;
  const PatchEntry& patchEntry = AppliedEntry(codedEntry, &source);
  for (ArchivePlan* plan = g_plans; plan != nullptr; plan = plan->next) {
    if (plan->entry == &patchEntry) return WriteArchiveOnce(plan);
  }
  // In place, only through the handle the readiness check verified: the
  // name is never opened again, so nothing swapped in at it since is
  // written.
  char target[kMaxHostName];
  File* archive = TakeInPlaceTarget(codedEntry, target);  // kept under the entry of the directory
  if (archive == nullptr) PatchError("Cannot open %s for writing!", patchEntry.name);
  // The new version's stamp first, on the drive before anything else is
  // moved: a pass cut short (a closed window, a power cut) leaves an
  // archive that says it was being patched, which the next run reports as
  // torn, not as an original still intact. The patcher writes the same
  // stamp in the end.
  ResourceHeader header;
  if (!ReadItemAt(archive, 0, &header, sizeof header)) PatchError("Error reading resource header.");
  header.stamp = kArchiveStamp;
  if (!WriteItemAt(archive, 0, &header, sizeof header) || !FileFlush(archive))
    PatchError("Error appending target file.");
  ApplyArchiveDelta(archive, source, patchEntry);
  // The whole file, stale tail included, must be what the payload promises.
  bool read = true, verified = true;
  if (!(patchEntry.flags & PF_NOCHECK)) {
    uint32_t checksum = 0;
    int64_t length = FileLength(archive);
    read = length >= 0 && RangeCRC(archive, 0, length, &checksum);
    verified = checksum == patchEntry.newCRC;
  }
  if (!read) PatchError("Error reading target file.");
  if (!verified) PatchError("Error: File %s did not verify after the update!", patchEntry.name);
  FinishInPlace(archive, target, patchEntry);
}

bool ArchiveLooksPatched(const char* name) {
  File* archive = OpenTarget(name, OPEN_READ);
  if (archive == nullptr) return false;
  ResourceHeader header;
  bool patched = ReadItemAt(archive, 0, &header, sizeof header) && header.stamp == kArchiveStamp;
  FileClose(archive);
  return patched;
}

void ApplyArchiveDelta(File* archive, File* patch, const PatchEntry& patchEntry) {
  ResourceHeader header;
  if (!ReadItemAt(archive, 0, &header, sizeof header) || !IsPosition(header.dirOffset))
    PatchError("Error reading resource header.");
  ForgetDelta();
  ResourceEntry* directory = static_cast<ResourceEntry*>(BlockAlloc(kDirectoryBufferSize));
  if (directory == nullptr) PatchError("Out of Memory.");
  g_delta = {patch, directory};
  // The buffer holds 750 entries: a longer directory cannot be read into it.
  if (header.count > (uint32_t)kMaxResources ||
      !ReadItemAt(archive, header.dirOffset, directory, header.count * kResourceEntrySize))
    PatchError("Error reading resource directory.");
  for (uint32_t i = 0; i < header.count; ++i) {
    if (!IsPosition((int64_t)directory[i].offset + directory[i].size)) PatchError("Error reading resource directory.");
  }

  const int64_t block = patchEntry.dataOffset;
  ResourceHeader delta;
  if (!ReadItemAt(patch, block, &delta, sizeof delta)) PatchError("Error reading patch source.");
  for (int64_t i = 0; i < delta.count; ++i) {
    ResourceEntry entry;
    if (!ReadItemAt(patch, block + delta.dirOffset + i * kResourceEntrySize, &entry, sizeof entry) ||
        !IsPosition(block + entry.offset + entry.size))
      PatchError("Error reading patch source.");
    PatchResource(&header, directory, entry, patchEntry, archive);
  }

  header.stamp = kArchiveStamp;
  if (!WriteItemAt(archive, 0, &header, sizeof header)) PatchError("Error appending target file.");
  PrintMessage("      - Updating Directory ");
  ChecksumRange* known = ResourceChecksums(archive, directory, header.count);
  for (uint32_t i = 0; i < header.count; ++i) {
    directory[i].checksum = known != nullptr ? ValidateKnown((int32_t)directory[i].size, known[i].crcRegister)
                                             : ValidateFP(archive, (int32_t)directory[i].offset, (int32_t)directory[i].size);
    // The readiness check's checksum of the whole result need not read these
    // bytes again (a virtual archive keeps the note until they are written).
    VirtualNoteChecksum(archive, directory[i].offset, directory[i].size, directory[i].checksum);
  }
  free(known);
  if (!WriteItemAt(archive, header.dirOffset, directory, header.count * kResourceEntrySize))
    PatchError("Error appending target file.");
  PrintMessage("-> OK!\n");
  g_delta = {};
  BlockFree(directory);
}

void PatchResource(ResourceHeader* header, ResourceEntry* directory, const ResourceEntry& deltaEntry,
                   const PatchEntry& patchEntry, File* archive) {
  File* patch = DeltaSource();
  const NameText name = NameOf(deltaEntry.name);
  const int32_t source = (int32_t)((int64_t)patchEntry.dataOffset + deltaEntry.offset);
  const int32_t end = (int32_t)header->dirOffset;
  for (int32_t i = 0; i < (int32_t)header->count; ++i) {
    const ResourceEntry& installed = directory[i];
    if (!ResourceNamesEqual(installed.name, deltaEntry.name)) continue;
    PrintMessage("      - Updating %s ", name.text);
    if (IsBitmapCollection(installed.name)) {
      ResourceEntry merged = deltaEntry;
      merged.size = MergeBitmaps(archive, patch, installed, deltaEntry, patchEntry, end);
      RequireRoom((int64_t)end + merged.size - installed.size, header->count);
      UpdateDirectory(header, i, directory, merged, archive);
    } else {
      RequireRoom((int64_t)end + deltaEntry.size - installed.size, header->count);
      SpliceRegion(archive, patch, (int32_t)installed.offset, source, (int32_t)installed.size,
                   (int32_t)deltaEntry.size, end);
      UpdateDirectory(header, i, directory, deltaEntry, archive);
    }
    PrintMessage("-> OK!\n");
    return;
  }
  PrintMessage("      - Adding %s ", name.text);
  // The directory buffer has room for 750 entries and no more.
  if (header->count >= (uint32_t)kMaxResources) PatchError("Too many resources.");
  RequireRoom((int64_t)end + deltaEntry.size, (int64_t)header->count + 1);
  SpliceRegion(archive, patch, end, source, 0, (int32_t)deltaEntry.size, end);
  UpdateDirectory(header, -1, directory, deltaEntry, archive);
  PrintMessage("-> OK!\n");
}

// An added resource (index -1) takes the slot behind the last; the caller
// has made sure there is one.
void UpdateDirectory(ResourceHeader* header, int32_t index, ResourceEntry* directory, const ResourceEntry& newEntry,
                     File* archive) {
  if (index < 0) {
    ResourceEntry& added = directory[header->count];
    added = newEntry;
    added.offset = header->dirOffset;
    header->dirOffset += newEntry.size;
    header->count += 1;
    // A collection the archive lacked holds positions counted from the delta
    // block; they must follow it to the place where it was written.
    if (IsBitmapCollection(added.name))
      RebaseBitmaps(archive, added, (int32_t)((int64_t)added.offset - newEntry.offset));
    return;
  }

  ResourceEntry& entry = directory[index];
  const int64_t oldOffset = entry.offset;
  const int64_t oldEnd = oldOffset + entry.size;
  const int64_t displacement = (int64_t)newEntry.size - entry.size;
  header->dirOffset = (uint32_t)(header->dirOffset + displacement);
  entry = newEntry;
  entry.offset = (uint32_t)oldOffset;
  if (displacement == 0) return;
  // Exactly the resources whose bytes moved with the tail shift: those that
  // begin at or behind the old region's end. For an empty resource replaced,
  // that includes one that began at the same position.
  for (int32_t j = 0; j < (int32_t)header->count; ++j) {
    if (j == index || directory[j].offset < oldEnd) continue;
    int64_t moved = directory[j].offset + displacement;
    if (!IsPosition(moved)) PatchError("Resource archive too large.");
    directory[j].offset = (uint32_t)moved;
    if (IsBitmapCollection(directory[j].name)) RebaseBitmaps(archive, directory[j], (int32_t)displacement);
  }
}

namespace {

PayloadVerdict Damaged(char* reason, size_t reasonSize, const char* format, const char* entryName,
                       const char* resourceName = "") {
  snprintf(reason, reasonSize, format, entryName, resourceName);
  return PAYLOAD_DAMAGED;
}

PayloadVerdict Unreadable(char* reason, size_t reasonSize) {
  snprintf(reason, reasonSize, "unreadable");
  return PAYLOAD_UNREADABLE;
}

}  // namespace

PayloadVerdict CheckDeltaArchive(File* patch, const PatchEntry& entry, uint8_t* buffer, char* reason,
                                 size_t reasonSize) {
  const int64_t block = entry.dataOffset, blockSize = entry.size;
  ResourceHeader header;
  if (blockSize < (int64_t)sizeof header) return Damaged(reason, reasonSize, "%s: delta header", entry.name);
  if (!ReadItemAt(patch, block, &header, sizeof header)) return Unreadable(reason, reasonSize);
  if (header.count > (uint32_t)kMaxResources ||
      (int64_t)header.dirOffset + (int64_t)header.count * kResourceEntrySize > blockSize)
    return Damaged(reason, reasonSize, "%s: delta directory", entry.name);
  ResourceEntry* directory = reinterpret_cast<ResourceEntry*>(buffer);  // 34500 bytes at most
  if (!ReadItemAt(patch, block + header.dirOffset, directory, header.count * kResourceEntrySize))
    return Unreadable(reason, reasonSize);

  for (uint32_t i = 0; i < header.count; ++i) {
    const ResourceEntry& resource = directory[i];
    const NameText name = NameOf(resource.name);
    if ((int64_t)resource.offset + resource.size > blockSize)
      return Damaged(reason, reasonSize, "%s: %s: outside the delta", entry.name, name.text);
    uint32_t checksum = 0;
    if (!RangeCRC(patch, block + resource.offset, resource.size, &checksum)) return Unreadable(reason, reasonSize);
    if (checksum != resource.checksum) return Damaged(reason, reasonSize, "%s: %s: checksum", entry.name, name.text);
    if (!IsBitmapCollection(resource.name)) continue;
    // The merge's own test, and the table behind the data: the shape of a
    // collection is all that the patcher trusts of it.
    BitmapCollectionHeader bitmaps;
    if (resource.size < sizeof bitmaps)
      return Damaged(reason, reasonSize, "%s: %s: bitmap table", entry.name, name.text);
    if (!ReadItemAt(patch, block + resource.offset, &bitmaps, sizeof bitmaps)) return Unreadable(reason, reasonSize);
    const int64_t r = resource.offset, s = resource.size, table = bitmaps.tableOffset;
    if (table < r + kBitmapHeaderSize || r + s - table != (int64_t)bitmaps.count * kBitmapEntrySize)
      return Damaged(reason, reasonSize, "%s: %s: bitmap table", entry.name, name.text);
  }
  return PAYLOAD_SOUND;
}

namespace {

// A read of the real archive for the readiness check's own tests: true with
// the whole item; false when the file is too short for it, or when the
// system refuses the read, which *refused records, so that the caller can
// report it as the run would.
bool ReadInstalled(File* archive, int64_t position, void* buffer, uint32_t n, bool* refused) {
  int64_t got = FileSeek(archive, position) ? FileRead(archive, buffer, n) : -1;
  if (got < 0) *refused = true;
  return got == (int64_t)n;
}

bool Refuse(char* reason, size_t reasonSize, const char* format, const char* a = "", const char* b = "") {
  snprintf(reason, reasonSize, format, a, b);
  return false;
}

struct Placed {
  int64_t offset;
  int64_t size;
  int32_t index;
};

// Sorts by offset in place (a shell sort: at most 750 entries, and nothing
// allocated behind the check's back).
void SortByOffset(Placed* placed, int32_t n) {
  for (int32_t gap = n / 2; gap > 0; gap /= 2) {
    for (int32_t i = gap; i < n; ++i) {
      Placed moving = placed[i];
      int32_t j = i;
      for (; j >= gap && placed[j - gap].offset > moving.offset; j -= gap) placed[j] = placed[j - gap];
      placed[j] = moving;
    }
  }
}

// The installed archive keeps every rule the patcher relies on: room in the
// directory buffer, every resource inside the data area, no two sharing a
// byte, every bitmap collection's table inside its resource.
bool InstalledArchiveFits(File* archive, const ResourceHeader& header, ResourceEntry* directory, bool* refused,
                          char* reason, size_t reasonSize) {
  char figure[32];
  if (header.count > (uint32_t)kMaxResources) {
    snprintf(figure, sizeof figure, "%u", header.count);
    return Refuse(reason, reasonSize, "%s entries", figure);
  }
  if (header.dirOffset < kResourceHeaderSize || !IsPosition(header.dirOffset))
    return Refuse(reason, reasonSize, "resource header");
  if (!ReadInstalled(archive, header.dirOffset, directory, header.count * kResourceEntrySize, refused))
    return Refuse(reason, reasonSize, "resource directory");

  Placed placed[kMaxResources];
  int32_t nonEmpty = 0;
  for (int32_t i = 0; i < (int32_t)header.count; ++i) {
    const ResourceEntry& e = directory[i];
    if (e.offset < kResourceHeaderSize || (int64_t)e.offset + e.size > header.dirOffset)
      return Refuse(reason, reasonSize, "%s: outside the data area", NameOf(e.name).text);
    if (e.size > 0) placed[nonEmpty++] = {e.offset, e.size, i};
  }
  SortByOffset(placed, nonEmpty);
  for (int32_t k = 1; k < nonEmpty; ++k) {
    if (placed[k - 1].offset + placed[k - 1].size > placed[k].offset)
      return Refuse(reason, reasonSize, "resources overlap: %s, %s", NameOf(directory[placed[k - 1].index].name).text,
                    NameOf(directory[placed[k].index].name).text);
  }

  for (int32_t i = 0; i < (int32_t)header.count; ++i) {
    const ResourceEntry& e = directory[i];
    if (!IsBitmapCollection(e.name)) continue;
    BitmapCollectionHeader bitmaps;
    if (e.size < sizeof bitmaps || !ReadInstalled(archive, e.offset, &bitmaps, sizeof bitmaps, refused) ||
        !BitmapTableFits(bitmaps, e.offset, e.size))
      return Refuse(reason, reasonSize, "%s: table outside its resource", NameOf(e.name).text);
  }
  return true;
}

struct DryRun {
  File* archive;
  File* patch;
  const PatchEntry* entry;
};

void ApplyDryRun(void* context) {
  DryRun* run = static_cast<DryRun*>(context);
  ApplyArchiveDelta(run->archive, run->patch, *run->entry);
}

}  // namespace

void ReleaseArchiveDryRun(ArchiveDryRun* dryRun) {
  if (dryRun->virtualArchive != nullptr) FileClose(dryRun->virtualArchive);
  if (dryRun->virtualPatch != nullptr) FileClose(dryRun->virtualPatch);
  if (dryRun->session != nullptr) {
    VirtualSessionRelease(dryRun->session);
    free(dryRun->session);
  }
  ReleaseRecording(&dryRun->transcript);
  *dryRun = {};
}

bool CheckArchiveReady(File* archive, File* patch, const PatchEntry& entry, char* reason, size_t reasonSize,
                       ArchiveDryRun* keep) {
  ResourceHeader header;
  bool refused = false;
  bool fits = ReadInstalled(archive, 0, &header, sizeof header, &refused);
  if (!fits) Refuse(reason, reasonSize, "resource header");
  if (fits) {
    ResourceEntry* directory = static_cast<ResourceEntry*>(BlockAlloc(kDirectoryBufferSize));
    if (directory == nullptr) PatchError("Out of Memory.");
    fits = InstalledArchiveFits(archive, header, directory, &refused, reason, reasonSize);
    BlockFree(directory);
  }
  if (refused) PatchError("Error reading target file.");
  if (!fits) return false;

  int64_t archiveLength = FileLength(archive);
  if (archiveLength < 0) PatchError("Error reading target file.");
  // An empty directory reads without a byte, wherever it claims to stand; one
  // that stands past the end of the file was never written there.
  if ((int64_t)header.dirOffset + (int64_t)header.count * kResourceEntrySize > archiveLength)
    return Refuse(reason, reasonSize, "resource directory");
  int64_t patchLength = FileLength(patch);
  if (patchLength < 0) PatchError("Error reading patch source.");

  // The whole delta, applied to extents over the real files: every report
  // of the patcher is caught, and only a real read that fails is reported.
  // What it prints is recorded, for an update pass that replays it.
  ArchiveDryRun run = {};
  run.session = static_cast<VirtualSession*>(malloc(sizeof(VirtualSession)));
  if (run.session == nullptr) PatchError("Out of Memory.");
  VirtualSession& session = *run.session;
  VirtualSessionInit(&session);
  run.virtualArchive = OpenVirtualFile(&session, archive, archiveLength);
  run.virtualPatch = OpenVirtualFile(&session, patch, patchLength);
  DryRun dry = {run.virtualArchive, run.virtualPatch, &entry};
  FailureTrap trap;
  StartRecording(&run.transcript);
  bool applied = run.virtualArchive != nullptr && run.virtualPatch != nullptr && RunTrapped(&trap, ApplyDryRun, &dry);
  StopRecording(&run.transcript);
  ForgetDelta();

  uint32_t checksum = 0;
  bool checked = applied && !(entry.flags & PF_NOCHECK);
  if (checked && !VirtualFileCRC(run.virtualArchive, g_run.copyBuffer, &checksum)) applied = false;
  if (applied) run.length = FileLength(run.virtualArchive);
  File* failedRead = session.failedRead;
  bool outOfMemory = session.outOfMemory || run.transcript.outOfMemory || run.virtualArchive == nullptr ||
                     run.virtualPatch == nullptr;
  bool keeping = keep != nullptr && applied && !outOfMemory && failedRead == nullptr &&
                 (!checked || checksum == entry.newCRC);
  if (keeping) {
    *keep = run;
  } else {
    ReleaseArchiveDryRun(&run);
  }

  if (failedRead == archive) PatchError("Error reading target file.");
  if (failedRead == patch) PatchError("Error reading patch source.");
  if (outOfMemory) PatchError("Out of Memory.");
  if (!applied) return Refuse(reason, reasonSize, "%s", trap.message);
  if (checked && checksum != entry.newCRC) return Refuse(reason, reasonSize, "result checksum");
  return true;
}
