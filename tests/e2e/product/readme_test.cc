// The README's sample sessions, run as they are written: the player's run
// of the demo patch under "Updating your game", the maker's warnings under
// "Making a patch", and every command of the modder's round trip under
// "Changing a resource" in a scratch folder. What each prints is compared
// with the lines the README shows under it. Figures that depend on the
// machine are left aside: the free space, the folder the run is in, the
// updater's size (and so the patch's length), and the lines the README
// leaves out as "...". Everything else, the payload's size and checksums
// included, must be what the programs print.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

// The lines of the block fenced as ````kind` in the README's section
// `title`, the first such block or the `which`th after it.
std::vector<std::string> SectionBlock(const std::string& readme, const std::string& title, const std::string& kind,
                                      int which = 0) {
  size_t section = readme.find("\n## " + title + "\n");
  if (section == std::string::npos) return {};
  const std::string fence = "```" + kind + "\n";
  size_t next = readme.find("\n## ", section + 1);
  size_t begin = section, end = section;
  for (int i = 0; i <= which; ++i) {
    begin = readme.find(fence, end);
    if (begin == std::string::npos || (next != std::string::npos && begin > next)) return {};
    end = readme.find("\n```", begin + 1);
    if (end == std::string::npos) return {};
    end += 4;
  }
  return Lines(readme.substr(begin + fence.size(), end - 4 - begin - fence.size()));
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

  // What the README quotes of --help and --version (the seal aside, which
  // covers the updater's program).
  size_t from = readme.find("\n## Updating your game\n"), to = readme.find("\n## ", from + 1);
  std::string section = readme.substr(from, to - from);
  for (char& c : section) c = c == '\n' ? ' ' : c;
  const std::regex seal("seal 0x[0-9A-F]{8}");
  section = std::regex_replace(section, seal, "seal 0x#");
  std::vector<std::string> help = Lines(RunProgram({game + "/orvex110", "--help"}, "", game).out);
  ASSERT_GE(help.size(), 2u);
  const std::string names = help[1].substr(0, help[1].find(':'));
  EXPECT_NE(section.find("(\"" + names + "\")"), std::string::npos) << names;
  std::vector<std::string> version = Lines(RunProgram({game + "/orvex110", "--version"}, "", game).out);
  ASSERT_EQ(version.size(), 2u);
  const std::string identity = std::regex_replace(version[1], seal, "seal 0x#");
  EXPECT_NE(section.find("(`" + identity + "`)"), std::string::npos) << identity;
}

// The maker's warnings the README shows under "Making a patch", each from
// a build of the demo's folders (as v100 and v110) that draws it.
TEST(Readme, MakersWarningsAreWhatTheBuildPrints) {
  const std::string readme = ReadFile(std::string(ORVEX_SOURCE_DIR) + "/README.md");
  const std::vector<std::string> expected = SectionBlock(readme, "Making a patch", "text", 1);
  ASSERT_GE(expected.size(), 6u) << "the README shows no warnings of the build";
  TempDir dir;
  ASSERT_EQ(Tool({"demo", dir / "demo"}).status, 0);
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> fill;  // v100, v110 and the manifest
    std::string newFolder;                                // --new, as given
  };
  const std::string demo = dir.path() + "/demo";
  auto copy = [](const std::string& from, const std::string& to) { fs::copy(from, to, fs::copy_options::recursive); };
  const std::vector<Case> cases = {
      {"gaps of the manifest",
       [&](const std::string& f) {
         copy(demo + "/old", f + "/v100");
         copy(demo + "/new", f + "/v110");
         WriteFile(f + "/v100/readme.txt", "1");
         WriteFile(f + "/v110/readme.txt", "2");
         WriteFile(f + "/v100/old.txt", "old");
       },
       "v110"},
      {"most targets missing",
       [&](const std::string& f) {
         fs::create_directory(f + "/v100");
         for (const char* name : {"orvex.exe", "orvex.dat"}) fs::copy(demo + "/old/" + name, f + "/v100/" + name);
         copy(demo + "/new", f + "/v110");
       },
       "v110"},
      {"nothing differs",
       [&](const std::string& f) {
         copy(demo + "/old", f + "/v100");
         copy(demo + "/old", f + "/v110");
       },
       "v110"},
      {"the same folder", [&](const std::string& f) { copy(demo + "/old", f + "/v100"); }, "./v100"},
  };
  std::set<std::string> printed;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string folder = dir / ("case" + std::to_string(i));
    fs::create_directory(folder);
    cases[i].fill(folder);
    fs::copy(demo + "/manifest", folder + "/manifest");
    ProcessResult r = RunProgram({PATCHTOOL_PATH, "build", "--old", "v100", "--new", cases[i].newFolder, "--manifest",
                                  "manifest", "-o", "patch"},
                                 "", folder);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : Lines(r.err)) printed.insert(line);
  }
  for (const std::string& line : expected) EXPECT_EQ(printed.count(line), 1u) << "not printed: " << line;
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
