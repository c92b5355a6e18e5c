// The run state and loading the payload into it.
#include "payload/run_state.h"

#include <cstring>

#include "platform/report.h"
#include "platform/system.h"

// Fills a run state from the end of the patch file backwards: the trailer gives the directory's
// offset and count, the decoded directory drives the payload check, and only a sound payload
// returns to the caller. Each step uses what the one before it stored, so the order is fixed, and
// the code relies on PatchError not returning. The release function undoes the opening and the
// allocations.
void LoadPayload(RunState* run, const char* path, const char* image) {
  run->patchPath = path;
  run->patchFile = FileOpen(image != nullptr ? image : path, OPEN_READ);
  if (run->patchFile == nullptr) PatchError("Cannot open %s for reading!", path);
  File* patch = run->patchFile;

  int64_t length = FileLength(patch);
  uint8_t raw[kTrailerSize];
  if (length < 0) PatchError("Error Reading Patch Header");
  FileSeek(patch, length - kTrailerSize);  // a file shorter than a trailer fails the read
  if (!ReadItem(patch, raw, kTrailerSize)) PatchError("Error Reading Patch Header");
  DecodeTrailer(raw, &run->trailer);
  if (run->trailer.magic != PATCH_MAGIC) PatchError("Error Reading Patch Header");

  // The directory is one block below 64 KB: 0 entries or more than 1,820
  // are refused by the allocator.
  uint64_t dirBytes = (uint64_t)run->trailer.entryCount * kEntrySize;
  run->directory = static_cast<PatchEntry*>(BlockAlloc(dirBytes));
  if (run->directory == nullptr) PatchError("Out of Memory.");
  FileSeek(patch, run->trailer.dirOffset);
  // The narrowing loses nothing, because a size of 64 KB or more was already refused at the
  // allocation.
  if (!ReadItem(patch, run->directory, (uint32_t)dirBytes)) PatchError("Error Reading Patch Directory.");
  // Decoded in place, before the check and the flag test below read any field.
  DecodeEntries(run->directory, run->trailer.entryCount);

  char reason[128];
  switch (CheckPayload(patch, length, run->trailer, run->directory, run->copyBuffer, reason, sizeof reason,
                       &run->shared)) {
    case PAYLOAD_SOUND:
      if (run->trailer.entryCount > 0 && (run->directory[0].flags & PF_SHARED)) {
        run->trailer.entryCount -= 1;
        // The count is already lowered, so with 5 entries records 1 to 4 move to 0 to 3; a lone
        // shared entry moves nothing. The ranges overlap, hence memmove.
        memmove(run->directory, run->directory + 1, (size_t)run->trailer.entryCount * sizeof(PatchEntry));
      }
      return;
    case PAYLOAD_DAMAGED:
      PatchError("Error: Patch file is damaged (%s).", reason);
    case PAYLOAD_UNREADABLE:
      PatchError("Error reading patch file.");
  }
}

void ReleaseRunState(RunState* run) {
  if (run->patchFile != nullptr) FileClose(run->patchFile);
  BlockFree(run->directory);
  FreeSharedContent(&run->shared);
  // Cleared so that a second release does not close the file again; the trailer's count keeps its
  // old value.
  run->patchFile = nullptr;
  run->directory = nullptr;
}
