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

// The spinner steps that fn takes, its output kept out of the test's.
template <typename Fn>
unsigned SpinsOf(Fn fn) {
  CapturedStdout out;
  uint16_t before = g_spinnerCounter;
  fn();
  return (uint16_t)(g_spinnerCounter - before);
}

// What fn writes to standard output, kept out of the test's.
template <typename Fn>
std::string OutputOf(Fn fn) {
  CapturedStdout out;
  fn();
  return out.Text();
}

}  // namespace testsupport
