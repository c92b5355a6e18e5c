// The resource archive patcher: applies the delta archive of one PF_ARCHIVE
// entry to the installed archive inside its own file (or a virtual copy of
// it), and the rules an installed archive must keep, read from the file (the
// rules themselves are format/archive_rules.h). The readiness check is
// update/archive_ready.h, the plan of an archive's update pass
// update/archive_plan.h; the patcher itself runs on the readiness check's
// virtual copy only, whose result is then written (update/materialise.h,
// update/journal.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/archive_format.h"
#include "format/delta_check.h"
#include "payload/payload.h"
#include "payload/run_state.h"
#include "platform/file.h"
#include "platform/report.h"

// True when the installed archive `name` carries the new version's stamp,
// which only this patch's pass writes (first of all, when it writes in
// place unjournaled): an archive that fails its verification so was torn by a pass cut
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

// The rules the patcher relies on, on the installed archive (open for
// reading): its header (read into *header) and directory read, room in the
// directory buffer, every resource inside the data area, no two sharing a
// byte, every bitmap collection's table inside its resource. False with a
// short reason; a read the system refuses is "Error reading target file.".
bool InstalledArchiveAccepted(File* archive, ResourceHeader* header, char* reason, size_t reasonSize);
