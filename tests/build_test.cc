// The shipped programs are single self-contained files: the updater is
// handed to players as one file, so it must not need any shared library.
#include <gtest/gtest.h>

#include "tests/support.h"

using namespace testsupport;

namespace {

TEST(Build, UpdaterIsLinkedStatically) {
  if (!ORVEX_STATIC_BUILD) GTEST_SKIP() << "this build links dynamically (sanitizers cannot link statically)";
  if (!FileExists("/usr/bin/ldd")) GTEST_SKIP() << "ldd is not installed";
  ProcessResult r = RunProgram({"/usr/bin/ldd", ORVEXUPD_PATH}, "", "");
  EXPECT_NE((r.out + r.err).find("not a dynamic executable"), std::string::npos) << r.out << r.err;
}

}  // namespace
