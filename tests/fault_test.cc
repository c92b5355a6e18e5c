// Reliability of the whole demo upgrade under faults: every file operation
// failing in turn, the process killed at every write, signals during the
// update pass, and a standard output that closes early. The promise: no
// fault turns into a reported success, nothing changes before the update
// pass, and a second run either completes the update or refuses before it
// changes anything.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "tests/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// The demo, generated once for the whole suite.
struct Demo {
  TempDir dir;
  Files oldFiles, newFiles;
  std::vector<std::string> order;  // targets in work order
  std::set<std::string> wholeFiles;
  std::string patch;
};

Demo* g_demo = nullptr;

Demo& GetDemo() {
  if (g_demo != nullptr) return *g_demo;
  g_demo = new Demo;
  ProcessResult r = RunProgram({PATCHTOOL_PATH, "demo", g_demo->dir.path() + "/demo"}, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string base = g_demo->dir.path() + "/demo";
  g_demo->oldFiles = ReadFolder(base + "/old");
  g_demo->newFiles = ReadFolder(base + "/new");
  g_demo->patch = base + "/orvex110";
  std::string manifest = ReadFile(base + "/manifest");
  std::regex line("^\\s*([^#\\s]+)([^\\n#]*)", std::regex::multiline);
  for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), line); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    g_demo->order.push_back(name);
    if ((*it)[2].str().find("archive") == std::string::npos) g_demo->wholeFiles.insert(name);
  }
  return *g_demo;
}

void Install(const Files& files, const std::string& dir) {
  fs::create_directories(dir);
  for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
}

ProcessResult RunFaulty(const std::string& game, const std::string& patchCopy, const std::vector<std::string>& env) {
#ifdef _WIN32
  ProcessResult r = RunProgramWithEnvironment({patchCopy}, env, "y", game);
  r.out = StreamAsText(r.out);
  return r;
#endif
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(patchCopy);
  return RunProgram(argv, "y", game);
}

std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::string text = FileExists(path) ? ReadFile(path) : "";
  std::regex line("(\\w+) ?(\\S*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    report[(*it)[1]] = (*it)[2];
  return report;
}

// The faulty build's patch: the same payload behind the test build's image.
std::string FaultyPatch(const std::string& dir) {
  Demo& demo = GetDemo();
  std::string path = dir + "/orvex110-faulty";
  std::string out = dir + "/rebuild";
  ProcessResult r = RunProgram({PATCHTOOL_PATH, "build", "--stub", ORVEXUPD_FAULTY_PATH, "--old",
                                demo.dir.path() + "/demo/old", "--new", demo.dir.path() + "/demo/new", "--manifest",
                                demo.dir.path() + "/demo/manifest", "-o", path},
                               "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

// Every message a failing run may end with, framed or from the checksum engine.
bool KnownReport(const std::string& out, std::string* advice) {
  static const std::regex framed(
      "\n\n>>> (?:Cannot open \\S+ for (?:reading|writing)!|Error Reading Patch Header|Error Reading Patch "
      "Directory\\.|Out of Memory\\.|Error reading (?:source|target|patch) file\\.|Error reading patch "
      "source\\.|Error appending target file\\.|Error reading resource (?:header|directory)\\.|Error in source "
      "file\\.|Cannot get free disk space!|[0-9]+ bytes of free disk space is required\\.|Error: File \\S+ (?:is "
      "missing or has changed!|did not verify after the update!|cannot be updated by this patch \\(.*\\)\\.)|Error: "
      "Patch file is damaged \\(.*\\)\\.) <<<\n([^]*)$");
  static const std::regex engine("ERROR: \\(ValidateFP\\) File (Read|Seek) Error!\n$");
  std::smatch m;
  if (std::regex_search(out, m, framed)) {
    *advice = m[1];
    return true;
  }
  if (std::regex_search(out, m, engine)) {
    advice->clear();
    return true;
  }
  return false;
}

bool NoTemporaries(const Files& files) {
  for (const auto& [name, content] : files)
    if (name.rfind("~orvexupd-temp~", 0) == 0) return false;
  return true;
}

// The last target the update pass had begun when the run ended.
std::string FailingTarget(const std::string& out) {
  static const std::regex updating("\n   - Updating (\\S+) ");
  std::string last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), updating); it != std::sregex_iterator(); ++it)
    last = (*it)[1];
  return last;
}

// Runs body(n) for n = 1, 1 + step, ... up to `last` on every core, where
// step is ORVEX_SWEEP_STEP (1 when unset: every point).
void SweepPoints(long last, const std::function<void(long)>& body) {
  long step = 1;
  if (const char* s = getenv("ORVEX_SWEEP_STEP")) step = std::max(1L, std::stol(s));
  std::atomic<long> next{1};
  auto worker = [&] {
    for (long n; (n = next.fetch_add(step)) <= last;) body(n);
  };
  std::vector<std::thread> threads;
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
}

struct SweepFigures {
  long points = 0, before = 0, during = 0, completed = 0;
};

TEST(FaultSweep, EveryFailingOperationEndsTruthfully) {
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path());
  // One run without a fault counts the operations.
  std::string game0 = work / "count";
  Install(demo.oldFiles, game0);
  ProcessResult clean = RunFaulty(game0, patch, {"ORVEX_FAULT_REPORT=" + work / "count.report"});
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_EQ(ReadFolder(game0), demo.newFiles);
  long total = std::stol(ReadReport(work / "count.report")["operations"]);
  ASSERT_GT(total, 20);

  std::mutex lock;
  SweepFigures figures;
  SweepPoints(total, [&](long n) {
    std::string game = work / ("p" + std::to_string(n));
    Install(demo.oldFiles, game);
    std::string report = game + ".report";
    ProcessResult r =
        RunFaulty(game, patch, {"ORVEX_FAULT_AT=" + std::to_string(n), "ORVEX_FAULT_REPORT=" + report});
    Files after = ReadFolder(game);
    std::string kind = ReadReport(report)["failed"];
    bool inPass = r.out.find("*** Upgrading Game Version. ***") != std::string::npos;
    std::string advice;
    std::lock_guard<std::mutex> guard(lock);
    SCOPED_TRACE("fault at operation " + std::to_string(n) + " (" + kind + ")");
    ++figures.points;
    if (r.status == 0) {
      // Only the operations the run ignores by design may fail on a
      // completed run: a close, a removal (ORDER_DE.DOC, the readiness
      // check's probe file), or in the verification pass an open, length,
      // status or listing (the name's lookup), which give checksum 0 and so
      // a rewrite of an unchecked target; the lookup of ORDER_DE.DOC, which
      // then stays. The result is exactly the new version.
      ++figures.completed;
      Files expected = demo.newFiles;
      if (after.count("ORDER_DE.DOC")) expected["ORDER_DE.DOC"] = demo.oldFiles.at("ORDER_DE.DOC");
      EXPECT_EQ(after, expected) << r.out;
      static const std::set<std::string> kIgnorable = {"close", "remove", "open", "length", "list", "status"};
      EXPECT_TRUE(kIgnorable.count(kind)) << kind << "\n" << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(KnownReport(r.out, &advice)) << r.out;
      if (!inPass) {
        ++figures.before;
        EXPECT_TRUE(advice.empty() || advice == kBefore) << r.out;
        EXPECT_EQ(after, demo.oldFiles) << r.out;
      } else {
        ++figures.during;
        EXPECT_TRUE(advice.empty() || advice == kDuring) << r.out;
        std::string failing = FailingTarget(r.out);
        bool seen = false;
        for (const std::string& name : demo.order) {
          bool isFailing = name == failing;
          if (isFailing) {
            seen = true;
            if (demo.wholeFiles.count(name)) {
              EXPECT_TRUE(after[name] == demo.oldFiles[name] || after[name] == demo.newFiles[name]) << name;
            }
            continue;
          }
          if (!seen) {
            EXPECT_EQ(after[name], demo.newFiles[name]) << name << " before the failing entry";
          } else {
            EXPECT_EQ(after[name], demo.oldFiles[name]) << name << " after the failing entry";
          }
        }
        EXPECT_TRUE(NoTemporaries(after));
      }
    }
    std::error_code ec;
    fs::remove_all(game, ec);
  });
  printf("fault sweep: %ld points of %ld operations: %ld before the update pass, %ld in it, %ld completed\n",
         figures.points, total, figures.before, figures.during, figures.completed);
}

TEST(CrashSweep, SecondRunCompletesOrRefusesBeforeChangingAnything) {
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path());
  std::string game0 = work / "count";
  Install(demo.oldFiles, game0);
  ASSERT_EQ(RunFaulty(game0, patch, {"ORVEX_FAULT_REPORT=" + work / "count.report"}).status, 0);
  long writes = std::stol(ReadReport(work / "count.report")["writes"]);
  ASSERT_GT(writes, 10);

  std::mutex lock;
  long completed = 0, refused = 0, points = 0;
  SweepPoints(writes, [&](long n) {
    std::string game = work / ("c" + std::to_string(n));
    Install(demo.oldFiles, game);
    ProcessResult crash = RunFaulty(game, patch, {"ORVEX_CRASH_AT=" + std::to_string(n)});
    Files crashed = ReadFolder(game);
    ProcessResult second = RunProgram({demo.patch}, "y", game);
    Files after = ReadFolder(game);
    std::lock_guard<std::mutex> guard(lock);
    SCOPED_TRACE("crash at write " + std::to_string(n));
    ++points;
    EXPECT_EQ(crash.status, 99) << crash.out;
    if (second.status == 0) {
      ++completed;
      EXPECT_EQ(after, demo.newFiles) << second.out;
    } else {
      ++refused;
      EXPECT_EQ(second.status, 1);
      EXPECT_NE(second.out.find(ExpectedStream("-> FAILED!\n\n\n>>> Error: File ")), std::string::npos) << second.out;
      EXPECT_NE(second.out.find(ExpectedStream(" is missing or has changed! <<<\n" + std::string(kBefore))),
                std::string::npos);
      EXPECT_EQ(after, crashed) << "the refusing run changed nothing";
    }
    std::error_code ec;
    fs::remove_all(game, ec);
  });
  printf("crash sweep: %ld crash points of %ld writes: %ld completed by a second run, %ld refused by it\n", points,
         writes, completed, refused);
}

std::string MaskFreeSpace(const std::string& out) {
  return std::regex_replace(out, std::regex("   - ([A-Z]): [0-9]+ bytes "), "   - $1: N bytes ");
}

// Standard output to a file is flushed at every line's end: a run killed
// without any chance to flush leaves every line it had printed.
TEST(KilledRun, LeavesEveryLineItPrinted) {
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path());
  std::string game0 = work / "count";
  Install(demo.oldFiles, game0);
  ProcessResult clean = RunFaulty(game0, patch, {"ORVEX_FAULT_REPORT=" + work / "count.report"});
  ASSERT_EQ(clean.status, 0) << clean.out;
  long writes = std::stol(ReadReport(work / "count.report")["writes"]);
  std::string whole = MaskFreeSpace(clean.out);
  struct Point {
    long write;
    std::string lastLine;  // the last whole line printed before that write
  } points[] = {
      {1, "   +++ This may take up to 20 minutes\n"},
      {writes, "      - Updating Directory "},  // the directory is the archive's last write
  };
  for (const Point& p : points) {
    SCOPED_TRACE("killed at write " + std::to_string(p.write));
    std::string game = work / ("k" + std::to_string(p.write));
    Install(demo.oldFiles, game);
    ProcessResult killed = RunFaulty(game, patch, {"ORVEX_CRASH_AT=" + std::to_string(p.write)});
    EXPECT_EQ(killed.status, 99);
    std::string out = MaskFreeSpace(killed.out);
    EXPECT_EQ(whole.compare(0, out.size(), out), 0) << "not the run's own output:\n" << out;
    size_t line = whole.find(p.lastLine);
    ASSERT_NE(line, std::string::npos);
    size_t printed = whole.rfind('\n', line + p.lastLine.size() - 1) + 1;
    EXPECT_GE(out.size(), printed) << "lines printed before the kill are missing:\n" << out;
  }
}

TEST(Signals, NothingThatWouldEndOrStopTheRunStopsTheUpdatePass) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals (the Windows break keys reach only a console's processes)";
#else
  Demo& demo = GetDemo();
  TempDir work;
  std::string patch = FaultyPatch(work.path());
  // Every catchable signal whose default action ends or stops the process
  // and that comes from outside it.
  const std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGTSTP, SIGTTIN,   SIGTTOU,
                                    SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
                                    SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
  struct Run {
    int sig;
    std::string game;
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string output;
    std::thread reader;
    ~Run() {
      if (reader.joinable()) reader.join();
    }
  };
  std::vector<Run> runs(signals.size());
  // The runs go side by side: each pauses at its third write, which lies in
  // the update pass, and is signalled there.
  for (size_t i = 0; i < signals.size(); ++i) {
    Run& run = runs[i];
    run.sig = signals[i];
    run.game = work / ("s" + std::to_string(run.sig));
    Install(demo.oldFiles, run.game);
    int err[2], in[2], out[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // A process group of its own whose parent is outside it: not orphaned,
      // so a stop signal would stop it rather than be dropped by the system.
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(run.game.c_str()) != 0) _exit(127);
      setenv("ORVEX_PAUSE_AT", "3", 1);
      setenv("ORVEX_PAUSE_MS", "2000", 1);
      execl(patch.c_str(), patch.c_str(), (char*)nullptr);
      _exit(127);
    }
    run.pid = pid;
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ASSERT_EQ(write(in[1], "y", 1), 1);
    close(in[1]);
    run.out = out[0];
    run.err = err[0];
    run.reader = std::thread([&run] {
      char buf[4096];
      for (ssize_t n; (n = read(run.out, buf, sizeof buf)) > 0;) run.output.append(buf, (size_t)n);
    });
  }
  for (Run& run : runs) {
    char buf[16] = {};
    EXPECT_GT(read(run.err, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "PAUSED\n");
    kill(run.pid, run.sig);
  }
  for (Run& run : runs) {
    SCOPED_TRACE("signal " + std::to_string(run.sig) + " (" + strsignal(run.sig) + ")");
    int status = 0;
    ASSERT_EQ(waitpid(run.pid, &status, WUNTRACED), run.pid);
    if (WIFSTOPPED(status)) {
      ADD_FAILURE() << "the update pass was stopped";
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
    }
    run.reader.join();
    close(run.out);
    close(run.err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by the signal" : "exit status " + std::to_string(WEXITSTATUS(status)))
        << "\n" << run.output;
    EXPECT_EQ(ReadFolder(run.game), demo.newFiles);
  }
#endif
}

TEST(Signals, StandardOutputClosingEarlyDoesNotStopTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "a POSIX shell pipeline and SIGPIPE";
#endif
  Demo& demo = GetDemo();
  TempDir work;
  std::string game = work / "game";
  Install(demo.oldFiles, game);
  // `head -c 1` closes the pipe after the first byte.
  ProcessResult r = RunProgram(
      {"/bin/bash", "-c", "echo y | \"$0\" | head -c 1 >/dev/null; exit ${PIPESTATUS[1]}", demo.patch}, "", game);
  EXPECT_EQ(r.status, 0) << "the updater's own exit status";
  EXPECT_EQ(ReadFolder(game), demo.newFiles);
}

}  // namespace
