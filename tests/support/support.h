// Helpers shared by the tests: scratch folders, whole-file I/O, and running
// the built programs with a given standard input in a given folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The two POSIX calls the tests use that Windows spells differently: a
// folder made with a mode (Windows has no permission bits to give it) and
// an absolute path.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <direct.h>
#include <limits.h>
#include <stdlib.h>
inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }
inline char* realpath(const char* path, char* resolved) { return _fullpath(resolved, path, PATH_MAX); }
#endif

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp; on Windows the user's temporary
// folder), removed with everything in it.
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

// The two advice texts that follow every framed failure report: before the
// update pass (nothing changed) and during it.
inline const std::string kBefore =
    "The above error was encountered before the patch process.\nYour original version is still intact.\n";
inline const std::string kDuring =
    "The above error was encountered during the patch process.\n"
    "Once you remedy the problem, you may have to re-install\n"
    "The original version to procede with the patch.\n";

// The name `patchtool demo` gives its patch: a Windows patch is a .exe.
#ifdef _WIN32
inline const std::string kDemoPatch = "orvex110.exe";
#else
inline const std::string kDemoPatch = "orvex110";
#endif

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
// Every regular file of a folder (not recursive): name -> content.
std::map<std::string, std::string> ReadFolder(const std::string& dir);

struct ProcessResult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
  bool timedOut = false;  // killed at its deadline
};

// How long a test waits for a program it started (or for a terminal or a
// child to answer) before it kills it and fails, rather than hanging: far
// beyond any run of the suite, sanitizers and Wine included.
constexpr int kDeadlineSeconds = 120;

struct RunOptions {
  long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes, -1 for none
  // With a limit: SIGXFSZ ignored when the program starts, or (false) left
  // at its default action, which ends the process, as a shell's `ulimit -f`
  // leaves it.
  bool ignoreFileSizeSignal = true;
  int uid = -1;             // run as this user (and its group 65534) when >= 0; needs root
  // RLIMIT_CPU in seconds, soft and hard, when >= 0: a run that spins is
  // killed (SIGKILL) instead of holding the test up. A guard, not a timing:
  // Windows has none and runs without it.
  long cpuSeconds = -1;
  // Past this many seconds the program is killed (SIGKILL; on Windows
  // terminated) and the test fails with its name.
  int deadlineSeconds = kDeadlineSeconds;
  // A program still running at its deadline is killed without failing the
  // test, `timedOut` set: for sweeps over damaged programs, where one that
  // blocks without spinning (the CPU limit never comes) is an outcome.
  bool hangIsOutcome = false;
  // Called once, while the program waits, when it first writes "PAUSED" on
  // its standard error (a test build that pauses where its environment
  // says); the run then goes on to its end. The test fails when the program
  // ends without pausing. POSIX only (Windows: RunProgramPausing).
  std::function<void()> onPause;
};

// Runs argv[0] with the arguments in `cwd`, feeding `input` on standard input
// (then closing it), capturing both output streams. A program still running
// at its deadline is killed: the test fails, and `status` is that of the kill.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                         const RunOptions& options = RunOptions());

#ifndef _WIN32
// For tests that start a child of their own: waits for `pid` to end (or,
// with WUNTRACED in `options`, to stop), at most `seconds`. Past that the
// child is killed and reaped, the test fails, and the result is false. The
// wait status in *status.
bool WaitWithin(pid_t pid, int* status, int options = 0, int seconds = kDeadlineSeconds);
// Reads `fd` to its end, at most `seconds` (else the test fails and the
// result is false); what was read is appended to *out.
bool ReadToEndWithin(int fd, std::string* out, int seconds = kDeadlineSeconds);
#endif

// RunProgram with `environment` ("NAME=value" each) added to the program's
// environment.
#ifdef _WIN32
ProcessResult RunProgramWithEnvironment(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment, const std::string& input,
                                        const std::string& cwd);
#else
inline ProcessResult RunProgramWithEnvironment(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment, const std::string& input,
                                               const std::string& cwd) {
  std::vector<std::string> command = {"/usr/bin/env"};
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return RunProgram(command, input, cwd);
}
#endif

// RunProgramWithEnvironment of a test build that pauses where `environment`
// says ("PAUSED" on its standard error): `onPause` is called once while it
// waits, then the run goes on to its end. The test fails when it never
// pauses.
ProcessResult RunProgramPausing(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                const std::string& input, const std::string& cwd,
                                const std::function<void()>& onPause);
#ifdef _WIN32

// A new empty file in the temporary folder, open for reading and writing as
// a C runtime descriptor, with its path; -1 on failure. Unlike mkstemp's
// file, others may open it meanwhile, so a test can read it by its name.
int OpenScratchFile(const std::string& prefix, std::string* path);
#endif

// POSIX: patchtool run with `args`, its standard error on a pseudo-terminal
// and standard output discarded; the exit status in *status when given.
std::string StandardErrorOnTerminal(const std::vector<std::string>& args, int* status = nullptr);

// patchtool run with `args` in `cwd`, no standard input.
ProcessResult Tool(const std::vector<std::string>& args, const std::string& cwd = "");

// The lines of a text, without their line ends (a CR before the LF too).
std::vector<std::string> Lines(const std::string& text);

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint32_t seed);

// What the updater's standard output carries for `text`, a transcript
// written as on a POSIX host (LF line ends, the program's code page 437
// characters as UTF-8, the rule as U+2550): the text itself there; on
// Windows every "\n" as CR LF and every character of code page 437 as its
// byte, as the text-mode stream writes them.
#ifdef _WIN32
std::string ExpectedStream(const std::string& text);
#else
inline std::string ExpectedStream(const std::string& text) { return text; }
#endif

// What names the file itself rather than its content (the inode; on
// Windows the volume's file index), so a test can tell a file replaced by a
// new one from one left alone; 0 when the file cannot be examined.
#ifdef _WIN32
uint64_t FileIdentity(const std::string& path);
#else
inline uint64_t FileIdentity(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_ino : 0;
}
#endif

// The other way round, for tests that parse what the updater wrote rather
// than compare it whole: on Windows CR LF back to "\n" and the code page 437
// bytes as UTF-8; on POSIX hosts the stream itself.
#ifdef _WIN32
std::string StreamAsText(const std::string& stream);
#else
inline std::string StreamAsText(const std::string& stream) { return stream; }
#endif

// The drive letter the updater names for a current directory `dir`: its
// real drive on Windows, C: on hosts without drive letters.
#ifdef _WIN32
char ExpectedDriveLetter(const std::string& dir);
#else
inline char ExpectedDriveLetter(const std::string&) { return 'C'; }
#endif

}  // namespace testsupport
