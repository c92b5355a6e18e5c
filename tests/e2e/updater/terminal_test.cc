// The updater on a real terminal: tmux runs the built program in an 80x25
// pane, and the tests read the pane back with its colours. They check the
// banner's frame and colours, the prompt and where the cursor waits, that
// the key is read in raw mode, that Ctrl-C and "n" decline with status 1,
// and that the terminal is back in its normal mode afterwards, also when a
// signal ends the program during the prompt.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

const char kTmux[] = "/usr/bin/tmux";
const char kPrompt[] = "Do you wish to continue? [y/N] ";

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One pane cell as tmux reports it: its character and SGR colour codes
// (30-37/90-97 and 40-47/100-107; 39 and 49 for the terminal's own colours).
struct PaneCell {
  std::string glyph;
  int foreground = 39;
  int background = 49;
};

// Parses `capture-pane -e -N` output. The colour state runs on across lines.
std::vector<std::vector<PaneCell>> ParseColouredPane(const std::string& text) {
  std::vector<std::vector<PaneCell>> rows(1);
  int foreground = 39, background = 49;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = (unsigned char)text[i];
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
      if (end < text.size() && text[end] == 'm') {
        std::vector<int> params;
        std::stringstream list(text.substr(i + 2, end - i - 2));
        std::string p;
        while (std::getline(list, p, ';')) params.push_back(p.empty() ? 0 : atoi(p.c_str()));
        if (params.empty()) params.push_back(0);
        for (size_t k = 0; k < params.size(); ++k) {
          int v = params[k];
          if (v == 0) {
            foreground = 39, background = 49;
          } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97) || v == 39) {
            foreground = v;
          } else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107) || v == 49) {
            background = v;
          } else if (v == 38 || v == 48) {
            k += k + 1 < params.size() && params[k + 1] == 5 ? 2 : 4;  // 256-colour or RGB: not ours
          }
        }
      }
      i = end + 1;
    } else {
      size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      PaneCell cell;
      cell.glyph = text.substr(i, length);
      cell.foreground = foreground;
      cell.background = background;
      rows.back().push_back(cell);
      i += length;
    }
  }
  return rows;
}

std::string Glyphs(const std::vector<PaneCell>& row, size_t from, size_t to) {
  std::string s;
  for (size_t c = from; c < to && c < row.size(); ++c) s += row[c].glyph;
  return s;
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// A detached tmux server of its own with one 80x25 pane running a script in
// a scratch folder; the server is killed with the object.
class TmuxPane {
 public:
  // `body` is shell code; $UPD holds the updater's path and $before the
  // terminal's settings (stty -g) from before it. After it the script prints
  // "status=" with the last status, whether the settings are as before, and
  // the terminal's line modes.
  explicit TmuxPane(const std::string& body) {
    static int sessions = 0;
    socket_ = "orvex-test-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
    std::string script =
        "UPD=" + ShellQuote(ORVEXUPD_PATH) + "\n" +
        "ulimit -c 0\n"
        "before=$(stty -g)\n" +
        body +
        "\n"
        "s=$?\n"
        "echo \"status=$s\"\n"
        "if [ \"$(stty -g)\" = \"$before\" ]; then echo 'stty: as before'; else echo 'stty: changed'; fi\n"
        "printf 'modes:'\n"
        "for f in $(stty -a | tr ';' ' '); do\n"
        "  case \"$f\" in icanon|-icanon|echo|-echo|isig|-isig) printf ' %s' \"$f\";; esac\n"
        "done\n"
        "echo\n"
        "echo 'end of script'\n"
        "exec sleep 60\n";
    testsupport::WriteFile(dir_ / "run.sh", script);
    unsetenv("TMUX");  // a test run from inside tmux may start servers of its own
    auto r = Tmux({"-f", "/dev/null", "new-session", "-d", "-s", "orvex", "-x", "80", "-y", "25", "-c", dir_.path(),
                   "sh " + ShellQuote(dir_ / "run.sh")});
    started_ = r.status == 0;
    startError_ = r.err;
  }
  ~TmuxPane() {
    if (started_) Tmux({"kill-server"});
  }

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  const testsupport::TempDir& dir() const { return dir_; }

  testsupport::ProcessResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {kTmux, "-L", socket_});
    return testsupport::RunProgram(args, "", dir_.path());
  }
  std::string Screen() const { return Tmux({"capture-pane", "-p", "-t", "orvex"}).out; }
  std::string ColouredScreen() const { return Tmux({"capture-pane", "-p", "-e", "-N", "-t", "orvex"}).out; }
  std::string Display(const std::string& format) const {
    std::string out = Tmux({"display-message", "-p", "-t", "orvex", format}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void SendKeys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "orvex"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  // Waits up to `seconds` for `text` on the screen.
  bool WaitFor(const std::string& text, double seconds = 15) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The pane's terminal modes as the updater left them, read from outside.
  bool PaneModes(termios* modes) const {
    std::string tty = Display("#{pane_tty}");
    int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = tcgetattr(fd, modes) == 0;
    close(fd);
    return ok;
  }
  // Waits until the updater has the pane's terminal in raw input mode.
  bool WaitForRawMode(termios* modes) const {
    for (int i = 0; i < 300; ++i) {
      if (PaneModes(modes) && !(modes->c_lflag & ICANON)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::stringstream s(Screen());
    std::string line;
    while (std::getline(s, line)) lines.push_back(line);
    return lines;
  }

 private:
  testsupport::TempDir dir_;
  std::string socket_;
  bool started_ = false;
  std::string startError_;
};

#define START_PANE_OR_SKIP(pane)                                                             \
  if (access(kTmux, X_OK) != 0) GTEST_SKIP() << kTmux << " is not installed: no terminal test"; \
  if (!(pane).started()) GTEST_SKIP() << "tmux could not start a session: " << (pane).startError()

// The updater's prompt on screen and the key read in raw mode.
void ExpectWaitingInRawMode(const TmuxPane& pane) {
  ASSERT_TRUE(pane.WaitFor("Do you wish to continue? [y/N]")) << pane.Screen();
  termios modes;
  ASSERT_TRUE(pane.WaitForRawMode(&modes)) << "the terminal never left canonical input";
  EXPECT_FALSE(modes.c_lflag & ECHO);
  EXPECT_FALSE(modes.c_lflag & ISIG);
  EXPECT_TRUE(modes.c_oflag & OPOST);
  EXPECT_EQ(pane.Display("#{cursor_x},#{cursor_y}"), std::to_string(sizeof kPrompt - 1) + ",9");
}

// The script's closing lines: the status, and the line modes back to normal.
void ExpectEnded(const TmuxPane& pane, const std::string& status) {
  // The whole modes line is on the screen once the line behind it is.
  ASSERT_TRUE(pane.WaitFor("end of script")) << pane.Screen();
  std::string screen = pane.Screen();
  // On a line of its own, or behind the prompt when the updater died there
  // (the shell reports some signals and not others).
  bool statusShown = screen.find("\nstatus=" + status + "\n") != std::string::npos ||
                     screen.find(std::string(kPrompt) + "status=" + status + "\n") != std::string::npos;
  EXPECT_TRUE(statusShown) << "status " << status << ":\n" << screen;
  EXPECT_NE(screen.find("\nstty: as before\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nmodes: isig icanon echo\n"), std::string::npos) << screen;
}

TEST(TerminalTest, BannerAndPromptThenCtrlCDeclines) {
  TmuxPane pane("\"$UPD\"");
  START_PANE_OR_SKIP(pane);
  ExpectWaitingInRawMode(pane);

  auto rows = ParseColouredPane(pane.ColouredScreen());
  ASSERT_GE(rows.size(), 10u);
  for (int r = 0; r <= 6; ++r) ASSERT_EQ(rows[r].size(), 80u) << "row " << r;

  // The frame, dark grey on light grey.
  EXPECT_EQ(Glyphs(rows[0], 0, 80), "█" + Repeat("▀", 78) + "█");
  EXPECT_EQ(Glyphs(rows[5], 0, 80), "█" + Repeat("▄", 78) + "█");
  for (int r = 1; r <= 4; ++r) {
    EXPECT_EQ(rows[r][0].glyph, "█") << r;
    EXPECT_EQ(rows[r][79].glyph, "█") << r;
  }
  EXPECT_EQ(Glyphs(rows[1], 1, 79), "    " + Repeat("═", 70) + "    ");
  EXPECT_EQ(Glyphs(rows[3], 1, 79), "    " + Repeat("═", 70) + "    ");
  std::string title = "     Orvex: Umbrafall v1.00.S to v1.10.S  (Shareware) Patch";
  std::string notice = "     Copyright (C) Tarqs. All rights reserved.";
  EXPECT_EQ(Glyphs(rows[2], 1, 79), "    " + title + std::string(74 - title.size(), ' '));
  EXPECT_EQ(Glyphs(rows[4], 1, 79), "    " + notice + std::string(74 - notice.size(), ' '));
  for (int r = 0; r <= 5; ++r) {
    for (int c = 0; c < 80; ++c) {
      bool titleInterior = r == 2 && c >= 1 && c <= 78;
      // The title row in red on light grey, blanks included; the rest dark grey.
      ASSERT_EQ(rows[r][c].foreground, titleInterior ? 31 : 90) << r << "," << c;
      ASSERT_EQ(rows[r][c].background, 47) << r << "," << c;
    }
  }
  // Row 6 blank, light grey on black.
  for (int c = 0; c < 80; ++c) {
    ASSERT_EQ(rows[6][c].glyph, " ") << c;
    ASSERT_EQ(rows[6][c].background, 40) << c;
  }
  // The prompt in the terminal's own colours.
  EXPECT_EQ(Glyphs(rows[7], 0, 58), "This patch updates Orvex version 1.00.S to version 1.10.S.");
  EXPECT_EQ(Glyphs(rows[8], 0, 50), "You must run this program in your Orvex directory.");
  EXPECT_EQ(Glyphs(rows[9], 0, sizeof kPrompt - 1), kPrompt);
  for (int r = 7; r <= 9; ++r) {
    EXPECT_EQ(rows[r][0].foreground, 39) << r;
    EXPECT_EQ(rows[r][0].background, 49) << r;
  }

  pane.SendKeys({"C-c"});
  ExpectEnded(pane, "1");
  auto lines = pane.Lines();
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[9], "Do you wish to continue? [y/N]");  // Ctrl-C echoes nothing
  EXPECT_EQ(lines[10], "status=1");                      // the newline, then the exit
}

TEST(TerminalTest, KeyNDeclines) {
  TmuxPane pane("\"$UPD\"");
  START_PANE_OR_SKIP(pane);
  ExpectWaitingInRawMode(pane);
  pane.SendKeys({"n"});
  ExpectEnded(pane, "1");
  auto lines = pane.Lines();
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[9], std::string(kPrompt) + "n");  // echoed once, by the updater
  EXPECT_EQ(lines[10], "status=1");
}

TEST(TerminalTest, FunctionKeyDeclinesAndLeavesNothingBehind) {
  // After the updater, the script reads whatever input is left for a
  // moment: the rest of the key's sequence must not be there.
  TmuxPane pane(
      "\"$UPD\"\n"
      "s=$?\n"
      "stty -icanon min 0 time 5\n"
      "left=$(dd bs=64 count=1 2>/dev/null | od -An -c | tr -d ' \\n')\n"
      "stty \"$before\"\n"  // undoes the body's own change (the other tests check the updater's)
      "echo \"left=[$left]\"\n"
      "(exit $s)");
  START_PANE_OR_SKIP(pane);
  ExpectWaitingInRawMode(pane);
  pane.SendKeys({"F5"});
  ExpectEnded(pane, "1");
  std::string screen = pane.Screen();
  EXPECT_NE(screen.find("\nleft=[]\n"), std::string::npos) << screen;
}

// The updater replaces a shell that wrote its process id first.
const char kUpdaterWithPid[] = "sh -c 'echo $$ > updater.pid; exec \"$0\"' \"$UPD\"";

int UpdaterPid(const TmuxPane& pane) { return atoi(testsupport::ReadFile(pane.dir() / "updater.pid").c_str()); }

// Each pane's updater, once it waits for the key in raw mode, is sent the
// signal of the same place in `signals`.
void SignalEachAtThePrompt(const std::vector<std::unique_ptr<TmuxPane>>& panes, const int* signals) {
  for (size_t i = 0; i < panes.size(); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    ExpectWaitingInRawMode(*panes[i]);
    int pid = UpdaterPid(*panes[i]);
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, signals[i]), 0);
  }
}

TEST(TerminalTest, SignalsThatEndTheProcessAtThePromptRestoreTheTerminalFirst) {
  if (access(kTmux, X_OK) != 0) GTEST_SKIP() << kTmux << " is not installed: no terminal test";
  // Requests, timers, limits and a hang-up from outside, and faults of the
  // program's own kind sent to it: each gives the terminal back, then ends
  // the process as the signal would.
  const int signals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                         SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGRTMIN, SIGRTMAX, SIGSEGV, SIGABRT};
  std::vector<std::unique_ptr<TmuxPane>> panes;
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
    panes.push_back(std::make_unique<TmuxPane>(kUpdaterWithPid));
  if (!panes[0]->started()) GTEST_SKIP() << "tmux could not start a session: " << panes[0]->startError();
  ASSERT_NO_FATAL_FAILURE(SignalEachAtThePrompt(panes, signals));
  for (size_t i = 0; i < panes.size(); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    ExpectEnded(*panes[i], std::to_string(128 + signals[i]));  // died of the signal itself
  }
}

// A signal the updater was started with ignored (`nohup` does it for
// SIGHUP, a shell for a background job's SIGINT and SIGQUIT) stays ignored
// at the prompt: sent there, it leaves the updater waiting for its key, in
// raw mode, and the key still answers.
TEST(TerminalTest, SignalsIgnoredFromTheStartStayIgnoredAtThePrompt) {
  if (access(kTmux, X_OK) != 0) GTEST_SKIP() << kTmux << " is not installed: no terminal test";
  const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1};
  std::vector<std::unique_ptr<TmuxPane>> panes;
  for (int sig : signals) {
    // What the shell ignores, the updater it starts inherits ignored.
    std::string trap = std::string("trap '' ") + std::to_string(sig) + "\n";
    panes.push_back(std::make_unique<TmuxPane>(trap + kUpdaterWithPid));
  }
  if (!panes[0]->started()) GTEST_SKIP() << "tmux could not start a session: " << panes[0]->startError();
  ASSERT_NO_FATAL_FAILURE(SignalEachAtThePrompt(panes, signals));
  // Time for a signal that was not ignored to end the updater and give the
  // terminal back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (size_t i = 0; i < panes.size(); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    termios modes;
    ASSERT_TRUE(panes[i]->PaneModes(&modes));
    EXPECT_FALSE(modes.c_lflag & ICANON) << "still waiting for the key in raw mode:\n" << panes[i]->Screen();
    panes[i]->SendKeys({"n"});
    ExpectEnded(*panes[i], "1");
  }
}

TEST(TerminalTest, StopAtThePromptRestoresTheTerminalAndContinuingReadsTheKeyRawAgain) {
  // A shell with job control runs the updater as a job of its own, so a
  // stop stops it and the shell gets the terminal back; then `fg`.
  TmuxPane pane(std::string("set -m\n") + kUpdaterWithPid +
                "\n"
                "echo \"stopped=$?\"\n"
                "if [ \"$(stty -g)\" = \"$before\" ]; then echo 'while stopped: as before'; else echo 'while "
                "stopped: changed'; fi\n"
                "fg >/dev/null");
  START_PANE_OR_SKIP(pane);
  ExpectWaitingInRawMode(pane);
  int pid = UpdaterPid(pane);
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(pane.WaitFor("\nwhile stopped: ")) << pane.Screen();
  std::string screen = pane.Screen();
  EXPECT_NE(screen.find("\nstopped=" + std::to_string(128 + SIGTSTP) + "\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nwhile stopped: as before\n"), std::string::npos) << screen;
  // Continued in the foreground: the key is read in raw mode again, and
  // answers the question.
  termios modes;
  ASSERT_TRUE(pane.WaitForRawMode(&modes)) << "raw mode never came back:\n" << pane.Screen();
  EXPECT_FALSE(modes.c_lflag & ECHO);
  EXPECT_FALSE(modes.c_lflag & ISIG);
  pane.SendKeys({"n"});
  ExpectEnded(pane, "1");
  EXPECT_NE(pane.Screen().find("\nwhile stopped: as before\nn\nstatus=1\n"), std::string::npos)
      << "the key echoed once, by the updater:\n" << pane.Screen();
}

}  // namespace

#else  // _WIN32

#include <gtest/gtest.h>

TEST(TerminalTest, NeedsAPosixTerminal) {
  GTEST_SKIP() << "tmux and a POSIX terminal: the Windows console takes no escapes and has no termios";
}

#endif  // _WIN32
