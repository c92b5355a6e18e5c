// Process services on Windows: the program's own path from its module file
// name, the real current drive, the small-block allocator, the console's
// break keys and close events held off during the update pass, and the
// count of the console's processes.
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

// Set while no update pass runs; a close event waits for it.
HANDLE g_passEnded;

BOOL WINAPI HoldDuringPass(DWORD event) { return HoldConsoleEvent(event) ? TRUE : FALSE; }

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

// Ctrl-C and Ctrl-Break are swallowed while the update pass runs. A closed
// window, a log-off or a shutdown ends the process once the handler
// returns: the handler, on a thread of its own, waits for the pass to end,
// so no file is left half-written by the close.
bool HoldConsoleEvent(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_passEnded != nullptr) WaitForSingleObject(g_passEnded, INFINITE);
      return true;
    default:
      return false;
  }
}

void HoldSignals(bool hold) {
  if (g_passEnded == nullptr) g_passEnded = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (hold) {
    if (g_passEnded != nullptr) ResetEvent(g_passEnded);
    SetConsoleCtrlHandler(HoldDuringPass, TRUE);
  } else {
    if (g_passEnded != nullptr) SetEvent(g_passEnded);
    SetConsoleCtrlHandler(HoldDuringPass, FALSE);
  }
}

unsigned ConsoleProcessCount() {
  DWORD processes[4];
  return (unsigned)GetConsoleProcessList(processes, 4);
}

#endif  // _WIN32
