// The README's sample session of a modder's round trip, run as it is
// written: every command of its console block in a scratch folder, and what
// each prints compared with the lines the README shows under it. Figures
// that depend on the machine are left aside: the free space, the updater's
// size (and so the patch's length), and the lines the README leaves out as
// "...". Everything else, the payload's size and checksums included, must
// be what the programs print.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

struct Step {
  std::string command;
  std::vector<std::string> expected;
};

// The console block of the README's section `title`: each "$ " line a
// command, the lines up to the next one what it prints.
std::vector<Step> ConsoleSteps(const std::string& readme, const std::string& title) {
  std::vector<Step> steps;
  size_t section = readme.find("\n## " + title + "\n");
  if (section == std::string::npos) return steps;
  size_t begin = readme.find("```console\n", section);
  size_t end = readme.find("\n```", begin + 1);
  if (begin == std::string::npos || end == std::string::npos) return steps;
  for (const std::string& line : Lines(readme.substr(begin + 11, end - begin - 11))) {
    if (line.rfind("$ ", 0) == 0)
      steps.push_back({line.substr(2), {}});
    else if (!steps.empty())
      steps.back().expected.push_back(line);
  }
  return steps;
}

// A line as compared: the spinner's steps (a character and a backspace)
// out, trailing blanks out, the machine's figures masked.
std::string Comparable(std::string line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (i + 1 < line.size() && line[i + 1] == '\b') {
      ++i;
      continue;
    }
    if (line[i] != '\b') out += line[i];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out = std::regex_replace(out, std::regex("^   - C: [0-9]+ bytes -> OK!$"), "   - C: # bytes -> OK!");
  out = std::regex_replace(out, std::regex(", [0-9]+ bytes \\(payload ([0-9]+ bytes?) behind a [0-9]+-byte updater\\)$"),
                           ", # bytes (payload $1 behind a #-byte updater)");
  return out;
}

TEST(Readme, ModdersRoundTripPrintsWhatTheReadmeShows) {
  const std::string readme = ReadFile(std::string(ORVEX_SOURCE_DIR) + "/README.md");
  std::vector<Step> steps = ConsoleSteps(readme, "Changing a resource");
  ASSERT_GE(steps.size(), 10u) << "the README's round trip has no console block";
  TempDir dir;
  ASSERT_EQ(Tool({"demo", dir / "demo"}).status, 0);

  // One shell runs every command in order (a `cd` holds for those after
  // it), with a marker line in front of each one's output.
  const std::string marker = "@@@ step ";
  std::string script;
  for (size_t i = 0; i < steps.size(); ++i)
    script += "echo '" + marker + std::to_string(i) + "'; { " + steps[i].command + "; } 2>&1\n";
  const std::string bin = fs::path(PATCHTOOL_PATH).parent_path().string();
  ProcessResult r = RunProgramWithEnvironment({"/bin/sh", "-c", script},
                                              {"PATH=" + bin + ":/usr/bin:/bin"}, "y", dir.path());
  EXPECT_EQ(r.status, 1) << "the last command, archive diff, finds the stamp\n" << r.out;

  std::vector<std::vector<std::string>> printed;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind(marker, 0) == 0)
      printed.emplace_back();
    else if (!printed.empty())
      printed.back().push_back(line);
  }
  ASSERT_EQ(printed.size(), steps.size()) << r.out;
  // The README ran in /tmp/rt.
  const std::string real = fs::canonical(dir.path()).string();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("$ " + steps[i].command);
    std::vector<std::string> actual;
    for (std::string line : printed[i]) {
      for (size_t at; (at = line.find(real)) != std::string::npos;) line.replace(at, real.size(), "/tmp/rt");
      actual.push_back(Comparable(line));
    }
    size_t k = 0;
    for (size_t j = 0; j < steps[i].expected.size(); ++j) {
      const std::string& want = steps[i].expected[j];
      if (want == "...") {
        // Any lines, up to the one the README shows next.
        const std::string next = j + 1 < steps[i].expected.size() ? Comparable(steps[i].expected[j + 1]) : "";
        while (k < actual.size() && actual[k] != next) ++k;
        continue;
      }
      ASSERT_LT(k, actual.size()) << "missing: " << want;
      EXPECT_EQ(actual[k], Comparable(want));
      ++k;
    }
    EXPECT_EQ(k, actual.size()) << "printed more than the README shows";
  }
}

#endif

}  // namespace
