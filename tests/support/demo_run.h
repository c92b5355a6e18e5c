// The demo upgrade as the reliability tests run it: its old and new files,
// its targets in work order, the shipped patch and the same payload behind
// the fault layer's build of the updater.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace testsupport {

using Files = std::map<std::string, std::string>;

struct Demo {
  TempDir dir;
  Files oldFiles, newFiles;
  std::vector<std::string> order;  // targets in work order
  std::set<std::string> wholeFiles;
  std::string patch;
};

// The demo, generated once for the whole test program.
Demo& GetDemo();

void Install(const Files& files, const std::string& dir);

// A run's standard output with what differs between two patches by right
// (their paths, the free space the drive has at the moment) masked.
std::string Masked(const std::string& out, const std::string& patch);

// The fault layer's build in `game`, with the environment `env` (NAME=VALUE).
ProcessResult RunFaulty(const std::string& game, const std::string& patchCopy, const std::vector<std::string>& env,
                        const RunOptions& options = RunOptions());

// The counts the fault layer left in its ORVEX_FAULT_REPORT file.
std::map<std::string, std::string> ReadReport(const std::string& path);

// The faulty build's patch: the same payload behind the test build's image;
// with `manifest`, only the targets it names. Classic, as the demo's patch,
// unless `compact` (coded blocks, as build writes by default).
std::string FaultyPatch(const std::string& dir, std::string manifest = "", bool compact = false);

}  // namespace testsupport
