// The delta archive of a PF_ARCHIVE entry as the payload check tests it,
// before any target is examined: it must read whole inside its block, or the
// patcher could not apply it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/payload_format.h"
#include "platform/file.h"

// The delta in the block reads whole (header, directory and every resource
// inside the block, checksums, bitmap collection shapes), with a short
// reason when it does not ("NAME: delta directory", "NAME: RES: checksum").
// `buffer` holds the delta's directory: kDirectoryBufferSize bytes at least.
PayloadVerdict CheckDeltaArchive(File* patch, const PatchEntry& entry, uint8_t* buffer, char* reason, size_t reasonSize);
