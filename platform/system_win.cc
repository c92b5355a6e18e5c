// Process services on Windows: the program's own path from its module file
// name, the real current drive, the small-block allocator, and the console's
// break keys held off during the update pass.
#ifdef _WIN32

#include "platform/system.h"

#include <direct.h>
#include <stdlib.h>
#include <windows.h>

namespace {

// Long enough for any path Windows gives a module (32,767 wide characters),
// each at most three UTF-8 bytes.
constexpr DWORD kMaxWidePath = 32768;
char g_selfPath[kMaxWidePath * 3];
wchar_t g_wideSelf[kMaxWidePath];

// Ctrl-C and Ctrl-Break are swallowed while the update pass runs.
BOOL WINAPI IgnoreBreak(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

const char* SelfPath(const char* argv0) {
  DWORD n = GetModuleFileNameW(nullptr, g_wideSelf, kMaxWidePath);
  if (n > 0 && n < kMaxWidePath) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, g_wideSelf, (int)n, g_selfPath, (int)sizeof g_selfPath - 1,
                                    nullptr, nullptr);
    if (bytes > 0) {
      g_selfPath[bytes] = '\0';
      return g_selfPath;
    }
  }
  return argv0 != nullptr ? argv0 : "";
}

// Windows keeps a running program's file from being deleted or replaced, so
// its path reads its own bytes.
const char* SelfImage(const char* argv0) { return SelfPath(argv0); }

// A current directory on a UNC path has no drive letter: it answers C: as
// the hosts without drive letters do.
int CurrentDrive() {
  int drive = _getdrive();
  return drive >= 1 && drive <= 26 ? drive - 1 : 2;
}

void* BlockAlloc(uint64_t size) {
  if (size == 0 || size >= 65536) return nullptr;
  return malloc((size_t)size);
}

void BlockFree(void* block) { free(block); }

// Windows has no SIGPIPE: a write to a closed pipe already fails.
bool FileSizeLimit(uint64_t*) { return false; }

void InitSignals() {}

void HoldSignals(bool hold) { SetConsoleCtrlHandler(IgnoreBreak, hold ? TRUE : FALSE); }

#endif  // _WIN32
