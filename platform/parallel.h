// Work shared out to the processor's cores. On POSIX hosts a worker is a
// process of its own, forked from the caller (threads would cost the
// static updater a tenth of its size): it sees the caller's memory as it
// was when the work began, and only what it writes into a shared block
// reaches the caller. A worker runs only the function it is given, which
// must not report, end the run, allocate or write anything but its own
// buffer and shared blocks; the caller itself is worker 0.
#pragma once

#include <cstddef>
#include <cstdint>

// At most this many workers: the checksum of a large file is limited by
// reading the page cache, which gains little beyond it.
inline constexpr int32_t kMostWorkers = 8;

// How many workers help: the processors online, at most kMostWorkers; 1
// where the platform shares no work out (the Windows build).
int32_t WorkerCount();

// Memory the workers and their caller share, zeroed; null when refused.
void* SharedBlock(size_t bytes);
void FreeSharedBlock(void* block, size_t bytes);

// Calls work(context, w) once for every w from 0 to workers - 1, at the same
// time where it can, and returns when every call has ended. A worker that
// cannot be started, or that ends before it is done (killed), leaves its
// work undone: the caller must tell done work from undone by what the
// workers wrote into shared blocks.
void RunWorkers(int32_t workers, void (*work)(void* context, int32_t worker), void* context);
