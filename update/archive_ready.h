// The readiness check of an archive entry: before anything real is written,
// the whole delta is applied silently to a virtual copy of the installed
// archive, which proves the update pass will succeed and gives the result
// that an archive written once is made of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload.h"
#include "platform/file.h"
#include "platform/report.h"
#include "update/virtual_file.h"

// The result of the readiness check's dry run: the virtual copy of the
// patched archive (extents over the installed archive, which must stay open,
// and the patch file), and what the patcher reported while making it.
struct ArchiveDryRun {
  VirtualSession* session;
  File* virtualArchive;
  File* virtualPatch;
  ReportRecording transcript;
  int64_t length;  // of the patched archive
  // Checksums of resources the delta leaves alone were taken from the
  // installed archive's directory, their bytes unread.
  bool lent;
};
void ReleaseArchiveDryRun(ArchiveDryRun* dryRun);

// The readiness check of an archive entry: the installed archive (open for
// reading) fits, and the whole delta applied silently to a virtual copy gives
// newCRC (for PF_NOCHECK only that it applies); `buffer` is the run's copy
// buffer. False with a short reason.
// A read of a real file that fails is reported through PatchError itself.
// With `keep`, a successful dry run's result is handed over there (the
// caller releases it); otherwise it is released.
// With `lend`, an archive whose checksum the verification proved lends the
// checksums its directory gives; without, every byte of the result is read,
// so that a change made to the archive since the verification is refused
// here ("result checksum").
bool CheckArchiveReady(File* archive, File* patch, const PatchEntry& entry, uint8_t* buffer, char* reason,
                       size_t reasonSize, ArchiveDryRun* keep = nullptr, bool lend = true);
