// The run state and loading the payload into it.
#include "payload/run_state.h"

#include "platform/report.h"
#include "platform/system.h"

RunState g_run;

void LoadPayload(const char* path, const char* image) {
  g_run.patchPath = path;
  g_run.patchFile = FileOpen(image != nullptr ? image : path, OPEN_READ);
  if (g_run.patchFile == nullptr) PatchError("Cannot open %s for reading!", path);
  File* patch = g_run.patchFile;

  int64_t length = FileLength(patch);
  uint8_t raw[kTrailerSize];
  if (length < 0) PatchError("Error Reading Patch Header");
  FileSeek(patch, length - kTrailerSize);  // a file shorter than a trailer fails the read
  if (!ReadItem(patch, raw, kTrailerSize)) PatchError("Error Reading Patch Header");
  DecodeTrailer(raw, &g_run.trailer);
  if (g_run.trailer.magic != PATCH_MAGIC) PatchError("Error Reading Patch Header");

  // The directory is one block below 64 KB: 0 entries or more than 1,820
  // are refused by the allocator.
  uint64_t dirBytes = (uint64_t)g_run.trailer.entryCount * kEntrySize;
  g_run.directory = static_cast<PatchEntry*>(BlockAlloc(dirBytes));
  if (g_run.directory == nullptr) PatchError("Out of Memory.");
  FileSeek(patch, g_run.trailer.dirOffset);
  if (!ReadItem(patch, g_run.directory, (uint32_t)dirBytes)) PatchError("Error Reading Patch Directory.");
  DecodeEntries(g_run.directory, g_run.trailer.entryCount);

  char reason[128];
  switch (CheckPayload(patch, length, g_run.trailer, g_run.directory, g_run.copyBuffer, reason, sizeof reason)) {
    case PAYLOAD_SOUND:
      return;
    case PAYLOAD_DAMAGED:
      PatchError("Error: Patch file is damaged (%s).", reason);
    case PAYLOAD_UNREADABLE:
      PatchError("Error reading patch file.");
  }
}
