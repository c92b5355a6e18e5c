// Workers on POSIX hosts: processes forked from the caller. A worker
// inherits the signal dispositions and mask in force (so the signals held
// during the update pass stay held in it), the open files and the folder's
// lock, and ends with _exit: no exit handler runs and no buffered output is
// written twice.
#ifndef _WIN32

#include "platform/parallel.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

int32_t WorkerCount() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  return online < kMostWorkers ? (int32_t)online : kMostWorkers;
}

void* SharedBlock(size_t bytes) {
  void* block = mmap(nullptr, bytes > 0 ? bytes : 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void FreeSharedBlock(void* block, size_t bytes) {
  if (block != nullptr) munmap(block, bytes > 0 ? bytes : 1);
}

void RunWorkers(int32_t workers, void (*work)(void* context, int32_t worker), void* context) {
  if (workers > kMostWorkers) workers = kMostWorkers;
  pid_t started[kMostWorkers] = {};
  for (int32_t i = 1; i < workers; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      work(context, i);
      _exit(0);
    }
    started[i] = pid;  // -1 when refused: that worker's share is the caller's
  }
  if (workers > 0) work(context, 0);
  for (int32_t i = 1; i < workers; ++i) {
    if (started[i] <= 0) continue;
    // Reaped already where the parent of the run ignores SIGCHLD (ECHILD).
    while (waitpid(started[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

#endif  // _WIN32
