// The archive written once: the content of a virtual file (a virtual copy of
// the archive with the whole delta applied, update/virtual_file.h) made real
// in a file of its own, each byte written once, instead of the archive's
// tail being moved through the copy buffer for every resized resource.
//
// The bytes that stay where they were (extents over the installed archive
// and the patch file) are copied by the system where it can (FileSystem's
// Copy: a shared extent or a copy in the kernel), otherwise read and written
// through the run's copy buffer in pieces of at most 64000 bytes; the
// records written through the virtual file and its runs of zeros are
// written as they are. Nothing is printed and the spinner does not turn: the
// caller has printed every line of the delta while applying it.
#pragma once

#include "platform/file.h"

enum MaterialiseResult {
  MATERIALISED,               // every byte is in the output
  MATERIALISE_WRITE_FAILED,   // a write or copy to the output failed (also for want of room)
  MATERIALISE_TARGET_READ_FAILED,  // a read of a real file other than `patch` failed or came short
  MATERIALISE_PATCH_READ_FAILED,   // a read of `patch` failed or came short
};

// Writes the whole content of the virtual file `source` into `output`, which
// is empty, from position 0 in file order, so that `output` ends up exactly
// as long as `source` (stale bytes behind the directory included). `patch`
// is the real patch file: a failed read of it is told apart from one of the
// installed archive. `source` and the real files its extents lie on are
// only read; `buffer`, the run's copy buffer, is overwritten. Stops at the first
// failure and says which it was; the output then holds a part of the
// content, and the caller reports the failure (ReportMaterialiseFailure)
// once it has let go of its files.
[[nodiscard]] MaterialiseResult MaterialiseVirtualFile(File* source, File* output, File* patch, uint8_t* buffer);

// The report of a failed materialisation, through PatchError: "Error
// appending target file.", "Error reading target file." or "Error reading
// patch source.". MATERIALISED is not a failure and must not be passed.
[[noreturn]] void ReportMaterialiseFailure(MaterialiseResult failure);
