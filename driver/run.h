// The run state the driver owns: created in order at the start of a run and
// alive until the process ends. Operations that copy or read the payload use
// the one copy buffer and the one open patch file from here.
#pragma once

#include <cstdint>

#include "payload/payload.h"
#include "platform/file.h"

constexpr uint32_t kCopyBufferSize = 64000;

struct RunState {
  uint8_t* copyBuffer;  // 64000 bytes, shared by every copy and move
  File* patchFile;      // the program's own file, read only
  const char* patchPath;
  PatchTrailer trailer;
  PatchEntry* directory;  // trailer.entryCount records
};

extern RunState g_run;

// The whole update run; returns the process's exit status (0 completed).
int RunPatch(const char* argv0);
