// The resource archive patcher: applies the delta archive of one PF_ARCHIVE
// entry to the installed archive inside its own file (or a virtual copy of
// it), the payload check's test of a delta archive, and the rules an
// installed archive keeps. The readiness check is update/archive_ready.h,
// the plan of an archive written once update/archive_plan.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload.h"
#include "payload/run_state.h"
#include "platform/file.h"
#include "platform/report.h"
#include "update/archive_format.h"

// The update pass of an archive entry without a plan (update/archive_plan.h),
// after its line: the delta applied in place through the handle the
// readiness check kept (KeepInPlaceTarget), the new version's stamp first,
// the whole file checked, flushed, and the archive's name must still hold
// it. Returns only on success.
void PatchArchiveInPlace(const RunState& run, const PatchEntry& entry);

// True when the installed archive `name` carries the new version's stamp,
// which only this patch's pass writes (first of all, when it patches in
// place): an archive that fails its verification so was torn by a pass cut
// short.
bool ArchiveLooksPatched(const char* name);

// The work of PatchArchive after the open, on any archive stream and patch
// stream (the real files, or the readiness check's virtual copy), moving
// bytes through `buffer` (the run's copy buffer).
void ApplyArchiveDelta(File* archive, File* patch, const PatchEntry& patchEntry, uint8_t* buffer);

// One resource of the delta (read from `patch`) applied to `archive`.
void PatchResource(ResourceHeader* header, ResourceEntry* directory, const ResourceEntry& deltaEntry,
                   const PatchEntry& patchEntry, File* archive, File* patch, uint8_t* buffer);
void UpdateDirectory(ResourceHeader* header, int32_t index, ResourceEntry* directory, const ResourceEntry& newEntry,
                     File* archive);

// The payload check's part for an archive entry: the delta in the block reads
// whole (header, directory and every resource inside the block, checksums,
// bitmap collection shapes), with a short reason when it does not.
PayloadVerdict CheckDeltaArchive(File* patch, const PatchEntry& entry, uint8_t* buffer, char* reason, size_t reasonSize);

// The rules the patcher relies on, on the installed archive (open for
// reading): its header (read into *header) and directory read, room in the
// directory buffer, every resource inside the data area, no two sharing a
// byte, every bitmap collection's table inside its resource. False with a
// short reason; a read the system refuses is "Error reading target file.".
bool InstalledArchiveAccepted(File* archive, ResourceHeader* header, char* reason, size_t reasonSize);
