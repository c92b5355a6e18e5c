// The archive's readiness check: the installed archive accepted, then the
// whole delta applied to a virtual copy of it.
#include "update/archive_ready.h"

#include <cstdio>
#include <cstdlib>

#include "format/limits.h"
#include "platform/system.h"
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

// The installed archive's resources, whose checksums its directory gives,
// known unread to the dry run's checksums. Only for an archive whose whole
// checksum the verification proved to be the old version's: its directory is
// then the old release's, and each checksum in it, by the format's own rule,
// that of its resource's bytes. Were the file changed since the
// verification, the result would be proven over checksums of bytes that the
// write no longer copies; the post-check reads the whole written archive
// and refuses it against newCRC (the checksums combined to newCRC while the
// bytes give another would take a collision of the checksum). That is in
// time only for an archive written beside the old one: one written over
// itself is checked without lending. A release
// whose directory were wrong gives a result that does not prove, and the
// dry run is made again over every byte. The directory is read before the
// dry run's session is made, so that its failure leaves nothing behind.
ResourceEntry* InstalledDirectory(File* archive, const ResourceHeader& header) {
  ResourceEntry* directory = static_cast<ResourceEntry*>(BlockAlloc(kDirectoryBufferSize));
  if (directory == nullptr) PatchError("Out of Memory.");
  const bool read = header.count <= (uint32_t)kMaxResources &&
                    ReadItemAt(archive, header.dirOffset, directory, header.count * kResourceEntrySize);
  if (!read) {
    BlockFree(directory);
    PatchError("Error reading target file.");
  }
  return directory;
}

// One dry run into *run, its failure (if any) in *trap; true when the delta
// applied and, for a checked entry, the result's checksum was taken.
bool DryRunOnce(File* archive, File* patch, const PatchEntry& entry, const ResourceHeader& header,
                int64_t archiveLength, int64_t patchLength, bool knowInstalled, uint8_t* buffer, ArchiveDryRun* run,
                FailureTrap* trap, uint32_t* checksum) {
  *run = {};
  ResourceEntry* directory = knowInstalled ? InstalledDirectory(archive, header) : nullptr;
  run->session = static_cast<VirtualSession*>(malloc(sizeof(VirtualSession)));
  if (run->session == nullptr) {
    BlockFree(directory);
    PatchError("Out of Memory.");
  }
  VirtualSession& session = *run->session;
  VirtualSessionInit(&session);
  for (uint32_t i = 0; directory != nullptr && i < header.count; ++i)
    VirtualKnowRealRange(&session, archive, directory[i].offset, directory[i].size, directory[i].checksum);
  BlockFree(directory);
  run->virtualArchive = OpenVirtualFile(&session, archive, archiveLength);
  run->virtualPatch = OpenVirtualFile(&session, patch, patchLength);
  DryRun dry = {run->virtualArchive, run->virtualPatch, &entry, buffer};
  StartRecording(&run->transcript);
  bool applied = run->virtualArchive != nullptr && run->virtualPatch != nullptr && RunTrapped(trap, ApplyDryRun, &dry);
  StopRecording(&run->transcript);
  if (applied && !(entry.flags & PF_NOCHECK) && !VirtualFileCRC(run->virtualArchive, buffer, checksum)) applied = false;
  if (applied) run->length = FileLength(run->virtualArchive);
  run->lent = session.knownRealCount > 0;
  return applied;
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
                       size_t reasonSize, ArchiveDryRun* keep, bool lend) {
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
  // What it prints is recorded, for an update pass that replays it. An
  // archive whose checksum the verification proved lends its resources'
  // checksums; a result they do not prove is made again from every byte.
  const bool checked = !(entry.flags & PF_NOCHECK);
  ArchiveDryRun run = {};
  FailureTrap trap;
  uint32_t checksum = 0;
  bool applied = DryRunOnce(archive, patch, entry, header, archiveLength, patchLength, checked && lend, buffer, &run,
                            &trap, &checksum);
  if (applied && checked && checksum != entry.newCRC && run.session->knownRealCount > 0 &&
      run.session->failedRead == nullptr) {
    ReleaseArchiveDryRun(&run);
    applied = DryRunOnce(archive, patch, entry, header, archiveLength, patchLength, false, buffer, &run, &trap,
                         &checksum);
  }
  VirtualSession& session = *run.session;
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
