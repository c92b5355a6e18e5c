/*
 * Points the standard output descriptor at a scratch file while a test runs and reads the
 * console's text back from that file by name. The console is flushed before each switch of
 * descriptor and before each read, so its pending text lands in the output it was written for.
 */
#include "tests/captured_stdout.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "tests/support.h"

namespace testsupport {

CapturedStdout::CapturedStdout() {
#ifdef _WIN32
  file_ = OpenScratchFile("orvex-stdout", &path_);  // mkstemp's file cannot be read by name there
#else
  const char* base = getenv("TMPDIR");
  path_ = std::string(base && *base ? base : "/tmp") + "/orvex-stdout-XXXXXX";
  file_ = mkstemp(path_.data());
#endif
  if (file_ < 0) abort();
  wasQuiet_ = ConsoleQuiet();
  ConsoleFlush();
  fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
  ConsoleSetQuiet(false);
  ConsoleInit();
}

CapturedStdout::~CapturedStdout() {
  ConsoleFlush();
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  close(file_);
  unlink(path_.c_str());
  ConsoleInit();
  ConsoleSetQuiet(wasQuiet_);
}

std::string CapturedStdout::Text() const {
  ConsoleFlush();
  return ReadFile(path_);
}

}  // namespace testsupport
