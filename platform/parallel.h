// Work shared out to the processor's cores. A worker runs only the function
// it is given, which must not report, end the run or touch the run's state;
// the caller's own thread is one of the workers.
#pragma once

#include <cstdint>

// At most this many workers: the checksum of a large file is limited by
// reading the page cache, which gains little beyond it.
inline constexpr int32_t kMostWorkers = 8;

// How many workers help: the processors online, at most kMostWorkers; 1
// where the platform shares no work out (the Windows build).
int32_t WorkerCount();

// Calls work(context, w) once for every w from 0 to workers - 1, at the same
// time where it can, and returns when every call has returned. A worker
// whose thread cannot be started runs on the caller's thread instead.
void RunWorkers(int32_t workers, void (*work)(void* context, int32_t worker), void* context);
