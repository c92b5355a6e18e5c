// Process services on POSIX hosts.
#ifndef _WIN32

#include "platform/system.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
char g_selfPath[PATH_MAX + 1];
}

const char* SelfPath(const char* argv0) {
  ssize_t n = readlink("/proc/self/exe", g_selfPath, PATH_MAX);
  if (n > 0) {
    g_selfPath[n] = '\0';
    return g_selfPath;
  }
  if (argv0 != nullptr && realpath(argv0, g_selfPath) != nullptr) return g_selfPath;
  return argv0 != nullptr ? argv0 : "";
}

int CurrentDrive() { return 2; }

void* BlockAlloc(uint64_t size) {
  if (size == 0 || size >= 65536) return nullptr;
  return malloc((size_t)size);
}

void BlockFree(void* block) { free(block); }

bool FileSizeLimit(uint64_t* bytes) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  *bytes = (uint64_t)limit.rlim_cur;
  return true;
}

void InitSignals() { signal(SIGPIPE, SIG_IGN); }

void HoldSignals(bool hold) {
  static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  // What the signals did before the hold comes back after it, so a run
  // started with them ignored keeps them ignored.
  static struct sigaction saved[4];
  for (int i = 0; i < 4; ++i) {
    if (hold) {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(kSignals[i], &ignore, &saved[i]);
    } else {
      sigaction(kSignals[i], &saved[i], nullptr);
    }
  }
}

#endif  // _WIN32
