// The console on POSIX hosts: standard output as the program's text stream
// (code page 437 written as UTF-8), the mirror of the emulated screen
// (screen.cc) on a real terminal through ANSI escapes, and the one keystroke
// of the prompt.
//
// A terminal on standard output gets every byte at once and the screen
// operations as escapes; a file or pipe gets only the bytes written through
// ConsoleWrite and ConsoleWriteName, flushed at every line's end. A failed
// write to standard output is dropped: the run's messages are not worth a
// failure of their own.
//
// While the key is read in raw mode, every signal that would end the
// process gives the terminal back first and then ends it as the signal
// would; a stop gives it back, and continued in the foreground the key is
// read in raw mode again.
#ifndef _WIN32

#include "platform/console.h"
#include "platform/screen.h"
#include "platform/signal_kinds.h"
#include "platform/utf8.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kStreamBufferSize = 4096;
// One code page 437 byte becomes at most three UTF-8 bytes; a name's
// character is at most four.
constexpr size_t kMaxEncodedByte = 4;

// Unicode code points of code page 437, bytes 0x80-0xFF.
const uint16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The glyphs text memory shows for the control bytes 0x00-0x1F. A redrawn
// cell and a shown name use them; the program's own text passes control
// bytes through as they are ("\n", the spinner's backspace).
const uint16_t kCodePage437Low[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// CGA colour index (blue, green, red bits) to the ANSI colour digit.
const int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct ConsoleState {
  bool initialized;
  bool terminal;  // standard output is a terminal: unbuffered and mirrored
  bool quiet;
  size_t pending;  // bytes waiting in buffer (never while terminal)
  char buffer[kStreamBufferSize];
};

ConsoleState g_console;

// Writes all bytes to standard output; a partial write or EINTR goes on,
// any other failure drops the rest.
// False when bytes were dropped.
bool WriteOut(const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = write(STDOUT_FILENO, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    data += put;
    n -= (size_t)put;
  }
  return true;
}

bool FlushPending() {
  size_t n = g_console.pending;
  g_console.pending = 0;
  return WriteOut(g_console.buffer, n);
}

// The stream's bytes: straight out to a terminal, through the buffer otherwise.
// False when a write that happened now dropped bytes.
bool StreamBytes(const char* data, size_t n) {
  if (g_console.terminal) return WriteOut(data, n);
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

size_t EncodeCodePoint(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | cp >> 6);
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = (char)(0xE0 | cp >> 12);
  out[1] = (char)(0x80 | (cp >> 6 & 0x3F));
  out[2] = (char)(0x80 | (cp & 0x3F));
  return 3;
}

// A stream byte: 0x00-0x7F as it is, 0x80-0xFF as its UTF-8 character.
size_t EncodeStreamByte(uint8_t b, char* out) {
  return EncodeCodePoint(b < 0x80 ? b : kCodePage437High[b - 0x80], out);
}

// A screen cell's character as the terminal should draw it.
size_t EncodeCellGlyph(uint8_t b, char* out) {
  uint32_t cp;
  if (b < 0x20) {
    cp = kCodePage437Low[b];
  } else if (b == 0x7F) {
    cp = 0x2302;
  } else if (b < 0x80) {
    cp = b;
  } else {
    cp = kCodePage437High[b - 0x80];
  }
  return EncodeCodePoint(cp, out);
}

// The terminal's cursor to a cell of the screen.
size_t AppendCursorPosition(char* out, int row, int column) {
  return (size_t)snprintf(out, 32, "\x1b[%d;%dH", row + 1, column + 1);
}

// --- The keystroke. ---

// The terminal as it was before the key, and the raw modes the key is read
// in: waiting for its first byte, then for the rest of it a tenth of a
// second at most. g_rawStage says which is in force (the handlers read it).
termios g_savedTerminal;
termios g_rawTerminal[2];
volatile sig_atomic_t g_rawStage;
// Set while the terminal is (or is about to be) in raw mode: set before the
// raw mode is applied and cleared after the saved one is back, so a signal
// in between restores once too often rather than not at all.
volatile sig_atomic_t g_terminalRaw;
// Set while the key is awaited in raw mode, also while a stop has given the
// terminal back.
volatile sig_atomic_t g_wantRaw;

// The handlers of the prompt, and what each signal did before.
constexpr int kMaxPromptSignals = kMaxSignals + kStoppingSignalCount + 1;
int g_promptSignals[kMaxPromptSignals];
struct sigaction g_previousActions[kMaxPromptSignals];
bool g_installed[kMaxPromptSignals];
int g_promptSignalCount;

void GiveTerminalBack() {
  if (!g_terminalRaw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  g_terminalRaw = 0;
}

// Not our terminal (no job control over it) counts as the foreground.
bool InForeground() {
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

void SetDefaultAction(int signal) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  SetSignalAction(signal, &action, nullptr);
}

// A signal that ends the process, while the key is read: give the terminal
// back, then die of the signal as if no handler had been there. The raised
// signal waits in the handler's mask and is delivered when the handler
// returns; a fault of our own recurs there and ends the process the same way.
void RestoreTerminalAndDie(int signal) {
  GiveTerminalBack();
  SetDefaultAction(signal);
  raise(signal);
}

// The raw mode once more, if the key is still awaited and we have the
// terminal; in the background it waits until we are brought back.
void TakeTerminalAgain() {
  if (!g_wantRaw || !InForeground()) return;
  g_terminalRaw = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_rawTerminal[g_rawStage]);
}

// Every other signal is held off while a handler runs.
bool CatchSignal(int signal, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  return SetSignalAction(signal, &action, nullptr) == 0;
}

// A stop while the key is read: give the terminal back and stop as the
// signal would; when continued in the foreground, read the key in raw mode
// again. (In the background a read of the terminal stops us again, here.)
void RestoreTerminalAndStop(int signal) {
  int savedErrno = errno;
  GiveTerminalBack();
  SetDefaultAction(signal);
  raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the stop takes effect here
  sigprocmask(SIG_BLOCK, &only, nullptr);
  CatchSignal(signal, RestoreTerminalAndStop);
  TakeTerminalAgain();
  errno = savedErrno;
}

// Continued after a stop that could not be caught (SIGSTOP): another program
// may have changed the terminal meanwhile; the key is still read raw.
void RawAgainOnContinue(int) {
  int savedErrno = errno;
  TakeTerminalAgain();
  errno = savedErrno;
}

// Signals that are ignored stay ignored (nohup, SIGPIPE, the update pass).
void InstallRestoreHandlers() {
  int count = EndingSignals(g_promptSignals, true);
  int endingCount = count;
  for (int signal : kStoppingSignals) g_promptSignals[count++] = signal;
  g_promptSignals[count++] = SIGCONT;
  g_promptSignalCount = count;
  for (int i = 0; i < count; ++i) {
    int signal = g_promptSignals[i];
    g_installed[i] = false;
    if (SetSignalAction(signal, nullptr, &g_previousActions[i]) != 0) continue;
    if (!(g_previousActions[i].sa_flags & SA_SIGINFO) && g_previousActions[i].sa_handler == SIG_IGN) continue;
    void (*handler)(int) = i < endingCount ? RestoreTerminalAndDie
                           : signal == SIGCONT ? RawAgainOnContinue
                                               : RestoreTerminalAndStop;
    g_installed[i] = CatchSignal(signal, handler);
  }
}

void RemoveRestoreHandlers() {
  for (int i = 0; i < g_promptSignalCount; ++i) {
    if (g_installed[i]) SetSignalAction(g_promptSignals[i], &g_previousActions[i], nullptr);
    g_installed[i] = false;
  }
}

// One byte from standard input: 0-255, or -1 at the end of input or on an
// error. A non-blocking descriptor is waited on, not spun on.
int ReadOneByte() {
  for (;;) {
    unsigned char b;
    ssize_t got = read(STDIN_FILENO, &b, 1);
    if (got == 1) return b;
    if (got == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait = {STDIN_FILENO, POLLIN, 0};
      if (poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return -1;
  }
}

// After the key's first byte: whatever follows within a tenth of a second
// (the rest of an escape sequence or of a UTF-8 character) is dropped. The
// bound keeps a held-down key from keeping us here.
void DiscardRestOfKey() {
  g_rawStage = 1;  // a stop meanwhile comes back to this mode
  if (tcsetattr(STDIN_FILENO, TCSANOW, &g_rawTerminal[1]) != 0) return;
  for (int reads = 0; reads < 16; ++reads) {
    char rest[64];
    ssize_t got = read(STDIN_FILENO, rest, sizeof rest);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
}

// The key from a terminal: raw input (no line editing, no echo, no signal
// keys, no flow control keys; output processing untouched) only for as long
// as the key is read.
int ReadTerminalKey() {
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return ReadOneByte();
  g_savedTerminal = saved;
  termios raw = saved;
  raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~(tcflag_t)(IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_rawTerminal[0] = raw;
  g_rawTerminal[1] = raw;
  g_rawTerminal[1].c_cc[VMIN] = 0;
  g_rawTerminal[1].c_cc[VTIME] = 1;
  g_rawStage = 0;
  InstallRestoreHandlers();
  g_wantRaw = 1;
  g_terminalRaw = 1;
  int key = -1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    key = ReadOneByte();
    if (key >= 0) DiscardRestOfKey();
  } else {
    key = ReadOneByte();
  }
  // Back to the saved mode even when the raw one was refused: a stop and a
  // continue in between may have applied it.
  g_wantRaw = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  g_terminalRaw = 0;
  RemoveRestoreHandlers();
  return key;
}

}  // namespace

void ConsoleInit() {
  static bool flushAtExit = false;
  if (g_console.initialized) FlushPending();
  g_console.terminal = isatty(STDOUT_FILENO) == 1;
  g_console.pending = 0;
  BlankScreen();
  g_console.initialized = true;
  if (!flushAtExit) flushAtExit = atexit(ConsoleFlush) == 0;
}

namespace {

// The program's own text (`name` false: "\n" and 0x08 act on the screen and
// pass into the stream as they are) or a name it shows (well-formed UTF-8
// as it is, every other byte a glyph: nothing in a file name or a resource
// name can move the cursor, ring the bell or start an escape sequence).
bool WriteBytes(const char* bytes, size_t n, bool name) {
  if (g_console.quiet) return true;
  EnsureConsole();
  char encoded[512];
  size_t used = 0;
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = (uint8_t)bytes[i];
    uint32_t codePoint;
    size_t sequence = name && b >= 0x80 ? Utf8Sequence((const uint8_t*)bytes + i, n - i, &codePoint) : 0;
    if (sequence > 0) {
      // A name is the host's text: a well-formed UTF-8 character goes out
      // as it is (the screen's cells keep its bytes, as text memory would).
      for (size_t k = 0; k < sequence; ++k) {
        PutGlyphOnScreen((uint8_t)bytes[i + k]);
        encoded[used++] = bytes[i + k];
      }
      i += sequence - 1;
    } else if (name) {
      PutGlyphOnScreen(b);
      used += EncodeCellGlyph(b, encoded + used);
    } else {
      PutOnScreen(b);
      used += EncodeStreamByte(b, encoded + used);
    }
    if (used > sizeof encoded - kMaxEncodedByte) {
      ok = StreamBytes(encoded, used) && ok;
      used = 0;
    }
  }
  if (used > 0) ok = StreamBytes(encoded, used) && ok;
  return ok;
}

}  // namespace

bool ConsoleWrite(const char* bytes, size_t n) { return WriteBytes(bytes, n, false); }

bool ConsoleWriteName(const char* bytes, size_t n) { return WriteBytes(bytes, n, true); }

void ConsoleFlush() {
  if (g_console.pending > 0) FlushPending();
}

void ConsoleSetQuiet(bool quiet) { g_console.quiet = quiet; }

bool ConsoleQuiet() { return g_console.quiet; }

void EnsureConsole() {
  if (!g_console.initialized) ConsoleInit();
}

// --- The terminal mirror of the emulated screen (only while standard output
// is a terminal). ---

void MirrorTextMode() {
  if (g_console.terminal) WriteOut("\x1b[0m\x1b[H\x1b[2J", 11);
}

void MirrorCursor() {
  if (!g_console.terminal) return;
  char text[32];
  WriteOut(text, AppendCursorPosition(text, g_screen.row, g_screen.column));
}

// Redraws one row with its colours, then resets the colours and puts the
// terminal's cursor back where the emulated cursor stands.
void MirrorRow(int row) {
  if (!g_console.terminal) return;
  // Per cell at most an SGR of 10 bytes and a glyph of 3.
  char text[64 + kScreenColumns * 16];
  size_t n = AppendCursorPosition(text, row, 0);
  int lastAttribute = -1;
  for (uint16_t cell : g_screen.cells[row]) {
    int attribute = cell >> 8;
    if (attribute != lastAttribute) {
      int foreground = attribute & 0x0F;
      int background = attribute >> 4 & 0x07;
      int foregroundCode = (foreground < 8 ? 30 : 90) + kAnsiColour[foreground & 7];
      n += (size_t)snprintf(text + n, 16, "\x1b[%d;%dm", foregroundCode, 40 + kAnsiColour[background]);
      lastAttribute = attribute;
    }
    n += EncodeCellGlyph((uint8_t)(cell & 0xFF), text + n);
  }
  memcpy(text + n, "\x1b[0m", 4);
  n += 4;
  n += AppendCursorPosition(text + n, g_screen.row, g_screen.column);
  WriteOut(text, n);
}

// A terminal cannot recolour a cell without drawing it again: the whole row
// is redrawn.
void MirrorRowAttributes(int row) { MirrorRow(row); }

int ReadKeystroke() {
  EnsureConsole();
  ConsoleFlush();
  int key = isatty(STDIN_FILENO) == 1 ? ReadTerminalKey() : ReadOneByte();
  if (key >= 0x20 && key <= 0x7E) {
    char echo = (char)key;
    ConsoleWrite(&echo, 1);
  }
  return key;
}

#endif  // _WIN32
