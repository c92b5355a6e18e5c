// The run state: the copy buffer, the patch file and its directory. The
// driver creates it in order at the start of a run and keeps it until the
// process ends; it is passed down to the passes, which hand the modules that
// copy or read the payload the one copy buffer and the one open patch file
// from here. patchtool and the tests set one up the same way for their own
// use.
#pragma once

#include <cstdint>

#include "format/limits.h"  // kCopyBufferSize
#include "payload/payload.h"
#include "platform/file.h"

struct RunState {
  uint8_t* copyBuffer;  // 64000 bytes, shared by every copy and move
  File* patchFile;      // the program's own file, read only
  const char* patchPath;  // as shown to the player
  PatchTrailer trailer;
  PatchEntry* directory;  // trailer.entryCount records: the targets
  SharedContent shared;   // the shared block's content, which coded blocks take bytes from
};

// Opens the patch file and loads the trailer and directory into `run`
// (which must hold the copy buffer), then runs the payload check. The file
// is opened as `image` when given (the running program's own image, which
// reads the same bytes after its file was deleted or replaced), else as
// `path`; `path` is the name shown, also in "Cannot open %s for reading!".
// The shared block is no target: once checked, its entry is taken out of
// the directory (and the count) and its content kept in `shared`. Every
// failure is a PatchError.
void LoadPayload(RunState* run, const char* path, const char* image = nullptr);

// Closes the patch file and frees the directory and the shared content (not the copy buffer, which
// its owner gave): for patchtool and the tests, whose runs end before the
// process does.
void ReleaseRunState(RunState* run);
