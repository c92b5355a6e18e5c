// Helpers shared by the tests: scratch folders, whole-file I/O, and running
// the built programs with a given standard input in a given folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
// Every regular file of a folder (not recursive): name -> content.
std::map<std::string, std::string> ReadFolder(const std::string& dir);

struct ProcessResult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

struct RunOptions {
  long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 for none
  int uid = -1;             // run as this user (and its group 65534) when >= 0; needs root
};

// Runs argv[0] with the arguments in `cwd`, feeding `input` on standard input
// (then closing it), capturing both output streams.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                         const RunOptions& options = RunOptions());

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint32_t seed);

}  // namespace testsupport
