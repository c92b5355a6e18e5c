// The fixture of the tests that call the updater's steps directly: the run
// state the driver owns, with a copy buffer of its own, and a quiet console,
// as while the updater works (SpinsOf and CapturedStdout lift the quiet
// where a test asks). Both come back as they were after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/run.h"
#include "platform/console.h"

namespace testsupport {

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_run;
    g_run.copyBuffer = buffer_.data();
    wasQuiet_ = ConsoleQuiet();
    ConsoleSetQuiet(true);
  }
  void TearDown() override {
    ConsoleSetQuiet(wasQuiet_);
    g_run = saved_;
  }

 private:
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCopyBufferSize);
  RunState saved_;
  bool wasQuiet_ = false;
};

}  // namespace testsupport
