// Loading the payload, the verification verdict and the readiness check.
#include "driver/checks.h"

#include <cstdio>

#include "driver/messages.h"
#include "driver/run.h"
#include "platform/names.h"
#include "platform/system.h"
#include "update/archive.h"
#include "update/replace.h"

void LoadPayload(const char* path) {
  g_run.patchPath = path;
  g_run.patchFile = FileOpen(path, OPEN_READ);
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

Verdict VerifyEntry(const PatchEntry& entry, uint32_t checksum) {
  if (checksum == entry.newCRC) return VERDICT_CURRENT;
  if (checksum == entry.oldCRC || (entry.flags & PF_NOCHECK)) return VERDICT_ACCEPT;
  return VERDICT_FAILED;
}

namespace {

// A missing whole-file target must be creatable: the replacement's own
// temporary file is created and removed again, which leaves nothing behind.
bool CanCreateBeside(const char* name) {
  char temp[sizeof kTempPrefix + kMaxHostName];
  snprintf(temp, sizeof temp, "%s%s", kTempPrefix, name);
  File* file = FileOpen(temp, OPEN_CREATE);
  if (file == nullptr) return false;
  FileClose(file);
  g_fileSystem->Remove(temp);
  return true;
}

}  // namespace

void CheckEntryReady(const PatchEntry& entry) {
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError("Cannot open %s for writing!", entry.name);
  if (found == RESOLVE_NEW) {
    if ((entry.flags & PF_ARCHIVE) || !CanCreateBeside(target)) PatchError("Cannot open %s for writing!", entry.name);
    return;
  }
  // Opening for update changes nothing, and proves the target writable.
  File* file = FileOpen(target, OPEN_UPDATE);
  if (file == nullptr) PatchError("Cannot open %s for writing!", entry.name);
  if (entry.flags & PF_ARCHIVE) {
    char reason[128];
    if (!CheckArchiveReady(file, g_run.patchFile, entry, reason, sizeof reason))
      PatchError("Error: File %s cannot be updated by this patch (%s).", entry.name, reason);
  }
  FileClose(file);
}
