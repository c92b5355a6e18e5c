// The resource archive patcher in place, and the installed archive checked
// against the rules it must keep to be patched.
#include "update/archive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "format/archive_rules.h"
#include "format/limits.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "update/bitmaps.h"
#include "update/coded_entries.h"
#include "update/replace.h"
#include "update/splice.h"
#include "update/texts.h"
#include "update/virtual_file.h"

namespace {

// The directory buffer of the delta being applied, which a failure caught
// under a trap (the readiness check's dry run) must not leave behind.
struct DirectoryBuffer {
  FailureCleanup cleanup;
  ResourceEntry* directory;
};

void FreeDirectory(FailureCleanup* cleanup) { BlockFree(reinterpret_cast<DirectoryBuffer*>(cleanup)->directory); }

// The data area and the directory behind it must stay addressable.
void RequireRoom(int64_t dataEnd, int64_t count) {
  if (!IsPosition(dataEnd + count * kResourceEntrySize)) PatchError("Resource archive too large.");
}

// The checksums of every resource of the patched directory at once, read
// by several workers, when the resources are large enough for that to pay,
// and of a virtual archive at any size (what its session knows is not read
// at all); null when not worth it or not possible (the resources are then
// read one by one). A read that fails ends the run as ValidateFP's own
// failure does, after the spinner steps it would have made.
ChecksumRange* ResourceChecksums(File* archive, const ResourceEntry* directory, uint32_t count) {
  int64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += directory[i].size;
  const int32_t workers = ChecksumWorkersFor(total);
  if ((workers <= 1 && !IsVirtualFile(archive)) || count == 0) return nullptr;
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

bool ArchiveLooksPatched(const char* name) {
  File* archive = OpenTarget(name, OPEN_READ);
  if (archive == nullptr) return false;
  ResourceHeader header;
  bool patched = ReadItemAt(archive, 0, &header, sizeof header) && header.stamp == kArchiveStamp;
  FileClose(archive);
  return patched;
}

void ApplyArchiveDelta(File* archive, File* patch, const PatchEntry& patchEntry, uint8_t* buffer) {
  ResourceHeader header;
  if (!ReadItemAt(archive, 0, &header, sizeof header) || !IsPosition(header.dirOffset))
    PatchError("Error reading resource header.");
  ResourceEntry* directory = static_cast<ResourceEntry*>(BlockAlloc(kDirectoryBufferSize));
  if (directory == nullptr) PatchError("Out of Memory.");
  DirectoryBuffer held;
  held.directory = directory;
  RegisterCleanup(&held.cleanup, FreeDirectory);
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
    PatchResource(&header, directory, entry, patchEntry, archive, patch, buffer);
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
  UnregisterCleanup(&held.cleanup);
  BlockFree(directory);
}

void PatchResource(ResourceHeader* header, ResourceEntry* directory, const ResourceEntry& deltaEntry,
                   const PatchEntry& patchEntry, File* archive, File* patch, uint8_t* buffer) {
  const NameText name = NameOf(deltaEntry.name);
  const int32_t source = (int32_t)((int64_t)patchEntry.dataOffset + deltaEntry.offset);
  const int32_t end = (int32_t)header->dirOffset;
  for (int32_t i = 0; i < (int32_t)header->count; ++i) {
    const ResourceEntry& installed = directory[i];
    if (!ResourceNamesEqual(installed.name, deltaEntry.name)) continue;
    PrintMessage("      - Updating %s ", name.text);
    if (IsBitmapCollection(installed.name)) {
      ResourceEntry merged = deltaEntry;
      merged.size = MergeBitmaps(archive, patch, installed, deltaEntry, patchEntry, end, buffer);
      RequireRoom((int64_t)end + merged.size - installed.size, header->count);
      UpdateDirectory(header, i, directory, merged, archive);
    } else {
      RequireRoom((int64_t)end + deltaEntry.size - installed.size, header->count);
      SpliceRegion(archive, patch, (int32_t)installed.offset, source, (int32_t)installed.size,
                   (int32_t)deltaEntry.size, end, buffer);
      UpdateDirectory(header, i, directory, deltaEntry, archive);
    }
    PrintMessage("-> OK!\n");
    return;
  }
  PrintMessage("      - Adding %s ", name.text);
  // The directory buffer has room for 750 entries and no more.
  if (header->count >= (uint32_t)kMaxResources) PatchError("Too many resources.");
  RequireRoom((int64_t)end + deltaEntry.size, (int64_t)header->count + 1);
  SpliceRegion(archive, patch, end, source, 0, (int32_t)deltaEntry.size, end, buffer);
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

bool Refuse(char* reason, size_t reasonSize, const char* text) {
  snprintf(reason, reasonSize, "%s", text);
  return false;
}

}  // namespace

bool InstalledArchiveAccepted(File* archive, ResourceHeader* header, char* reason, size_t reasonSize) {
  bool refused = false;
  bool fits = ReadInstalled(archive, 0, header, sizeof *header, &refused);
  if (!fits) Refuse(reason, reasonSize, "resource header");
  if (fits) {
    ResourceEntry* directory = static_cast<ResourceEntry*>(BlockAlloc(kDirectoryBufferSize));
    if (directory == nullptr) PatchError("Out of Memory.");
    fits = InstalledArchiveFits(archive, *header, directory, &refused, reason, reasonSize);
    BlockFree(directory);
  }
  if (refused) PatchError("Error reading target file.");
  return fits;
}
