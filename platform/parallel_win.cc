// Workers in the Windows build: the host reads one handle one transfer at a
// time (FileSystem::ReadAt refuses), so the work runs on the caller's thread.
#ifdef _WIN32

#include "platform/parallel.h"

int32_t WorkerCount() { return 1; }

void RunWorkers(int32_t workers, void (*work)(void* context, int32_t worker), void* context) {
  for (int32_t i = 0; i < workers; ++i) work(context, i);
}

#endif  // _WIN32
