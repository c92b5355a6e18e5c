// Workers in the Windows build: the host reads one handle one transfer at a
// time (FileSystem::ReadAt refuses), so the work runs on the caller's thread.
#ifdef _WIN32

#include "platform/parallel.h"

#include <cstdlib>

int32_t WorkerCount() { return 1; }

void* SharedBlock(size_t bytes) { return calloc(1, bytes > 0 ? bytes : 1); }

void FreeSharedBlock(void* block, size_t) { free(block); }

void RunWorkers(int32_t workers, void (*work)(void* context, int32_t worker), void* context) {
  for (int32_t i = 0; i < workers; ++i) work(context, i);
}

#endif  // _WIN32
