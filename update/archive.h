// The resource archive patcher: applies the delta archive of one PF_ARCHIVE
// entry to the installed archive inside its own file, and the readiness
// check that proves beforehand, on a virtual copy, that it will succeed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload.h"
#include "platform/file.h"
#include "update/archive_format.h"

// Opens the entry's target "r+b" and applies the delta from the run's patch
// file, printing the nested progress lines. Returns only on success.
void PatchArchive(const PatchEntry& patchEntry);

// The work of PatchArchive after the open, on any archive stream and patch
// stream (the real files, or the readiness check's virtual copy).
void ApplyArchiveDelta(File* archive, File* patch, const PatchEntry& patchEntry);

void PatchResource(ResourceHeader* header, ResourceEntry* directory, const ResourceEntry& deltaEntry,
                   const PatchEntry& patchEntry, File* archive);
void UpdateDirectory(ResourceHeader* header, int32_t index, ResourceEntry* directory, const ResourceEntry& newEntry,
                     File* archive);

// The payload check's part for an archive entry: the delta in the block reads
// whole (header, directory and every resource inside the block, checksums,
// bitmap collection shapes), with a short reason when it does not.
PayloadVerdict CheckDeltaArchive(File* patch, const PatchEntry& entry, uint8_t* buffer, char* reason, size_t reasonSize);

// The readiness check of an archive entry: the installed archive (open for
// reading) fits, and the whole delta applied silently to a virtual copy gives
// newCRC (for PF_NOCHECK only that it applies). False with a short reason.
// A read of a real file that fails is reported through PatchError itself.
// *newLength, where given, receives the patched archive's length.
bool CheckArchiveReady(File* archive, File* patch, const PatchEntry& entry, char* reason, size_t reasonSize,
                       int64_t* newLength = nullptr);
