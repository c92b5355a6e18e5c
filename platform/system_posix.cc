// Process services on POSIX hosts.
#ifndef _WIN32

#include "platform/system.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/signal_kinds.h"

namespace {

char g_selfPath[PATH_MAX + 1];
const char kSelfImage[] = "/proc/self/exe";

// A link of /proc for a file that has been deleted or replaced names the old
// path with this mark behind it.
const char kDeletedMark[] = " (deleted)";

// The mark is the kernel's only when the marked path is not itself the
// running file (a file may really be called "x (deleted)").
void DropDeletedMark(char* path, size_t length) {
  size_t mark = sizeof kDeletedMark - 1;
  if (length <= mark || strcmp(path + length - mark, kDeletedMark) != 0) return;
  struct stat named, running;
  if (stat(path, &named) == 0 && stat(kSelfImage, &running) == 0 && named.st_dev == running.st_dev &&
      named.st_ino == running.st_ino)
    return;
  path[length - mark] = '\0';
}

bool SelfLinkReadable() {
  char scratch[2];
  return readlink(kSelfImage, scratch, sizeof scratch) > 0;
}

void AddSignal(int* out, int* count, int signal) {
  for (int i = 0; i < *count; ++i)
    if (out[i] == signal) return;  // SIGIO and SIGPOLL are one signal on Linux
  if (*count < kMaxSignals) out[(*count)++] = signal;
}

#ifdef __linux__
// The first real-time signal a program may catch (the kernel's 32 and 33
// are the C library's in any case).
constexpr int kFirstProgramSignal = 34;

// The kernel's form of a signal's action, whatever its layout there: room
// enough, never read here.
struct KernelAction {
  alignas(16) unsigned char bytes[64];
};

// The kernel's rt_sigaction over its 64 signals.
bool KernelSignalAction(int signal, const KernelAction* action, KernelAction* previous) {
  return syscall(SYS_rt_sigaction, signal, action, previous, 64 / 8) == 0;
}

// sigaction for a signal the C library keeps for itself. The action is
// given to the C library for SIGRTMIN, whose kernel form (with what the
// kernel needs beside the handler, such as the return trampoline) is then
// set for the signal; the previous one is read back through SIGRTMIN the
// same way. SIGRTMIN gets its own action back; every signal is held off
// meanwhile.
int ReservedSignalAction(int signal, const struct sigaction* action, struct sigaction* previous) {
  const int carrier = SIGRTMIN;
  sigset_t all, mask;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &mask);
  struct sigaction carrierAction;
  KernelAction wanted, was;
  bool ok = sigaction(carrier, nullptr, &carrierAction) == 0;
  if (ok && action != nullptr)
    ok = sigaction(carrier, action, nullptr) == 0 && KernelSignalAction(carrier, nullptr, &wanted);
  if (ok) ok = KernelSignalAction(signal, action != nullptr ? &wanted : nullptr, &was);
  if (ok && previous != nullptr)
    ok = KernelSignalAction(carrier, &was, nullptr) && sigaction(carrier, nullptr, previous) == 0;
  sigaction(carrier, &carrierAction, nullptr);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  return ok ? 0 : -1;
}
#endif

// A block's size, in front of it. The last block freed is kept for the
// next request it can hold: musl's allocator maps a block this large on its
// own and unmaps it once freed, so each checksum's buffer would cost a
// mapping, its page faults and an unmapping.
struct BlockHeader {
  alignas(16) size_t size;
};
BlockHeader* g_spare;

// Signals held off during the update pass, and what they did before.
int g_heldSignals[kMaxSignals];
struct sigaction g_heldActions[kMaxSignals];
bool g_held[kMaxSignals];
int g_heldCount;

}  // namespace

const int kStoppingSignals[kStoppingSignalCount] = {SIGTSTP, SIGTTIN, SIGTTOU};

int EndingSignals(int* out, bool ownFaults) {
  int count = 0;
  static const int kFromOutside[] = {
      SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPOLL
      SIGPOLL,
#endif
#ifdef SIGIO
      SIGIO,
#endif
#ifdef SIGPWR
      SIGPWR,
#endif
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
#ifdef SIGLOST
      SIGLOST,
#endif
#ifdef SIGEMT
      SIGEMT,
#endif
  };
  static const int kOwnFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
  for (int signal : kFromOutside) AddSignal(out, &count, signal);
#if defined(__linux__)
  for (int signal = kFirstProgramSignal; signal <= SIGRTMAX; ++signal) AddSignal(out, &count, signal);
#elif defined(SIGRTMIN)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) AddSignal(out, &count, signal);
#endif
  if (ownFaults)
    for (int signal : kOwnFaults) AddSignal(out, &count, signal);
  return count;
}

// The path printed for the program's own file: the link of /proc without
// the kernel's mark for a deleted file, or where /proc is missing argv0
// resolved. The image (SelfImage) is read instead of this path, so a
// patch deleted or replaced while it runs still reads its own bytes.
int SetSignalAction(int signal, const struct sigaction* action, struct sigaction* previous) {
#ifdef __linux__
  if (signal >= kFirstProgramSignal && signal < SIGRTMIN) return ReservedSignalAction(signal, action, previous);
#endif
  return sigaction(signal, action, previous);
}

const char* SelfPath(const char* argv0) {
  ssize_t n = readlink(kSelfImage, g_selfPath, PATH_MAX);
  if (n > 0) {
    g_selfPath[n] = '\0';
    DropDeletedMark(g_selfPath, (size_t)n);
    return g_selfPath;
  }
  if (argv0 != nullptr && realpath(argv0, g_selfPath) != nullptr) return g_selfPath;
  return argv0 != nullptr ? argv0 : "";
}

const char* SelfImage(const char* argv0) { return SelfLinkReadable() ? kSelfImage : SelfPath(argv0); }

int CurrentDrive() { return 2; }

void* BlockAlloc(uint64_t size) {
  if (size == 0 || size >= 65536) return nullptr;
  if (g_spare != nullptr && size <= g_spare->size) {
    BlockHeader* spare = g_spare;
    g_spare = nullptr;
    return spare + 1;
  }
  BlockHeader* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + (size_t)size));
  if (header == nullptr) return nullptr;
  header->size = (size_t)size;
  return header + 1;
}

void BlockFree(void* block) {
  if (block == nullptr) return;
  free(g_spare);
  g_spare = static_cast<BlockHeader*>(block) - 1;
}

bool FileSizeLimit(uint64_t* bytes) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  *bytes = (uint64_t)limit.rlim_cur;
  return true;
}

void InitSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void HoldSignals(bool hold) {
  if (hold) {
    int count = EndingSignals(g_heldSignals, false);
    for (int signal : kStoppingSignals) AddSignal(g_heldSignals, &count, signal);
    g_heldCount = count;
  }
  // What the signals did before the hold comes back after it, so a run
  // started with one ignored keeps it ignored.
  for (int i = 0; i < g_heldCount; ++i) {
    if (hold) {
      struct sigaction ignore;
      memset(&ignore, 0, sizeof ignore);
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      g_held[i] = SetSignalAction(g_heldSignals[i], &ignore, &g_heldActions[i]) == 0;
    } else if (g_held[i]) {
      SetSignalAction(g_heldSignals[i], &g_heldActions[i], nullptr);
      g_held[i] = false;
    }
  }
}

// A terminal is no window that closes with the program.
unsigned ConsoleProcessCount() { return 0; }

#endif  // _WIN32
