// Process services of the platform: the program's own path, the current
// drive, the small-block allocator, signals and the end of the process.
#pragma once

#include <cstdint>

// The absolute path of the running executable (Linux: /proc/self/exe), so a
// program started through PATH still finds itself; argv0 when that fails.
// The text lives until the process ends.
const char* SelfPath(const char* argv0);

// The current drive, 0 for A:. Hosts without drive letters answer C: (2).
int CurrentDrive();

// A block below 64 KB, as the original's allocator gives: 0 bytes and
// 65,536 bytes or more are refused (null). Blocks are never released by the
// updater's run; BlockFree exists for the tool and for per-call buffers.
void* BlockAlloc(uint64_t size);
void BlockFree(void* block);

// The largest file this process may write (RLIMIT_FSIZE); false when there
// is no limit.
bool FileSizeLimit(uint64_t* bytes);

// SIGPIPE is ignored for the whole run: a closed standard output is a failed
// write, which the run ignores.
void InitSignals();
// While the update pass runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT are
// ignored so that nothing tears a file half-way; false restores them.
void HoldSignals(bool hold);
