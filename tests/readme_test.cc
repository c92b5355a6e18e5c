// The README's sample sessions, run as they are written: the player's run
// of the demo patch under "Updating your game", and every command of the
// modder's round trip under "Changing a resource" in a scratch folder. What
// each prints is compared with the lines the README shows under it. Figures
// that depend on the machine are left aside: the free space, the folder the
// run is in, the updater's size (and so the patch's length), and the lines
// the README leaves out as "...". Everything else, the payload's size and
// checksums included, must be what the programs print.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

// The lines of the first block fenced as ````kind` in the README's section
// `title`.
std::vector<std::string> SectionBlock(const std::string& readme, const std::string& title, const std::string& kind) {
  size_t section = readme.find("\n## " + title + "\n");
  if (section == std::string::npos) return {};
  const std::string fence = "```" + kind + "\n";
  size_t begin = readme.find(fence, section);
  size_t next = readme.find("\n## ", section + 1);
  if (begin == std::string::npos || (next != std::string::npos && begin > next)) return {};
  size_t end = readme.find("\n```", begin + 1);
  if (end == std::string::npos) return {};
  return Lines(readme.substr(begin + fence.size(), end - begin - fence.size()));
}

struct Step {
  std::string command;
  std::vector<std::string> expected;
};

// The console block of the README's section `title`: each "$ " line a
// command, the lines up to the next one what it prints.
std::vector<Step> ConsoleSteps(const std::string& readme, const std::string& title) {
  std::vector<Step> steps;
  for (const std::string& line : SectionBlock(readme, title, "console")) {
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

// The lines `printed` (with `real`, the scratch folder, shown as `shown`)
// compared one by one with the README's `expected`: a "..." there (indented
// or not) stands for any lines up to the one the README shows next, or up to
// the end.
void ExpectPrinted(const std::vector<std::string>& printed, const std::string& real, const std::string& shown,
                   const std::vector<std::string>& expected) {
  std::vector<std::string> actual;
  for (std::string line : printed) {
    for (size_t at; (at = line.find(real)) != std::string::npos;) line.replace(at, real.size(), shown);
    actual.push_back(Comparable(line));
  }
  size_t k = 0;
  for (size_t j = 0; j < expected.size(); ++j) {
    const std::string& want = expected[j];
    if (want.find_first_not_of(' ') == want.find("...") && want.ends_with("...")) {
      if (j + 1 == expected.size()) {
        k = actual.size();
        break;
      }
      const std::string next = Comparable(expected[j + 1]);
      while (k < actual.size() && actual[k] != next) ++k;
      continue;
    }
    ASSERT_LT(k, actual.size()) << "missing: " << want;
    EXPECT_EQ(actual[k], Comparable(want));
    ++k;
  }
  EXPECT_EQ(k, actual.size()) << "printed more than the README shows";
}

TEST(Readme, PlayersRunPrintsWhatTheReadmeShows) {
  const std::string readme = ReadFile(std::string(ORVEX_SOURCE_DIR) + "/README.md");
  const std::vector<std::string> expected = SectionBlock(readme, "Updating your game", "text");
  ASSERT_GE(expected.size(), 10u) << "the README's run of the patch has no text block";
  TempDir dir;
  ASSERT_EQ(Tool({"demo", dir / "demo"}).status, 0);
  // The README's player put the patch into the game's folder,
  // /home/you/orvex, and ran it there.
  fs::copy(dir / "demo/old", dir / "orvex", fs::copy_options::recursive);
  const std::string game = fs::canonical(dir / "orvex").string();
  fs::copy_file(dir / "demo/orvex110", game + "/orvex110");
  fs::permissions(game + "/orvex110", fs::perms(0755));
  ProcessResult r = RunProgram({game + "/orvex110"}, "y", game);
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectPrinted(Lines(r.out), game, "/home/you/orvex", expected);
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
    ExpectPrinted(printed[i], real, "/tmp/rt", steps[i].expected);
  }
}

#endif

}  // namespace
