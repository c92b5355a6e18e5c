// The archive's readiness check: the installed archive accepted, then the
// whole delta applied to a virtual copy of it.
#include "update/archive_ready.h"

#include <cstdio>
#include <cstdlib>

#include "update/archive.h"

namespace {

bool Refuse(char* reason, size_t reasonSize, const char* text) {
  snprintf(reason, reasonSize, "%s", text);
  return false;
}

struct DryRun {
  File* archive;
  File* patch;
  const PatchEntry* entry;
  uint8_t* buffer;
};

void ApplyDryRun(void* context) {
  DryRun* run = static_cast<DryRun*>(context);
  ApplyArchiveDelta(run->archive, run->patch, *run->entry, run->buffer);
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

bool CheckArchiveReady(File* archive, File* patch, const PatchEntry& entry, uint8_t* buffer, char* reason,
                       size_t reasonSize, ArchiveDryRun* keep) {
  ResourceHeader header;
  if (!InstalledArchiveAccepted(archive, &header, reason, reasonSize)) return false;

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
  DryRun dry = {run.virtualArchive, run.virtualPatch, &entry, buffer};
  FailureTrap trap;
  StartRecording(&run.transcript);
  bool applied = run.virtualArchive != nullptr && run.virtualPatch != nullptr && RunTrapped(&trap, ApplyDryRun, &dry);
  StopRecording(&run.transcript);

  uint32_t checksum = 0;
  bool checked = applied && !(entry.flags & PF_NOCHECK);
  if (checked && !VirtualFileCRC(run.virtualArchive, buffer, &checksum)) applied = false;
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
  if (!applied) return Refuse(reason, reasonSize, trap.message);
  if (checked && checksum != entry.newCRC) return Refuse(reason, reasonSize, "result checksum");
  return true;
}
