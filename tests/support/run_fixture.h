// The fixture of the tests that call the updater's steps directly: a run
// state as the driver owns one (run_, handed to the steps), with a copy
// buffer of its own, and a quiet console,
// as while the updater works (SpinsOf and CapturedStdout lift the quiet
// where a test asks). Both come back as they were after each test.
//
// And the trap every such call runs under: a failure the updater reports
// would otherwise end the whole test process (status 1, no message, the
// remaining tests never run); under the trap it becomes the failure of the
// test that made it, with its text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/console.h"
#include "platform/report.h"

namespace testsupport {

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.copyBuffer = buffer_.data();
    wasQuiet_ = ConsoleQuiet();
    ConsoleSetQuiet(true);
  }
  void TearDown() override {
    ConsoleSetQuiet(wasQuiet_);
  }

  RunState run_ = {};

 private:
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCopyBufferSize);
  bool wasQuiet_ = false;
};

// Runs fn under a failure trap, the console quiet or not as the caller left
// it (so that output and spinner steps can still be captured). True when fn
// returned; false with the report's text (PatchError's message, FatalError's
// line) in *report. fn must not own anything that needs a destructor when it
// reports: the trap leaves its frames without unwinding them.
template <typename Fn>
bool RunsToTheEnd(Fn fn, std::string* report) {
  struct Body {
    Fn* fn;
    bool quiet;
    static void Run(void* context) {
      Body* body = static_cast<Body*>(context);
      ConsoleSetQuiet(body->quiet);
      (*body->fn)();
    }
  } body = {&fn, ConsoleQuiet()};
  FailureTrap trap;
  bool returned = RunTrapped(&trap, Body::Run, &body);
  *report = returned ? std::string() : std::string(trap.message);
  return returned;
}

// The text of the report fn made, or "" when it returned.
template <typename Fn>
std::string Trapped(Fn fn) {
  std::string report;
  RunsToTheEnd(fn, &report);
  return report;
}

// Success when fn returns; a report it makes is the failure, with its text.
template <typename Fn>
::testing::AssertionResult Completes(Fn fn) {
  std::string report;
  if (RunsToTheEnd(fn, &report)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the updater reported: " << report;
}

}  // namespace testsupport
