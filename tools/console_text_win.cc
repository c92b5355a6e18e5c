// The tool's own text in a Windows console. Its lines are UTF-8, which a
// console would show byte by byte in its code page ("Spiele ├£mbrafall"):
// a stream that is a console gets the text as wide characters instead, as
// the updater writes its names, and a file or pipe gets the UTF-8 bytes as
// they are. The tool writes through the C library's stdio calls; the
// linker sends the ones it makes (fwrite, fputs, puts, the printf family)
// here (--wrap), and each reaches the runtime's own unless its stream is a
// console. Every call writes whole characters: the text of one call is
// converted on its own.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/utf8.h"

extern "C" {
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
int __real_fputs(const char* text, FILE* stream);
int __real_puts(const char* text);
int __real___mingw_vfprintf(FILE* stream, const char* format, va_list args);
}

namespace {

// The console behind `stream` (standard output or error only), or null
// when it is a file, a pipe or another stream. Asked once a stream: the
// tool never moves its streams.
HANDLE ConsoleOf(FILE* stream) {
  static HANDLE consoles[2];
  static bool asked[2];
  int which = stream == stdout ? 0 : stream == stderr ? 1 : -1;
  if (which < 0) return nullptr;
  if (!asked[which]) {
    asked[which] = true;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) consoles[which] = handle;
  }
  return consoles[which];
}

// `n` bytes of UTF-8 to the console as wide characters: a character beyond
// U+FFFF as its surrogate pair, a byte of no well-formed sequence as "?",
// the tool's own control characters (line ends, tabs) as they are. Anything
// the runtime still buffers for `stream` goes first.
bool WriteToConsole(FILE* stream, HANDLE console, const char* bytes, size_t n) {
  fflush(stream);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  wchar_t wide[512];
  size_t used = 0;
  bool ok = true;
  for (size_t i = 0; i < n;) {
    uint32_t codePoint = p[i];
    size_t sequence = p[i] < 0x80 ? 1 : Utf8Sequence(p + i, n - i, &codePoint);
    if (sequence == 0) {
      codePoint = '?';
      sequence = 1;
    }
    uint16_t units[2];
    for (size_t k = 0, count = Utf16Units(codePoint, units); k < count; ++k) wide[used++] = (wchar_t)units[k];
    i += sequence;
    if (used > sizeof wide / sizeof wide[0] - 2 || i == n) {
      DWORD put = 0;
      ok = WriteConsoleW(console, wide, (DWORD)used, &put, nullptr) && put == used && ok;
      used = 0;
    }
  }
  return ok;
}

// The formatted text of one printf-family call to the console; its length,
// or -1 when it could not be made or written.
int FormatToConsole(FILE* stream, HANDLE console, const char* format, va_list args) {
  char small[1024];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  char* text = small;
  if (n >= (int)sizeof small) {
    text = static_cast<char*>(malloc((size_t)n + 1));
    if (text == nullptr) n = -1;
    if (text != nullptr) vsnprintf(text, (size_t)n + 1, format, again);
  }
  va_end(again);
  if (n >= 0 && !WriteToConsole(stream, console, text, (size_t)n)) n = -1;
  if (text != small) free(text);
  return n;
}

}  // namespace

extern "C" {

size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  HANDLE console = ConsoleOf(stream);
  if (console == nullptr) return __real_fwrite(data, size, count, stream);
  return WriteToConsole(stream, console, static_cast<const char*>(data), size * count) ? count : 0;
}

int __wrap_fputs(const char* text, FILE* stream) {
  HANDLE console = ConsoleOf(stream);
  if (console == nullptr) return __real_fputs(text, stream);
  return WriteToConsole(stream, console, text, strlen(text)) ? 0 : EOF;
}

int __wrap_puts(const char* text) {
  HANDLE console = ConsoleOf(stdout);
  if (console == nullptr) return __real_puts(text);
  return WriteToConsole(stdout, console, text, strlen(text)) && WriteToConsole(stdout, console, "\n", 1) ? 0 : EOF;
}

int __wrap___mingw_vfprintf(FILE* stream, const char* format, va_list args) {
  HANDLE console = ConsoleOf(stream);
  if (console == nullptr) return __real___mingw_vfprintf(stream, format, args);
  return FormatToConsole(stream, console, format, args);
}

int __wrap___mingw_vprintf(const char* format, va_list args) { return __wrap___mingw_vfprintf(stdout, format, args); }

int __wrap___mingw_fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = __wrap___mingw_vfprintf(stream, format, args);
  va_end(args);
  return n;
}

int __wrap___mingw_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = __wrap___mingw_vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

}  // extern "C"

#endif  // _WIN32
