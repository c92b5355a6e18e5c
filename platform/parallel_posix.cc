// Workers on POSIX hosts: one thread each beside the caller's. A thread
// inherits the signal mask and dispositions in force, so the signals held
// during the update pass stay held in it.
#ifndef _WIN32

#include "platform/parallel.h"

#include <pthread.h>
#include <unistd.h>

namespace {

struct Worker {
  void (*work)(void* context, int32_t worker);
  void* context;
  int32_t index;
};

void* RunOne(void* argument) {
  Worker* w = static_cast<Worker*>(argument);
  w->work(w->context, w->index);
  return nullptr;
}

}  // namespace

int32_t WorkerCount() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  return online < kMostWorkers ? (int32_t)online : kMostWorkers;
}

void RunWorkers(int32_t workers, void (*work)(void* context, int32_t worker), void* context) {
  if (workers > kMostWorkers) workers = kMostWorkers;
  Worker each[kMostWorkers];
  pthread_t threads[kMostWorkers];
  bool started[kMostWorkers] = {};
  for (int32_t i = 1; i < workers; ++i) {
    each[i] = {work, context, i};
    // A small stack: a worker holds a few locals, its buffer is its caller's.
    pthread_attr_t attributes;
    bool sized = pthread_attr_init(&attributes) == 0;
    if (sized) pthread_attr_setstacksize(&attributes, 256 * 1024);
    started[i] = pthread_create(&threads[i], sized ? &attributes : nullptr, RunOne, &each[i]) == 0;
    if (sized) pthread_attr_destroy(&attributes);
  }
  if (workers > 0) work(context, 0);
  for (int32_t i = 1; i < workers; ++i) {
    if (started[i]) {
      pthread_join(threads[i], nullptr);
    } else {
      work(context, i);
    }
  }
}

#endif  // _WIN32
