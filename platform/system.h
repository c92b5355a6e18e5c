// Process services of the platform: the program's own path, the current
// drive, the small-block allocator, signals and the end of the process.
#pragma once

#include <cstdint>

// The absolute path of the running executable (Linux: the link
// /proc/self/exe, without the " (deleted)" the kernel adds once the file is
// gone), so a program started through PATH still finds itself; argv0
// resolved where /proc is missing, argv0 itself when that fails too. The
// text lives until the process ends.
const char* SelfPath(const char* argv0);
// The name through which the file layer opens the running program's own
// bytes: on Linux /proc/self/exe, the running image itself, which stays
// readable after its file was deleted or replaced; elsewhere SelfPath.
const char* SelfImage(const char* argv0);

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

// SIGPIPE and SIGXFSZ are ignored for the whole run: a closed standard
// output is a failed write, which the run ignores, and a write past the
// file-size limit fails and is reported like any failed write.
void InitSignals();
// While the update pass runs, every catchable signal whose default action
// ends or stops the process (but for those that report a fault of the
// program's own code) is ignored, and what arrives meanwhile is lost, so
// nothing tears a file half-way; false gives each back what it did before.
// Windows: the console's Ctrl-C and Ctrl-Break are swallowed instead, and
// the close, log-off and shutdown events wait until the pass ends (the
// system allows about 5 seconds before it ends the process).
void HoldSignals(bool hold);

// The number of processes attached to this program's console
// (GetConsoleProcessList); 0 without a console and on POSIX hosts.
unsigned ConsoleProcessCount();

#ifdef _WIN32
// The console event handler of the update pass (what HoldSignals installs),
// for the tests: true when the event is held; a close, log-off or shutdown
// event returns only once HoldSignals(false) ends the pass.
bool HoldConsoleEvent(unsigned long event);
#endif
