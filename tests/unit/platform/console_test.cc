// The console: the emulated screen's teletype output, scrolling and cursor,
// the stream (code page 437 as UTF-8 on POSIX hosts; on Windows the bytes as
// they are, "\n" as CR LF) and its buffering, quiet mode, the keystroke from
// a pipe, and on POSIX hosts the terminal mirror and raw keystroke on a
// pseudo-terminal. (On Windows the console's own cells are drawn only when
// standard output is a console, which a test run under Wine does not have.)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <errno.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/messages.h"
#include "platform/console.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/support.h"

namespace {

using testsupport::CapturedStdout;
using testsupport::ExpectedStream;
using testsupport::RedirectedStdout;

// Standard input replaced by a pipe that holds `input` and then ends.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& input) {
    int fds[2];
#ifdef _WIN32
    if (_pipe(fds, 4096, _O_BINARY) != 0) abort();
#else
    if (pipe(fds) != 0) abort();
#endif
    if (write(fds[1], input.data(), input.size()) != (ssize_t)input.size()) abort();
    close(fds[1]);
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  ~PipedStdin() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

 private:
  int saved_;
};

// The characters of a screen row, trailing blanks left out.
std::string RowText(int row) {
  std::string text;
  for (int c = 0; c < kScreenColumns; ++c) text += (char)(ScreenCell(row, c) & 0xFF);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

void Write(const std::string& s) { ConsoleWrite(s.data(), s.size()); }

int Attribute(int row, int column) { return ScreenCell(row, column) >> 8; }
int Character(int row, int column) { return ScreenCell(row, column) & 0xFF; }

// --- Alike on every host. ---

TEST(ConsoleTest, InitStartsBlankWithCursorHome) {
  CapturedStdout out;
  for (int r = 0; r < kScreenRows; ++r)
    for (int c = 0; c < kScreenColumns; ++c) ASSERT_EQ(ScreenCell(r, c), 0x0720) << r << "," << c;
  EXPECT_EQ(ScreenCursorRow(), 0);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  EXPECT_EQ(ScreenCell(-1, 0), 0);
  EXPECT_EQ(ScreenCell(0, kScreenColumns), 0);
}

TEST(ConsoleTest, InitIsRerunnableAndResetsTheScreen) {
  CapturedStdout out;
  Write("abc\ndef");
  ConsoleInit();
  EXPECT_EQ(RowText(0), "");
  EXPECT_EQ(ScreenCursorRow(), 0);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  EXPECT_EQ(out.Text(), ExpectedStream("abc\ndef"));  // nothing written before it was lost
}

TEST(ConsoleTest, PrintableBytesKeepTheCellAttribute) {
  CapturedStdout out;
  uint8_t row[kScreenColumns * 2];
  for (int c = 0; c < kScreenColumns; ++c) row[2 * c] = '.', row[2 * c + 1] = 0x1E;
  ScreenWriteRow(3, row, kScreenColumns);
  ScreenSetCursor(3, 2);
  Write("ab\x01\x1b\xCD");
  EXPECT_EQ(ScreenCell(3, 1), 0x1E00 | '.');
  EXPECT_EQ(ScreenCell(3, 2), 0x1E00 | 'a');
  EXPECT_EQ(ScreenCell(3, 3), 0x1E00 | 'b');
  EXPECT_EQ(ScreenCell(3, 4), 0x1E01);  // control bytes other than \n \r 0x08 are characters
  EXPECT_EQ(ScreenCell(3, 5), 0x1E1B);
  EXPECT_EQ(ScreenCell(3, 6), 0x1ECD);
  EXPECT_EQ(ScreenCursorRow(), 3);
  EXPECT_EQ(ScreenCursorColumn(), 7);
}

TEST(ConsoleTest, NewlineCarriageReturnAndBackspace) {
  CapturedStdout out;
  Write("abc\rX");
  EXPECT_EQ(RowText(0), "Xbc");
  EXPECT_EQ(ScreenCursorColumn(), 1);
  Write("\x08");
  EXPECT_EQ(ScreenCursorColumn(), 0);
  Write("\x08\x08");  // not before column 0, and not onto the row above
  EXPECT_EQ(ScreenCursorRow(), 0);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  Write("Y\nZ");
  EXPECT_EQ(RowText(0), "Ybc");
  EXPECT_EQ(RowText(1), "Z");
  EXPECT_EQ(ScreenCursorRow(), 1);
  EXPECT_EQ(ScreenCursorColumn(), 1);
  Write("\x08\x08");
  EXPECT_EQ(ScreenCursorRow(), 1);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  EXPECT_EQ(out.Text(), ExpectedStream("abc\rX\x08\x08\x08Y\nZ\x08\x08"));
}

TEST(ConsoleTest, WrapsAtColumn80) {
  CapturedStdout out;
  Write(std::string(79, 'a'));
  EXPECT_EQ(ScreenCursorColumn(), 79);
  Write("b");
  EXPECT_EQ(ScreenCursorRow(), 1);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  Write("c");
  EXPECT_EQ(Character(0, 79), 'b');
  EXPECT_EQ(Character(1, 0), 'c');
}

TEST(ConsoleTest, ScrollsUpBelowTheLastRow) {
  CapturedStdout out;
  uint8_t coloured[kScreenColumns * 2];
  for (int c = 0; c < kScreenColumns; ++c) coloured[2 * c] = ' ', coloured[2 * c + 1] = 0x1F;
  ScreenWriteRow(24, coloured, kScreenColumns);
  for (int i = 0; i < 24; ++i) Write("line " + std::to_string(i) + "\n");
  Write("line 24");
  EXPECT_EQ(ScreenCursorRow(), 24);
  EXPECT_EQ(RowText(0), "line 0");
  EXPECT_EQ(Attribute(24, 0), 0x1F);
  Write("\n");  // the 26th line: everything moves up one row
  EXPECT_EQ(ScreenCursorRow(), 24);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  EXPECT_EQ(RowText(0), "line 1");
  EXPECT_EQ(RowText(23), "line 24");
  EXPECT_EQ(Attribute(23, 0), 0x1F);
  EXPECT_EQ(Attribute(23, 79), 0x1F);
  for (int c = 0; c < kScreenColumns; ++c) ASSERT_EQ(ScreenCell(24, c), 0x0720) << c;

  // Writing into the last cell of the last row scrolls as well.
  ScreenSetCursor(24, 79);
  Write("z");
  EXPECT_EQ(ScreenCursorRow(), 24);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  EXPECT_EQ(Character(23, 79), 'z');
  EXPECT_EQ(RowText(22), "line 24");
  EXPECT_EQ(RowText(24), "");
}

TEST(ConsoleTest, SetCursorClampsToTheScreen) {
  CapturedStdout out;
  ScreenSetCursor(30, 100);
  EXPECT_EQ(ScreenCursorRow(), 24);
  EXPECT_EQ(ScreenCursorColumn(), 79);
  ScreenSetCursor(-1, -5);
  EXPECT_EQ(ScreenCursorRow(), 0);
  EXPECT_EQ(ScreenCursorColumn(), 0);
}

TEST(ConsoleTest, WriteRowAndAttributes) {
  CapturedStdout out;
  uint8_t cells[4] = {'A', 0x12, 'B', 0x34};
  ScreenWriteRow(5, cells, 2);
  EXPECT_EQ(ScreenCell(5, 0), 0x1241);
  EXPECT_EQ(ScreenCell(5, 1), 0x3442);
  EXPECT_EQ(ScreenCell(5, 2), 0x0720);
  uint8_t attributes[4] = {'x', 0x56, 'y', 0x78};
  ScreenWriteRowAttributes(5, attributes, 2);
  EXPECT_EQ(ScreenCell(5, 0), 0x5641);  // the characters stay
  EXPECT_EQ(ScreenCell(5, 1), 0x7842);
  ScreenWriteRow(25, cells, 2);  // off the screen: nothing
  ScreenWriteRow(-1, cells, 2);
  EXPECT_EQ(ScreenCursorRow(), 0);
  ScreenSetTextMode();
  EXPECT_EQ(ScreenCell(5, 0), 0x0720);
}

TEST(ConsoleTest, QuietChangesNothing) {
  CapturedStdout out;
  Write("before");
  ConsoleSetQuiet(true);
  EXPECT_TRUE(ConsoleQuiet());
  Write("quiet\n\x08\r\xCD text");
  EXPECT_EQ(RowText(0), "before");
  EXPECT_EQ(RowText(1), "");
  EXPECT_EQ(ScreenCursorRow(), 0);
  EXPECT_EQ(ScreenCursorColumn(), 6);
  ConsoleSetQuiet(false);
  EXPECT_FALSE(ConsoleQuiet());
  Write("!");
  EXPECT_EQ(out.Text(), "before!");
}

// What the stream carries for a shown name's control byte: its code page
// 437 glyph as UTF-8 on POSIX hosts; "?" on Windows, whose console would
// obey the raw byte.
std::string NameByte(uint8_t b) {
#ifdef _WIN32
  return b < 0x20 || b == 0x7F ? "?" : std::string(1, (char)b);
#else
  static const char* const kLow[32] = {" ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
                                       "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
  if (b < 0x20) return kLow[b];
  if (b == 0x7F) return "⌂";
  return std::string(1, (char)b);
#endif
}

// A name is the host's text: well-formed UTF-8 goes into the stream as it
// is, and each byte of no well-formed sequence as a control byte goes (its
// glyph on POSIX hosts, "?" on Windows), so a player can copy the path the
// closing line names. The screen holds the bytes, one to a cell.
TEST(ConsoleTest, NamesAreShownAsTheHostsText) {
  const struct {
    std::string name;
    std::string posix;
    std::string windows;
  } kCases[] = {
      {"Spiele \xC3\x9Cmbrafall", "Spiele Ümbrafall", "Spiele \xC3\x9Cmbrafall"},
      {"caf\xC3\xA9.txt \xF0\x9F\x98\x80", "café.txt 😀", "caf\xC3\xA9.txt \xF0\x9F\x98\x80"},
      {"caf\xE9.txt", "cafΘ.txt", "caf?.txt"},                     // Latin-1
      {"\xC0\xAF|\xED\xA0\x80|\xE2\x82", "└»|φáÇ|Γé", "??|???|??"},  // overlong, surrogate, cut short
      {"\xC3\x9C\x1b[2J", "Ü←[2J", "\xC3\x9C?[2J"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    CapturedStdout out;
    ConsoleWriteName(c.name.data(), c.name.size());
#ifdef _WIN32
    EXPECT_EQ(out.Text(), c.windows);
#else
    EXPECT_EQ(out.Text(), c.posix);
#endif
    EXPECT_EQ(RowText(0), c.name);
  }
}

// A name is shown, never obeyed: each byte is a character in its own cell
// and no byte moves the cursor, while the program's own text around it
// keeps its line ends and backspaces.
TEST(ConsoleTest, NamesAreShownNotObeyed) {
  const std::string names[] = {
      "\x1b[2J\x1b[Hwiped", "bell\x07", "two\nlines", "back\b\b\bX", "carriage\rreturn", "del\x7f",
      "\x1b]0;owned\x07title", "\x01\x02\x1f",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    CapturedStdout out;
    Write("- ");
    ConsoleWriteName(name.data(), name.size());
    Write(" -\b\n");
    std::string shown;
    for (char c : name) shown += NameByte((uint8_t)c);
    EXPECT_EQ(out.Text(), ExpectedStream("- ") + shown + ExpectedStream(" -\b\n"));
    // Row 0: "- ", the name's bytes one to a cell, " -"; the program's own
    // backspace and line end moved the cursor.
    EXPECT_EQ(RowText(0), "- " + name + " -");
    EXPECT_EQ(ScreenCursorRow(), 1);
    EXPECT_EQ(ScreenCursorColumn(), 0);
  }
}

// Standard output that is no terminal (on Windows: no console).
TEST(ConsoleTest, BlockBufferedWhenNotATerminal) {
  CapturedStdout out;
  Write("abc");
  EXPECT_EQ(out.Unflushed(), "");
  ConsoleFlush();
  EXPECT_EQ(out.Unflushed(), "abc");
  std::string big;
  for (int i = 0; i < 20000; ++i) big += (char)('a' + i % 26);
  EXPECT_TRUE(ConsoleWrite(big.data(), big.size()));
  EXPECT_GE(out.Unflushed().size(), 4096u);  // a full buffer goes out by itself
  EXPECT_EQ(out.Text(), "abc" + big);
}

// Buffered, yet every line goes out as it ends: a run killed at any point
// leaves every line it printed.
TEST(ConsoleTest, EveryLineGoesOutAsItEndsWhenNotATerminal) {
  CapturedStdout out;
  Write("   - Verifying orvex.exe ");
  EXPECT_EQ(out.Unflushed(), "");
  Write("-\b\\\b-> OK!\n");
  EXPECT_EQ(out.Unflushed(), ExpectedStream("   - Verifying orvex.exe -\b\\\b-> OK!\n"));
  Write("\n*** Checking Disk Space. ***\n   - C: ");
  std::string lines = ExpectedStream("   - Verifying orvex.exe -\b\\\b-> OK!\n\n*** Checking Disk Space. ***\n");
  EXPECT_EQ(out.Unflushed().substr(0, lines.size()), lines) << "line ends inside one write";
  EXPECT_EQ(out.Text(), lines + "   - C: ");
}

TEST(ConsoleTest, ScreenOperationsEmitNothingWhenNotATerminal) {
  CapturedStdout out;
  uint8_t cells[4] = {'A', 0x12, 'B', 0x34};
  ScreenSetTextMode();
  ScreenWriteRow(0, cells, 2);
  ScreenWriteRowAttributes(0, cells, 2);
  ScreenSetCursor(3, 4);
  Write("x");
  EXPECT_EQ(ScreenCell(0, 0), 0x1241);
  EXPECT_EQ(ScreenCell(3, 4), 0x0700 | 'x');
  EXPECT_EQ(out.Text(), "x");
}

// From a pipe every byte is a key: a printable one echoed at the cursor, any
// other not; then -1 at the end of input, and again after it.
TEST(ConsoleTest, KeystrokeFromAPipe) {
#ifdef _WIN32
  // 0xE0 0x48, the up arrow from a console, is two keys here: from a pipe a
  // byte is a byte, never half a key.
  const std::vector<int> keys = {'y', 0x1B, '\r', 0xE0, 0x48, 0x03, ' ', '~'};
  const std::string echoed = "prompt? yH ~";
#else
  const std::vector<int> keys = {'y', 0x1B, '\r', 0xE4, ' ', '~', 0x7F};  // 0xE4 comes back positive
  const std::string echoed = "prompt? y ~";
#endif
  std::string input;
  for (int key : keys) input += (char)key;
  CapturedStdout out;
  PipedStdin in(input);
  Write("prompt? ");
  EXPECT_EQ(ReadKeystroke(), 'y');
  EXPECT_EQ(out.Unflushed(), "prompt? ");  // flushed before the key was read
  EXPECT_EQ(RowText(0), "prompt? y");       // the key echoed at the cursor
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(ReadKeystroke(), keys[i]) << "key " << i;
  EXPECT_EQ(ReadKeystroke(), -1);  // end of input
  EXPECT_EQ(ReadKeystroke(), -1);
  EXPECT_EQ(RowText(0), echoed);  // control keys echoed nothing
  EXPECT_EQ(out.Text(), echoed);
}

// A run's last words: only the program alone in its console (double-clicked,
// so the console closes with it) asks for a key before it ends; sharing the
// console with a shell, or with none at all, it ends as it is.
TEST(ConsoleTest, WindowPromptOnlyWhenAloneInTheConsole) {
  const struct {
    unsigned processes;
    bool waits;
  } kCases[] = {{0, false}, {1, true}, {2, false}, {3, false}};
  const ReportSink* previous = CurrentReportSink();
  SetReportSink(RunReportSink());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.processes);
    EXPECT_EQ(WaitsBeforeClosing(c.processes), c.waits);
    CapturedStdout out;
    PipedStdin in("kq");
    CloseWindowPrompt(c.processes);
    // The prompt took one key and no more; without it no key was taken.
    EXPECT_EQ(ReadKeystroke(), c.waits ? 'q' : 'k');
    EXPECT_EQ(out.Text(), c.waits ? ExpectedStream("\nPress any key to close this window.\nk\nq") : ExpectedStream("k"));
  }
  SetReportSink(previous);
}

TEST(ConsoleTest, KeystrokeFromAClosedInput) {
  CapturedStdout out;
  int saved = dup(STDIN_FILENO);
  close(STDIN_FILENO);
  EXPECT_EQ(ReadKeystroke(), -1);
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(out.Text(), "");
}

#ifndef _WIN32

// --- On POSIX hosts: the stream as UTF-8, the failed writes. ---

std::string Utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += (char)cp;
  } else if (cp < 0x800) {
    s += (char)(0xC0 | cp >> 6);
    s += (char)(0x80 | (cp & 0x3F));
  } else {
    s += (char)(0xE0 | cp >> 12);
    s += (char)(0x80 | (cp >> 6 & 0x3F));
    s += (char)(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(ConsoleTest, StreamIsCodePage437AsUtf8) {
  CapturedStdout out;
  std::string all;
  for (int b = 0; b < 256; ++b) all += (char)b;
  Write(all);
  std::string stream = out.Text();
  // 0x00-0x7F pass as they are.
  EXPECT_EQ(stream.substr(0, 128), all.substr(0, 128));
  std::string high = stream.substr(128);
  EXPECT_EQ(high.substr(0, 2), Utf8(0x00C7));  // 0x80
  EXPECT_NE(high.find(Utf8(0x2550)), std::string::npos);
  EXPECT_EQ(high.substr(high.size() - 2), Utf8(0x00A0));  // 0xFF

  out.Clear();
  Write("\xCD\xDB\xDF\xDC\xB0\xE1\xF9\xFA");
  EXPECT_EQ(out.Text(), "═█▀▄░ß∙·");
}

// The whole table against the C library's converter, where it has one.
TEST(ConsoleTest, StreamMatchesIconvForEveryHighByte) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == (iconv_t)-1) GTEST_SKIP() << "iconv has no CP437 converter here";
  CapturedStdout out;
  for (int b = 0x80; b < 0x100; ++b) {
    char in[1] = {(char)b};
    char converted[8];
    char* inp = in;
    size_t inLeft = 1;
    char* outp = converted;
    size_t outLeft = sizeof converted;
    ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), (size_t)-1) << b;
    out.Clear();
    ConsoleWrite(in, 1);
    EXPECT_EQ(out.Text(), std::string(converted, outp)) << "byte " << b;
  }
  iconv_close(cd);
}

TEST(ConsoleTest, WriteFailuresAreIgnored) {
  // A full device: every write fails with ENOSPC.
  {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    RedirectedStdout out(full);
    Write(std::string(10000, 'x'));
    Write("\nend");
    ConsoleFlush();
    EXPECT_EQ(RowText(0).size(), 80u);
    EXPECT_EQ(ScreenCursorColumn(), 3);
  }
  // A closed pipe: EPIPE, with SIGPIPE ignored as the program does.
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    {
      RedirectedStdout out(fds[1]);
      Write(std::string(10000, 'y'));
      ConsoleFlush();
      EXPECT_EQ(Character(0, 0), 'y');
    }
    sigaction(SIGPIPE, &previous, nullptr);
  }
  // A closed descriptor: EBADF.
  {
    RedirectedStdout out(-1);
    Write("gone");
    ConsoleFlush();
    EXPECT_EQ(RowText(0), "gone");
  }
}

// --- On a pseudo-terminal. ---

class PseudoTerminal {
 public:
  PseudoTerminal() {
    winsize size = {};
    size.ws_row = 25;
    size.ws_col = 80;
    ok_ = openpty(&master_, &slave_, nullptr, nullptr, &size) == 0;
    if (ok_) fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() {
    if (ok_) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return ok_; }
  int slave() const { return slave_; }
  int master() const { return master_; }
  // Everything the terminal received so far (waits a little for stragglers).
  std::string Drain() {
    std::string got;
    for (;;) {
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    }
    return got;
  }
  void Type(const std::string& keys) {
    if (write(master_, keys.data(), keys.size()) != (ssize_t)keys.size()) abort();
  }
  // The terminal's far end closed, as when a terminal window goes away: a
  // read of the near end that waits for a key returns at once.
  void HangUp() {
    close(master_);
    master_ = -1;
  }
  bool InRawMode() const {
    termios t;
    return tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON);
  }

 private:
  bool ok_ = false;
  int master_ = -1, slave_ = -1;
};

TEST(ConsoleTest, TerminalIsUnbufferedAndMirrored) {
  PseudoTerminal pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  RedirectedStdout out(dup(pty.slave()));
  pty.Drain();
  Write("\xCD" "a");
  EXPECT_EQ(pty.Drain(), "═a");  // no flush needed
  Write("\n");
  EXPECT_EQ(pty.Drain(), "\r\n");  // the terminal's own output processing
  ScreenSetTextMode();
  EXPECT_EQ(pty.Drain(), "\x1b[0m\x1b[H\x1b[2J");
  ScreenSetCursor(2, 5);
  EXPECT_EQ(pty.Drain(), "\x1b[3;6H");

  uint8_t cells[kScreenColumns * 2];
  for (int c = 0; c < kScreenColumns; ++c) cells[2 * c] = 0xDB, cells[2 * c + 1] = 0x78;
  cells[2] = 'R', cells[3] = 0x74;
  cells[4] = 0x00, cells[5] = 0x1F;
  ScreenWriteRow(1, cells, kScreenColumns);
  std::string expected = "\x1b[2;1H\x1b[90;47m█\x1b[31;47mR\x1b[97;44m \x1b[90;47m";
  for (int c = 3; c < kScreenColumns; ++c) expected += "█";
  expected += "\x1b[0m\x1b[3;6H";
  EXPECT_EQ(pty.Drain(), expected);

  uint8_t attributes[4] = {'?', 0x0E, '?', 0xF0};
  ScreenWriteRowAttributes(1, attributes, 2);
  expected = "\x1b[2;1H\x1b[93;40m█\x1b[30;47mR\x1b[97;44m \x1b[90;47m";  // no blink: 0xF0 is black on grey
  for (int c = 3; c < kScreenColumns; ++c) expected += "█";
  expected += "\x1b[0m\x1b[3;6H";
  EXPECT_EQ(pty.Drain(), expected);
  EXPECT_EQ(ScreenCell(1, 1), 0xF052);
}

TEST(ConsoleTest, TerminalKeystrokeIsRawAndRestored) {
  PseudoTerminal pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  RedirectedStdout out(dup(pty.slave()));
  // Standard input on the terminal, and back as it was however the test ends.
  struct RestoreInput {
    int saved;
    ~RestoreInput() {
      dup2(saved, STDIN_FILENO);
      close(saved);
    }
  } restore = {dup(STDIN_FILENO)};
  dup2(pty.slave(), STDIN_FILENO);
  termios before;
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);

  // The key read while `keys` are typed once it is read in raw mode. A read
  // still waiting at the deadline (the key swallowed: a raw mode that kept
  // the signal keys, or canonical input) is ended by hanging the terminal
  // up, and the test fails instead of waiting for ever.
  auto readTyped = [&](const std::string& keys, int* key) {
    std::mutex lock;
    std::condition_variable answered;
    bool returned = false, hungUp = false;
    std::thread typist([&] {
      for (int i = 0; i < 500 && !pty.InRawMode(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pty.Type(keys);
      std::unique_lock<std::mutex> held(lock);
      if (!answered.wait_for(held, std::chrono::seconds(10), [&] { return returned; })) {
        pty.HangUp();
        hungUp = true;
      }
    });
    *key = ReadKeystroke();
    {
      std::lock_guard<std::mutex> held(lock);
      returned = true;
    }
    answered.notify_all();
    typist.join();
    return hungUp ? ::testing::AssertionFailure() << "no key read 10 s after " << ::testing::PrintToString(keys)
                                                  << " was typed"
                  : ::testing::AssertionSuccess();
  };

  pty.Drain();
  int key = -1;
  ASSERT_TRUE(readTyped("y", &key));
  EXPECT_EQ(key, 'y');
  EXPECT_EQ(pty.Drain(), "y");  // our echo only: the terminal's own echo was off

  ASSERT_TRUE(readTyped("\x1b[A", &key));  // a function key: its first byte, the rest dropped
  EXPECT_EQ(key, 0x1B);

  ASSERT_TRUE(readTyped("\x03", &key));  // Ctrl-C is a key, not a signal
  EXPECT_EQ(key, 0x03);

  ASSERT_TRUE(readTyped("n", &key));
  EXPECT_EQ(key, 'n');
  EXPECT_EQ(pty.Drain(), "n");
  EXPECT_EQ(RowText(0), "yn");

  termios after;
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);

  // The handlers were temporary.
  struct sigaction action;
  sigaction(SIGTERM, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

#else  // _WIN32

// --- On Windows: the stream in text mode, the failed writes. ---

TEST(ConsoleTest, StreamIsTextModeCodePage437) {
  CapturedStdout out;
  std::string all, expected;
  for (int b = 0; b < 256; ++b) {
    all += (char)b;
    if (b == '\n') expected += '\r';
    expected += (char)b;
  }
  Write(all);
  EXPECT_EQ(out.Text(), expected);
}

TEST(ConsoleTest, LineEndsBecomeCrLfInTheStreamOnly) {
  struct Case {
    std::string written;
    std::string stream;
    int row, column;
  } cases[] = {
      {"ab\ncd", "ab\r\ncd", 1, 2},
      {"\n\n", "\r\n\r\n", 2, 0},
      {"x\ry", "x\ry", 0, 1},            // a lone CR passes as it is
      {"ab\r\ncd", "ab\r\r\ncd", 1, 2},  // as the C runtime's text mode writes it
      {"\xCD\x08-", "\xCD\x08-", 0, 1},
  };
  for (const Case& c : cases) {
    CapturedStdout out;
    Write(c.written);
    EXPECT_EQ(out.Text(), c.stream) << c.written;
    EXPECT_EQ(ScreenCursorRow(), c.row) << c.written;
    EXPECT_EQ(ScreenCursorColumn(), c.column) << c.written;
  }
}

TEST(ConsoleTest, WriteFailuresAreIgnored) {
  {
    int fds[2];
    ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
    _close(fds[0]);  // no reader: every write fails
    RedirectedStdout out(fds[1]);
    EXPECT_TRUE(ConsoleWrite("y", 1)) << "buffered: nothing written yet";
    std::string more(10000, 'y');
    EXPECT_FALSE(ConsoleWrite(more.data(), more.size())) << "the full buffer went out and failed";
    ConsoleFlush();
    EXPECT_EQ(ScreenCell(0, 0), 0x0700 | 'y');
  }
  {
    RedirectedStdout out(-1);
    Write("gone");
    ConsoleFlush();
    EXPECT_EQ(RowText(0), "gone");
  }
}

#endif  // _WIN32

}  // namespace
