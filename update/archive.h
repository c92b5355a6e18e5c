// The resource archive patcher: applies the delta archive of one PF_ARCHIVE
// entry to the installed archive inside its own file, and the readiness
// check that proves beforehand, on a virtual copy, that it will succeed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/archive_format.h"
#include "format/delta_check.h"
#include "payload/payload.h"
#include "platform/file.h"
#include "platform/report.h"
#include "update/virtual_file.h"

// The update pass of an archive entry, printing the nested progress lines;
// returns only on success. Where the readiness check kept a plan for the
// entry (KeepArchivePlan), the result of its dry run is replayed and written
// once: to the archive's temporary file, checked and renamed over the
// archive, so that the archive is either old or new. Otherwise the delta is
// applied in place through the handle the readiness check kept
// (KeepInPlaceTarget), flushed, and the archive's name must still hold it.
void PatchArchive(const PatchEntry& patchEntry);

// True when the installed archive `name` carries the new version's stamp,
// which only this patch's pass writes (first of all, when it patches in
// place): an archive that fails its verification so was torn by a pass cut
// short.
bool ArchiveLooksPatched(const char* name);

// The work of PatchArchive after the open, on any archive stream and patch
// stream (the real files, or the readiness check's virtual copy).
void ApplyArchiveDelta(File* archive, File* patch, const PatchEntry& patchEntry);

void PatchResource(ResourceHeader* header, ResourceEntry* directory, const ResourceEntry& deltaEntry,
                   const PatchEntry& patchEntry, File* archive);
void UpdateDirectory(ResourceHeader* header, int32_t index, ResourceEntry* directory, const ResourceEntry& newEntry,
                     File* archive);

// The result of the readiness check's dry run: the virtual copy of the
// patched archive (extents over the installed archive, which must stay open,
// and the patch file), and what the patcher reported while making it.
struct ArchiveDryRun {
  VirtualSession* session;
  File* virtualArchive;
  File* virtualPatch;
  ReportRecording transcript;
  int64_t length;  // of the patched archive
};
void ReleaseArchiveDryRun(ArchiveDryRun* dryRun);

// The readiness check of an archive entry: the installed archive (open for
// reading) fits, and the whole delta applied silently to a virtual copy gives
// newCRC (for PF_NOCHECK only that it applies). False with a short reason.
// A read of a real file that fails is reported through PatchError itself.
// With `keep`, a successful dry run's result is handed over there (the
// caller releases it); otherwise it is released.
bool CheckArchiveReady(File* archive, File* patch, const PatchEntry& entry, char* reason, size_t reasonSize,
                       ArchiveDryRun* keep = nullptr);

// Keeps the dry run of `entry` for its update pass, which then writes the
// archive atomically; `installed` (the open archive the dry run read) and
// the dry run belong to the plan from here on. `target` is the archive's
// name in the folder, `old` its status (mode, owner) when it was checked.
void KeepArchivePlan(const PatchEntry& entry, const char* target, const FileStatus& old, File* installed,
                     ArchiveDryRun* dryRun);
// Releases every kept plan (the tool, after a check that changes nothing).
void ReleaseArchivePlans();
