/*
 * Points the process's descriptor 1 elsewhere and later back, flushing the console before each
 * switch so that buffered text lands on the side it was written for. CapturedStdout gives a
 * RedirectedStdout a scratch file to write to and reads that file back by name.
 */
#include "tests/support/captured_stdout.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "tests/support/support.h"

namespace testsupport {

RedirectedStdout::RedirectedStdout(int fd) {
  wasQuiet_ = ConsoleQuiet();
  ConsoleFlush();
  fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  } else {
    close(STDOUT_FILENO);
  }
  ConsoleSetQuiet(false);
  ConsoleInit();
}

RedirectedStdout::~RedirectedStdout() {
  ConsoleFlush();
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  ConsoleInit();
  ConsoleSetQuiet(wasQuiet_);
}

CapturedStdout::CapturedStdout() {
#ifdef _WIN32
  file_ = OpenScratchFile("orvex-stdout", &path_);  // mkstemp's file cannot be read by name there
#else
  const char* base = getenv("TMPDIR");
  path_ = std::string(base && *base ? base : "/tmp") + "/orvex-stdout-XXXXXX";
  file_ = mkstemp(path_.data());
#endif
  if (file_ < 0) abort();
  // The redirection closes the descriptor it is given, so it gets a duplicate and file_ stays open
  // for the destructor.
  redirect_.emplace(dup(file_));
}

CapturedStdout::~CapturedStdout() {
  redirect_.reset();  // standard output back before the file goes (Windows removes no open file)
  close(file_);
  unlink(path_.c_str());
}

std::string CapturedStdout::Text() const {
  ConsoleFlush();
  return Unflushed();
}

std::string CapturedStdout::Unflushed() const { return ReadFile(path_).substr(cleared_); }

// Nothing is truncated: the present size becomes the offset from which Unflushed cuts.
void CapturedStdout::Clear() {
  ConsoleFlush();
  cleared_ = ReadFile(path_).size();
}

}  // namespace testsupport
