// A player at the console window of another program, for the Windows
// suite's run of a patch started with `start` (which gives it a console
// window of its own): `console_driver PROGRAM TEXT [KEY [SCREEN]]` finds
// the running process named PROGRAM, joins its console, waits until TEXT
// shows in it, then types KEY (one character; "-" for none) and writes
// what the console shows to the file SCREEN, one line a row, as UTF-8. It leaves the console
// at once: while it is joined the console has two processes, and the
// patch, alone no more, would not wait for its key. Exit status 0 done, 1
// TEXT not shown within a minute (the console's rows on standard output),
// 2 no such process or console, 3 wrong usage.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

DWORD FindProcess(const wchar_t* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, name) == 0) found = entry.th32ProcessID;
  CloseHandle(snapshot);
  return found;
}

// The console's rows as UTF-8, one line each, trailing blanks cut.
std::string Screen() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  std::string text;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out, &info)) return text;
  std::wstring row((size_t)info.dwSize.X, L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    COORD at = {0, y};
    ReadConsoleOutputCharacterW(out, row.data(), (DWORD)row.size(), at, &got);
    std::wstring line = row.substr(0, got);
    line.erase(line.find_last_not_of(L' ') + 1);
    int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), (int)line.size(), nullptr, 0, nullptr, nullptr);
    std::string bytes((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), (int)line.size(), bytes.data(), n, nullptr, nullptr);
    text += bytes + "\n";
  }
  CloseHandle(out);
  return text;
}

bool TypeKey(wchar_t key) {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  INPUT_RECORD press[2] = {};
  for (int i = 0; i < 2; ++i) {
    press[i].EventType = KEY_EVENT;
    press[i].Event.KeyEvent.bKeyDown = i == 0;
    press[i].Event.KeyEvent.wRepeatCount = 1;
    press[i].Event.KeyEvent.wVirtualKeyCode = (WORD)towupper(key);
    press[i].Event.KeyEvent.uChar.UnicodeChar = key;
  }
  DWORD written = 0;
  bool ok = WriteConsoleInputW(in, press, 2, &written) && written == 2;
  CloseHandle(in);
  return ok;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count < 3 || count > 5 || (count >= 4 && wcslen(args[3]) != 1)) return 3;
  int n = WideCharToMultiByte(CP_UTF8, 0, args[2], -1, nullptr, 0, nullptr, nullptr);
  std::string wanted((size_t)n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, args[2], -1, wanted.data(), n, nullptr, nullptr);
  wanted.resize(wanted.size() - 1);
  FreeConsole();
  std::string shown;
  for (int tries = 0; tries < 300; ++tries) {
    DWORD process = FindProcess(args[1]);
    if (process == 0 && tries > 50) return 2;
    if (process != 0 && AttachConsole(process)) {
      shown = Screen();
      bool there = shown.find(wanted) != std::string::npos;
      bool typed = there && (count < 4 || args[3][0] == L'-' || TypeKey(args[3][0]));
      FreeConsole();
      if (there) {
        if (!typed) return 2;
        if (count == 5) {
          FILE* screen = _wfopen(args[4], L"wb");
          if (screen == nullptr) return 2;
          fwrite(shown.data(), 1, shown.size(), screen);
          fclose(screen);
        }
        return 0;
      }
    }
    Sleep(200);
  }
  fwrite(shown.data(), 1, shown.size(), stdout);
  return 1;
}
