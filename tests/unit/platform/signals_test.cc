// What the run does to signals, in process: SIGPIPE and SIGXFSZ ignored for
// the whole run; during the update pass every signal that would end or stop
// the process ignored (the faults of the program's own code left alone),
// and afterwards each signal acting exactly as it did before, whether it had
// its default action, a handler or was ignored.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <string.h>

#include <vector>

#include "platform/system.h"

namespace {

struct Disposition {
  void (*handler)(int);
  bool siginfo;
};

Disposition Current(int sig) {
  struct sigaction action;
  sigaction(sig, nullptr, &action);
  return {action.sa_handler, (action.sa_flags & SA_SIGINFO) != 0};
}

void Set(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void SomeHandler(int) {}

// Puts every signal of a test back as the test process had it.
class SavedSignals {
 public:
  explicit SavedSignals(const std::vector<int>& signals) : signals_(signals), saved_(signals.size()) {
    for (size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], nullptr, &saved_[i]);
  }
  ~SavedSignals() {
    for (size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &saved_[i], nullptr);
  }

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> saved_;
};

const std::vector<int> kHeld = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU,
                                SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
                                SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
const std::vector<int> kOwnFaults = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// Default actions that neither end nor stop the process.
const std::vector<int> kHarmless = {SIGCHLD, SIGWINCH, SIGURG, SIGCONT};

TEST(Signals, PipeAndFileSizeSignalsAreIgnoredForTheRun) {
  SavedSignals saved({SIGPIPE, SIGXFSZ});
  Set(SIGPIPE, SIG_DFL);
  Set(SIGXFSZ, SIG_DFL);
  InitSignals();
  EXPECT_EQ(Current(SIGPIPE).handler, SIG_IGN);
  EXPECT_EQ(Current(SIGXFSZ).handler, SIG_IGN);
}

TEST(Signals, HeldDuringTheUpdatePassAndGivenBackAfterIt) {
  std::vector<int> all = kHeld;
  all.insert(all.end(), kOwnFaults.begin(), kOwnFaults.end());
  all.insert(all.end(), kHarmless.begin(), kHarmless.end());
  SavedSignals saved(all);
  // Before the pass: a mix of defaults, handlers and signals ignored from
  // the start (as under nohup).
  std::vector<void (*)(int)> before;
  for (size_t i = 0; i < all.size(); ++i) {
    void (*handler)(int) = i % 3 == 0 ? SIG_DFL : i % 3 == 1 ? SomeHandler : SIG_IGN;
    Set(all[i], handler);
    before.push_back(handler);
  }
  HoldSignals(true);
  for (size_t i = 0; i < all.size(); ++i) {
    int sig = all[i];
    bool held = i < kHeld.size();
    SCOPED_TRACE(std::string("during the pass: ") + strsignal(sig));
    EXPECT_EQ(Current(sig).handler, held ? SIG_IGN : before[i]);
  }
  HoldSignals(false);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(std::string("after the pass: ") + strsignal(all[i]));
    EXPECT_EQ(Current(all[i]).handler, before[i]);
    EXPECT_FALSE(Current(all[i]).siginfo);
  }
}

}  // namespace

#else  // _WIN32

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/system.h"

// The console's events during the update pass: the break keys swallowed at
// once; a closed window, a log-off or a shutdown (after which the system
// ends the process as the handler returns) held until the pass ends, so no
// file is left half-written; outside the pass nothing waits.
TEST(Signals, ConsoleEventsHeldUntilTheUpdatePassEnds) {
  using namespace std::chrono;
  HoldSignals(true);
  EXPECT_TRUE(HoldConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(HoldConsoleEvent(CTRL_BREAK_EVENT));
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    HoldSignals(true);
    std::atomic<bool> returned{false};
    std::thread handler([&] {
      EXPECT_TRUE(HoldConsoleEvent(event));
      returned = true;
    });
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(returned) << "the event was let through during the pass";
    HoldSignals(false);
    auto deadline = steady_clock::now() + seconds(10);
    while (!returned && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(returned) << "the event was still held after the pass";
    handler.join();
  }
  auto start = steady_clock::now();
  EXPECT_TRUE(HoldConsoleEvent(CTRL_CLOSE_EVENT));  // no pass: at once
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

#endif  // _WIN32
