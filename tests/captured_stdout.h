// Standard output replaced by a scratch file for the life of the object, so
// that a test can read what the console wrote (and count spinner steps)
// without it reaching the test's own output. The console is not quiet
// meanwhile; its former state comes back at the end. Keep the object's life
// short: the test framework's own reports go to standard output too.
#pragma once

#include <cstdint>
#include <string>

#include "driver/banner.h"

namespace testsupport {

class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Everything written since the capture began.
  std::string Text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
  bool wasQuiet_ = false;
  std::string path_;
};

// The spinner steps that fn takes, its output kept out of the test's.
template <typename Fn>
unsigned SpinsOf(Fn fn) {
  CapturedStdout out;
  uint16_t before = g_spinnerCounter;
  fn();
  return (uint16_t)(g_spinnerCounter - before);
}

}  // namespace testsupport
