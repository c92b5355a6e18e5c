// The demo upgrade as the reliability tests run it (see demo_run.h).
#include "tests/support/demo_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

namespace fs = std::filesystem;

namespace testsupport {

namespace {
// Removed with its folder when the test program ends: each program of the
// suite makes one, and a few thousand runs would otherwise fill the drive.
std::unique_ptr<Demo> g_demo;
}  // namespace

// The first call runs the patch tool and fills the record; later calls return the same one, so
// tests share its folders and must copy the files out (Install) before changing them.
Demo& GetDemo() {
  if (g_demo != nullptr) return *g_demo;
  g_demo = std::make_unique<Demo>();
  ProcessResult r = RunProgram({PATCHTOOL_PATH, "demo", g_demo->dir.path() + "/demo"}, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string base = g_demo->dir.path() + "/demo";
  g_demo->oldFiles = ReadFolder(base + "/old");
  g_demo->newFiles = ReadFolder(base + "/new");
  g_demo->patch = base + "/" + testsupport::kDemoPatch;
  std::string manifest = ReadFile(base + "/manifest");
  // Group 1 is the target's name, group 2 the rest of the line up to a '#'. "a.dat archive # big"
  // gives "a.dat" and " archive ", so a word in a remark cannot turn a whole file into an archive
  // target.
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

// Turns "   - C: 5120 bytes " into "   - C: N bytes ". The patch must still exist when this is
// called, since canonical throws for a missing path.
std::string Masked(const std::string& out, const std::string& patch) {
  std::string text = std::regex_replace(out, std::regex("   - ([A-Z]): [0-9]+ bytes "), "   - $1: N bytes ");
  std::string path = fs::canonical(patch).string();
  for (size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "PATCH");
  return text;
}

ProcessResult RunFaulty(const std::string& game, const std::string& patchCopy, const std::vector<std::string>& env,
                        const RunOptions& options) {
#ifdef _WIN32
  ProcessResult r = RunProgramWithEnvironment({patchCopy}, env, "y", game);
  r.out = StreamAsText(r.out);
  return r;
#endif
  // env sets the NAME=VALUE arguments and then runs the patch in its own place, so the variables
  // reach that run without touching the test's environment.
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(patchCopy);
  return RunProgram(argv, "y", game, options);
}

// A line "writes 12" becomes report["writes"] = "12"; a word with nothing after it maps to an
// empty string, and a name that comes twice keeps its last value. A missing file gives an empty
// map.
std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::string text = FileExists(path) ? ReadFile(path) : "";
  std::regex line("(\\w+) ?(\\S*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    report[(*it)[1]] = (*it)[2];
  return report;
}

// An empty `manifest` stands for the demo's own. The patch has a fixed name in `dir`, so two
// patches needed at once want two folders.
std::string FaultyPatch(const std::string& dir, std::string manifest, bool compact) {
  Demo& demo = GetDemo();
  if (manifest.empty()) manifest = demo.dir.path() + "/demo/manifest";
  std::string path = dir + "/orvex110-faulty";
  std::string out = dir + "/rebuild";
  std::vector<std::string> args{PATCHTOOL_PATH, "build", "--stub", ORVEXUPD_FAULTY_PATH, "--old",
                                demo.dir.path() + "/demo/old", "--new", demo.dir.path() + "/demo/new", "--manifest",
                                manifest, "-o", path};
  if (!compact) args.push_back("--classic");
  ProcessResult r = RunProgram(args, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

}  // namespace testsupport
