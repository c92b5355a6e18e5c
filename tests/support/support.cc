/*
 * Gives the tests temporary folders, whole-file reads and writes, and child programs run under a
 * deadline. Tool and RunProgramPausing only assemble an argument list for RunProgram, which forks,
 * serves the child's pipes from one poll loop and collects the exit status through WaitWithin.
 * StandardErrorOnTerminal forks on its own, then uses ReadToEndWithin and WaitWithin. Overrunning
 * a deadline is recorded as a test failure instead of hanging the suite, unless the caller of
 * RunProgram accepts a hang as an outcome.
 */
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include "driver/messages.h"
#ifdef _WIN32
#include <windows.h>  // after the project headers: it defines names they use
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

#ifndef _WIN32  // Windows: tests/support/support_win.cc
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvex-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL, and
  // the path is read back from that buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}
#endif

TempDir::~TempDir() {
  // Errors land here and are dropped: a destructor must not throw, and a folder that cannot be
  // removed is left behind.
  std::error_code ec;
  // Make read-only folders removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The walk enters a folder only on the next increment, so the rights added here are in place
    // before its contents are listed.
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                          std::filesystem::perm_options::add, ec);
  }
  // The walk does not visit the top folder itself, and removing its entries needs write access to
  // it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
#ifdef _WIN32
  // Shared for deleting too: the updater's own files, which the tests read
  // while the file layer holds them, are opened with DELETE access.
  std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0), L'\0');
  // The length -1 makes both conversions include the closing NUL, so `wide` is a complete string
  // for CreateFileW.
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), (int)wide.size());
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + path);
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
#endif
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // An empty file sets the fail bit on `s`, because nothing was inserted, yet str() still returns
  // the right empty string.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(data.data(), (std::streamsize)data.size());
  if (!out) throw std::runtime_error("short write " + path);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symbolic link counts as existing. A status that
  // cannot be read counts as not existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::map<std::string, std::string> ReadFolder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Subfolders are skipped, not descended into; a link to a regular file is followed and read.
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return files;
}

#ifndef _WIN32  // Windows: tests/support/support_win.cc
namespace {

// Milliseconds left until `deadline` for poll(), 0 once it has passed.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Fractions of a millisecond are cut off, so 0.9 ms left already counts as passed. The upper cap
  // keeps the value within poll's int.
  return left.count() <= 0 ? 0 : left.count() > INT32_MAX ? INT32_MAX : (int)left.count();
}

}  // namespace

// True when waitpid reported the child, with its status filled in. False either when there is no
// such child, and *status is untouched, or when it was killed at the deadline, and *status holds
// how it ended.
bool WaitWithin(pid_t pid, int* status, int options, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Most children are ending already: looked at again soon, then less often.
  for (useconds_t pause = 200;; pause = pause < 10000 ? pause * 2 : pause) {
    pid_t got = waitpid(pid, status, options | WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "no child " << pid << " to wait for: " << strerror(errno);
      return false;
    }
    // Checked after waitpid, so a child that has already ended is collected even when `seconds` is
    // 0. The pauses double from 200 microseconds up to 12800 and stay there.
    if (std::chrono::steady_clock::now() >= deadline) break;
    usleep(pause);
  }
  kill(pid, SIGKILL);
  // This wait has no WNOHANG: SIGKILL cannot be caught, and the child must be reaped or it would
  // remain a zombie.
  waitpid(pid, status, 0);
  ADD_FAILURE() << "child " << pid << " still running after " << seconds << " s: killed";
  return false;
}

bool ReadToEndWithin(int fd, std::string* out, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int left = MillisecondsUntil(deadline);
    if (left == 0) {
      ADD_FAILURE() << "no end of input after " << seconds << " s";
      return false;
    }
    pollfd p = {fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline check is the one
    // place that reports the failure.
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error other than an interruption or a retry ends the input just as 0 bytes do. What
    // was read before stays in *out, after a timeout as well.
    if (n <= 0) return true;
    out->append(buf, (size_t)n);
  }
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                         const RunOptions& options) {
  // Everything the child needs is made before the fork: the tests fork from
  // several threads, and a child may not allocate (another thread may have
  // held the allocator's lock at the fork). The pipes close on exec, so no
  // other test's child holds them open.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 survive execv while the pipe
    // ends they came from do not.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (options.fileSizeLimit >= 0) {
      // The choice carries over execv when the signal is ignored: a write past the limit then
      // fails with EFBIG, where the default action would end the program.
      signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
      struct rlimit limit = {(rlim_t)options.fileSizeLimit, (rlim_t)options.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (options.cpuSeconds >= 0) {
      struct rlimit limit = {(rlim_t)options.cpuSeconds, (rlim_t)options.cpuSeconds};
      if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(126);
    }
    // The user is changed last, because without root's rights the groups could no longer be
    // dropped. A failed limit or identity change exits with 126, a failed chdir or execv with 127.
    if (options.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid((uid_t)options.uid) != 0))
      _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must give up the child's ends: while it held a write end itself, the reads below
  // would never see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that ends without reading its input makes the write below fail instead of killing the
  // test process. The setting applies to the whole process and is not restored.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) close(in[1]), in[1] = -1;
  ProcessResult r;
  bool outOpen = true, errOpen = true;
  bool paused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.deadlineSeconds);
  // The loop ends when both outputs are closed, not when the child exits, so output still in the
  // pipes after the exit is collected.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    int left = MillisecondsUntil(deadline);
    if (left == 0) {
      // The program (or something it started that holds its output) has
      // not ended: it is killed, and what it wrote so far is kept.
      kill(pid, SIGKILL);
      r.timedOut = true;
      if (!options.hangIsOutcome)
        ADD_FAILURE() << argv[0] << " still running after " << options.deadlineSeconds << " s: killed";
      break;
    }
    if (poll(fds, n, left) < 0) continue;
    for (int i = 0; i < n; ++i) {
      // Hang-up and error bits count too: the read then returns 0 or fails and marks that output
      // closed, or the write fails and closes the input.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += (size_t)w;
        if (w < 0 || written == input.size()) close(in[1]), in[1] = -1;
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out[0] ? r.out : r.err;
      if (got > 0) {
        sink.append(buf, (size_t)got);
        // The marker is looked for in all of standard error so far, since it may arrive split over
        // two reads. The callback runs once, inside this loop, so no output is read and no
        // deadline is checked until it returns.
        if (options.onPause && !paused && r.err.find("PAUSED\n") != std::string::npos) {
          paused = true;
          options.onPause();
        }
      } else {
        if (fds[i].fd == out[0]) outOpen = false; else errOpen = false;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Rounded up so that the child gets at least a second to be reaped: 2500 ms left give 3 s, a
  // passed deadline gives 1 s.
  WaitWithin(pid, &status, 0, MillisecondsUntil(deadline) / 1000 + 1);
  // A child ended by a signal gets 128 plus its number, so SIGKILL reads as 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (options.onPause && !paused) ADD_FAILURE() << argv[0] << " never reached its pause\n" << r.out << r.err;
  return r;
}

ProcessResult RunProgramPausing(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                const std::string& input, const std::string& cwd,
                                const std::function<void()>& onPause) {
  // env takes the leading NAME=value arguments as additions to the inherited environment and runs
  // the rest as the command, so nothing changes in the test process itself.
  std::vector<std::string> command = {"/usr/bin/env"};
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(), argv.begin(), argv.end());
  RunOptions options;
  options.onPause = onPause;
  return RunProgram(command, input, cwd, options);
}
#endif

#ifndef _WIN32
// Standard error of the tool on a pseudo-terminal, standard output
// discarded; the exit status in *status.
std::string StandardErrorOnTerminal(const std::vector<std::string>& args, int* status) {
  int master = -1, slave = -1;
  std::vector<char*> argv{const_cast<char*>(PATCHTOOL_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // On this early return *status is left as the caller had it.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pseudo-terminal";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(slave, 2);
    close(master);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this end open, the master would never report that the tool had closed
  // the terminal.
  close(slave);
  std::string got;
  // The terminal's end is an error (EIO) once the tool has closed it.
  ReadToEndWithin(master, &got);
  close(master);
  int raw = 0;
  // Waiting comes after reading: a tool blocked on a full terminal buffer would otherwise never
  // exit.
  WaitWithin(pid, &raw);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return got;
}

#endif  // _WIN32

std::string RandomBytes(size_t n, uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on every
  // platform, and a shorter string is a prefix of a longer one.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = (char)(rng() & 0xFF);
  return s;
}

}  // namespace testsupport

namespace {
// The updater's modules report through the run's own sink in every test, as
// they do in a run: the spinner turns, a failure is the framed report.
const bool kRunSinkInstalled = (SetReportSink(RunReportSink()), true);
}  // namespace

namespace testsupport {

ProcessResult Tool(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{PATCHTOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The empty input gives the tool end of file at once on standard input.
  return RunProgram(argv, "", cwd);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still returned, while a closing newline adds no empty line:
    // "a\r\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace testsupport
