// The console on Windows: standard output as the program's text stream (text
// mode, "\n" written as CR LF, the code page 437 bytes written as they are),
// the mirror of the emulated screen (screen.cc) in the console's own cell
// buffer, and the one keystroke of the prompt.
//
// A console on standard output gets every byte at once, with its output code
// page set to 437 so the bytes show as the PC showed them, and the screen
// operations as writes of cells, attributes and the cursor; a file or pipe
// gets only the bytes written through ConsoleWrite and ConsoleWriteName,
// flushed at every line's end. A failed write to standard output is
// dropped: the run's messages are not worth a failure of their own.
#ifdef _WIN32

#include "platform/console.h"
#include "platform/screen.h"
#include "platform/utf8.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <conio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kStreamBufferSize = 4096;
constexpr UINT kCodePage437 = 437;

struct ConsoleState {
  bool initialized;
  bool console;  // standard output is a console: unbuffered and mirrored
  bool quiet;
  HANDLE out;
  bool codePageSet;  // the console's output code page is 437 (or was left alone)
  UINT savedOutputCodePage;  // 0 when not changed
  COORD origin;  // the console cell of the emulated screen's row 0, column 0
  size_t pending;  // bytes waiting in buffer (never while console)
  char buffer[kStreamBufferSize];
};

ConsoleState g_console;

// Writes all bytes to standard output; a partial write goes on, a failure
// drops the rest and answers false.
bool WriteOut(const char* data, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    DWORD piece = n > 65536 ? 65536 : (DWORD)n;
    if (!WriteFile(g_console.out, data, piece, &put, nullptr) || put == 0) return false;
    data += put;
    n -= put;
  }
  return true;
}

bool FlushPending() {
  size_t n = g_console.pending;
  g_console.pending = 0;
  return WriteOut(g_console.buffer, n);
}

// The console shows our bytes as code page 437 from the first one written
// on; a program that writes nothing (the tool, quiet) leaves it alone. The
// previous code page comes back at exit.
void SetCodePage437() {
  g_console.codePageSet = true;
  UINT previous = GetConsoleOutputCP();
  if (previous != kCodePage437 && SetConsoleOutputCP(kCodePage437)) g_console.savedOutputCodePage = previous;
}

// The stream's bytes: straight out to a console, through the buffer
// otherwise. False when a write made now failed.
bool StreamBytes(const char* data, size_t n) {
  if (g_console.console) {
    if (!g_console.codePageSet) SetCodePage437();
    return WriteOut(data, n);
  }
  bool ok = true;
  if (g_console.pending + n > kStreamBufferSize) ok = FlushPending();
  if (n >= kStreamBufferSize) return WriteOut(data, n) && ok;
  memcpy(g_console.buffer + g_console.pending, data, n);
  g_console.pending += n;
  // Every line that ends goes out at once, so a run that is killed leaves
  // every line it printed.
  if (memchr(data, '\n', n) != nullptr) ok = FlushPending() && ok;
  return ok;
}

void RestoreCodePage() {
  if (g_console.savedOutputCodePage != 0) SetConsoleOutputCP(g_console.savedOutputCodePage);
  g_console.savedOutputCodePage = 0;
}

void AtExit() {
  ConsoleFlush();
  RestoreCodePage();
}

// The console cell of a cell of the emulated screen.
COORD ConsoleCell(int row, int column) {
  COORD at;
  at.X = (SHORT)(g_console.origin.X + column);
  at.Y = (SHORT)(g_console.origin.Y + row);
  return at;
}

// --- The keystroke. ---

HANDLE g_keyboard;

// Ctrl-C and Ctrl-Break while the key is awaited are keys like any other:
// the handler, on a thread of its own, puts a Ctrl-C keystroke into the
// console's input so the waiting read returns it and the prompt declines.
BOOL WINAPI BreakIsAKey(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  INPUT_RECORD key;
  memset(&key, 0, sizeof key);
  key.EventType = KEY_EVENT;
  key.Event.KeyEvent.bKeyDown = TRUE;
  key.Event.KeyEvent.wRepeatCount = 1;
  key.Event.KeyEvent.wVirtualKeyCode = 'C';
  key.Event.KeyEvent.uChar.UnicodeChar = 0x03;
  key.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
  DWORD written = 0;
  WriteConsoleInputW(g_keyboard, &key, 1, &written);
  return TRUE;
}

// The key from the console. An extended key (a function or cursor key)
// arrives as 0x00 or 0xE0 and a second code, which is read and dropped.
int ReadConsoleKey() {
  SetConsoleCtrlHandler(BreakIsAKey, TRUE);
  int key = _getch();
  if ((key == 0x00 || key == 0xE0) && _kbhit()) _getch();
  SetConsoleCtrlHandler(BreakIsAKey, FALSE);
  return key < 0 ? -1 : key & 0xFF;
}

// One byte from standard input: 0-255, or -1 at the end of input or on an
// error.
int ReadOneByte() {
  unsigned char b;
  DWORD got = 0;
  if (!ReadFile(g_keyboard, &b, 1, &got, nullptr) || got != 1) return -1;
  return b;
}

}  // namespace

void ConsoleInit() {
  static bool exitHook = false;
  if (g_console.initialized) FlushPending();
  g_console.out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  g_console.console = g_console.out != nullptr && g_console.out != INVALID_HANDLE_VALUE &&
                      GetConsoleMode(g_console.out, &mode) != FALSE;
  g_console.pending = 0;
  g_console.origin.X = 0;
  g_console.origin.Y = 0;
  BlankScreen();
  g_console.initialized = true;
  if (!exitHook) exitHook = atexit(AtExit) == 0;
}

namespace {

// The program's own text: "\n" as CR LF, control bytes as they are.
bool WriteText(const char* bytes, size_t n) {
  if (g_console.quiet) return true;
  EnsureConsole();
  char encoded[512];
  size_t used = 0;
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = (uint8_t)bytes[i];
    PutOnScreen(b);
    if (b == '\n') encoded[used++] = '\r';
    encoded[used++] = (char)b;
    if (used > sizeof encoded - 2) {
      ok = StreamBytes(encoded, used) && ok;
      used = 0;
    }
  }
  if (used > 0) ok = StreamBytes(encoded, used) && ok;
  return ok;
}

// A name the program shows, as the host's text: a well-formed UTF-8
// character goes to a console as its wide form and to a file or pipe as its
// bytes; every byte below 0x20, 0x7F and every byte of no well-formed
// sequence, which the console would obey or garble, as "?". The screen holds
// every byte of the name in its cell, as text memory would.
bool WriteName(const char* bytes, size_t n) {
  if (g_console.quiet) return true;
  EnsureConsole();
  if (g_console.console && !g_console.codePageSet) SetCodePage437();
  char encoded[512];
  wchar_t wide[256];
  size_t used = 0;
  bool ok = true;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n;) {
    uint32_t codePoint = '?';
    size_t sequence = p[i] < 0x20 || p[i] == 0x7F ? 0 : Utf8Sequence(p + i, n - i, &codePoint);
    for (size_t k = 0; k < (sequence > 0 ? sequence : 1); ++k) PutGlyphOnScreen(p[i + k]);
    if (sequence == 0) codePoint = '?';
    if (g_console.console) {
      uint16_t units[2];
      for (size_t k = 0, count = Utf16Units(codePoint, units); k < count; ++k) wide[used++] = (wchar_t)units[k];
      if (used > 254 - 2) {
        DWORD put = 0;
        ok = WriteConsoleW(g_console.out, wide, (DWORD)used, &put, nullptr) && ok;
        used = 0;
      }
    } else {
      if (sequence == 0) {
        encoded[used++] = '?';
      } else {
        for (size_t k = 0; k < sequence; ++k) encoded[used++] = (char)p[i + k];
      }
      if (used > sizeof encoded - 4) {
        ok = StreamBytes(encoded, used) && ok;
        used = 0;
      }
    }
    i += sequence > 0 ? sequence : 1;
  }
  if (used > 0 && g_console.console) {
    DWORD put = 0;
    ok = WriteConsoleW(g_console.out, wide, (DWORD)used, &put, nullptr) && ok;
  } else if (used > 0) {
    ok = StreamBytes(encoded, used) && ok;
  }
  return ok;
}

}  // namespace

bool ConsoleWrite(const char* bytes, size_t n) { return WriteText(bytes, n); }

bool ConsoleWriteName(const char* bytes, size_t n) { return WriteName(bytes, n); }

void ConsoleFlush() {
  if (g_console.pending > 0) FlushPending();
}

void ConsoleSetQuiet(bool quiet) { g_console.quiet = quiet; }

bool ConsoleQuiet() { return g_console.quiet; }

void EnsureConsole() {
  if (!g_console.initialized) ConsoleInit();
}

// --- The mirror of the emulated screen in the console's cell buffer (only
// while standard output is a console). ---

void MirrorCursor() {
  if (g_console.console) SetConsoleCursorPosition(g_console.out, ConsoleCell(g_screen.row, g_screen.column));
}

// Clears the console's visible window to blanks in 0x07 and takes its top
// row as the emulated screen's row 0, as the mode set clears the PC's screen.
void MirrorTextMode() {
  if (!g_console.console) return;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(g_console.out, &info)) return;
  g_console.origin.X = 0;
  g_console.origin.Y = info.srWindow.Top;
  DWORD rows = (DWORD)(info.srWindow.Bottom - info.srWindow.Top + 1);
  DWORD count = rows * (DWORD)info.dwSize.X;
  DWORD done = 0;
  FillConsoleOutputCharacterW(g_console.out, L' ', count, g_console.origin, &done);
  FillConsoleOutputAttribute(g_console.out, kBlankAttribute, count, g_console.origin, &done);
  MirrorCursor();
}

// The row's cells into the console, characters through code page 437 with
// the PC's glyphs for the control bytes.
void MirrorRow(int row) {
  if (!g_console.console) return;
  char characters[kScreenColumns];
  for (int c = 0; c < kScreenColumns; ++c) characters[c] = (char)(g_screen.cells[row][c] & 0xFF);
  wchar_t glyphs[kScreenColumns];
  if (MultiByteToWideChar(kCodePage437, MB_USEGLYPHCHARS, characters, kScreenColumns, glyphs, kScreenColumns) !=
      kScreenColumns) {
    for (int c = 0; c < kScreenColumns; ++c) glyphs[c] = (wchar_t)(uint8_t)characters[c];
  }
  CHAR_INFO line[kScreenColumns];
  for (int c = 0; c < kScreenColumns; ++c) {
    line[c].Char.UnicodeChar = glyphs[c];
    line[c].Attributes = (WORD)(g_screen.cells[row][c] >> 8);
  }
  COORD size = {kScreenColumns, 1};
  COORD from = {0, 0};
  COORD at = ConsoleCell(row, 0);
  SMALL_RECT area = {at.X, at.Y, (SHORT)(at.X + kScreenColumns - 1), at.Y};
  WriteConsoleOutputW(g_console.out, line, size, from, &area);
}

void MirrorRowAttributes(int row) {
  if (!g_console.console) return;
  WORD attributes[kScreenColumns];
  for (int c = 0; c < kScreenColumns; ++c) attributes[c] = (WORD)(g_screen.cells[row][c] >> 8);
  DWORD done = 0;
  WriteConsoleOutputAttribute(g_console.out, attributes, kScreenColumns, ConsoleCell(row, 0), &done);
}

int ReadKeystroke() {
  EnsureConsole();
  ConsoleFlush();
  g_keyboard = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  bool console = g_keyboard != nullptr && g_keyboard != INVALID_HANDLE_VALUE && GetConsoleMode(g_keyboard, &mode);
  int key = console ? ReadConsoleKey() : ReadOneByte();
  if (key >= 0x20 && key <= 0x7E) {
    char echo = (char)key;
    ConsoleWrite(&echo, 1);
  }
  return key;
}

#endif  // _WIN32
