// Standard output replaced for the life of an object, so that a test can
// read what the console wrote (and count spinner steps) without it reaching
// the test's own output, or can see what the console does when its writes
// fail or go to a terminal. The console is not quiet meanwhile and starts
// again from a blank screen, as after ConsoleInit; its former state comes
// back at the end. Keep the objects' lives short: the test framework's own
// reports go to standard output too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "driver/banner.h"
#include "driver/spinner.h"
#include "tests/support/run_fixture.h"

namespace testsupport {

// Standard output is the descriptor `fd` (which the object takes over and
// closes), or closed when fd is -1.
class RedirectedStdout {
 public:
  explicit RedirectedStdout(int fd);
  ~RedirectedStdout();
  RedirectedStdout(const RedirectedStdout&) = delete;
  RedirectedStdout& operator=(const RedirectedStdout&) = delete;

 private:
  int saved_ = -1;
  bool wasQuiet_ = false;
};

// Standard output is a fresh scratch file, removed at the end.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Everything written since the capture began (or since Clear).
  std::string Text() const;
  // What has reached the file so far, without flushing the console first.
  std::string Unflushed() const;
  // Text and Unflushed leave out everything written up to now.
  void Clear();

 private:
  int file_ = -1;
  std::string path_;
  size_t cleared_ = 0;  // bytes of the file that Clear left behind
  std::optional<RedirectedStdout> redirect_;
};

// The spinner steps that fn takes, its output kept out of the test's. fn
// runs under the failure trap (run_fixture.h); a report it makes fails the
// test with its text once standard output is the test's again.
template <typename Fn>
unsigned SpinsOf(Fn fn) {
  ::testing::AssertionResult completed = ::testing::AssertionSuccess();
  uint16_t steps;
  {
    CapturedStdout out;
    uint16_t before = g_spinnerCounter;
    completed = Completes(fn);
    steps = (uint16_t)(g_spinnerCounter - before);
  }
  EXPECT_TRUE(completed);
  return steps;
}

// What fn writes to standard output, kept out of the test's; fn runs under
// the trap as for SpinsOf.
template <typename Fn>
std::string OutputOf(Fn fn) {
  ::testing::AssertionResult completed = ::testing::AssertionSuccess();
  std::string text;
  {
    CapturedStdout out;
    completed = Completes(fn);
    text = out.Text();
  }
  EXPECT_TRUE(completed);
  return text;
}

}  // namespace testsupport
