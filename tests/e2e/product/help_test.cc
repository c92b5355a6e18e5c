// The manuals agree with the programs: every command that `patchtool --help`
// lists (and every archive subcommand) has help beginning with its usage
// line and a section of its own in man/patchtool.1 that gives the same
// synopsis and every option the help names; every failure text the updater
// can print is in man/orvexupd.1 and in the README's section for players.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;

namespace {

std::string Source(const std::string& relative) {
  return ReadFile(std::string(ORVEX_SOURCE_DIR) + "/" + relative);
}

// Every run of white space as one blank, as text wrapped anywhere reads.
std::string Collapsed(const std::string& text) {
  std::string collapsed;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += blank ? ' ' : c;
  }
  return collapsed;
}

// Roff as the reader sees it: font changes and zero-width escapes dropped,
// escaped hyphens and blanks plain, quotes of macro arguments dropped,
// every run of white space one blank.
std::string Plain(const std::string& roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); ++i) {
    char c = roff[i];
    if (c == '\\' && i + 1 < roff.size()) {
      char next = roff[i + 1];
      if (next == 'f' && i + 2 < roff.size()) {
        i += 2;  // \fB, \fI, \fR, \fP
        continue;
      }
      if (next == '-' || next == ' ' || next == 'e') {
        out += next == 'e' ? '\\' : next;
        ++i;
        continue;
      }
      if (next == '&' || next == '%') {
        ++i;
        continue;
      }
      if (next == '(' && i + 3 < roff.size()) {
        i += 3;  // \(lq and the like
        out += '"';
        continue;
      }
    }
    if (c == '"') continue;
    out += c;
  }
  return Collapsed(out);
}

// The sections of a manual: heading (the text of a .SS line) -> its body,
// up to the next .SS or .SH.
std::map<std::string, std::string> Subsections(const std::string& roff) {
  std::map<std::string, std::string> sections;
  std::string heading, body;
  bool inSection = false;
  auto flush = [&] {
    if (inSection) sections[heading] = Plain(body);
  };
  for (const std::string& line : Lines(roff)) {
    if (line.compare(0, 4, ".SS ") == 0 || line.compare(0, 4, ".SH ") == 0) {
      flush();
      inSection = line[2] == 'S' && line[1] == 'S';
      heading = Plain(line.substr(4));
      while (!heading.empty() && heading.back() == ' ') heading.pop_back();
      body.clear();
      continue;
    }
    body += line + "\n";
  }
  flush();
  return sections;
}

// The commands of a listing: the first word of each indented line after
// the line `header`, up to the first blank line.
std::vector<std::string> ListedCommands(const std::string& help, const std::string& header) {
  std::vector<std::string> commands;
  bool inList = false;
  for (const std::string& line : Lines(help)) {
    if (line == header) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    if (line.empty()) break;
    std::smatch m;
    if (std::regex_match(line, m, std::regex("  ([a-z]+)  .*"))) commands.push_back(m[1]);
  }
  return commands;
}

// Every option a help text names: -x or --word-word, standing alone.
std::set<std::string> OptionsIn(const std::string& help) {
  std::set<std::string> options;
  std::regex option("(^|[\\s\\[|'])(--?[a-z][a-z-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) options.insert((*it)[2]);
  return options;
}

struct Command {
  std::string name;  // "build", "archive list"
  std::string help;
  int status;        // of the --help run
  std::string err;
};

// Every command and archive subcommand with its help, as the tool lists them.
std::vector<Command> EveryCommand() {
  std::vector<Command> commands;
  ProcessResult top = Tool({"--help"});
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(StreamAsText(top.out).rfind("usage: patchtool COMMAND", 0), 0u) << top.out;
  EXPECT_EQ(top.err, "");
  for (const std::string& name : ListedCommands(StreamAsText(top.out), "commands:")) {
    ProcessResult r = Tool({name, "--help"});
    commands.push_back({name, StreamAsText(r.out), r.status, r.err});
    if (name != "archive") continue;
    std::regex sub("  patchtool archive ([a-z]+) .*");
    for (const std::string& line : Lines(StreamAsText(r.out))) {
      std::smatch m;
      if (!std::regex_match(line, m, sub)) continue;
      ProcessResult s = Tool({"archive", m[1], "--help"});
      commands.push_back({"archive " + m[1].str(), StreamAsText(s.out), s.status, s.err});
    }
  }
  return commands;
}

TEST(Help, ToolListsItsCommands) {
  std::vector<Command> commands = EveryCommand();
  std::set<std::string> names;
  for (const Command& c : commands) names.insert(c.name);
  // What the tool is known to offer; a command dropped from the listing
  // would go unchecked by the tests below.
  for (const char* expected : {"build", "info", "verify", "check", "archive", "demo", "archive list",
                               "archive extract", "archive pack", "archive verify"})
    EXPECT_TRUE(names.count(expected)) << expected << " is not listed by patchtool --help";
}

TEST(Help, EveryCommandHasHelpBeginningWithItsUsage) {
  for (const Command& c : EveryCommand()) {
    SCOPED_TRACE(c.name);
    std::string prefix = "usage: patchtool " + c.name;
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.help.compare(0, prefix.size(), prefix), 0) << c.help;
    EXPECT_TRUE(c.help.size() > prefix.size() && (c.help[prefix.size()] == ' ' || c.help[prefix.size()] == '\n'))
        << c.help;
  }
}

TEST(Help, ManualHasASectionForEveryCommandWithItsSynopsisAndOptions) {
  std::string manual = Source("man/patchtool.1");
  ASSERT_FALSE(manual.empty());
  std::map<std::string, std::string> sections = Subsections(manual);
  std::string whole = Plain(manual);
  for (const Command& c : EveryCommand()) {
    SCOPED_TRACE(c.name);
    auto section = sections.find(c.name);
    ASSERT_NE(section, sections.end()) << "man/patchtool.1 has no .SS heading \"" << c.name << "\"";
    std::string usage = Lines(c.help).front().substr(std::string("usage: ").size());
    size_t synopsis = section->second.find(usage);
    EXPECT_NE(synopsis, std::string::npos)
        << "the section does not give the synopsis \"" << usage << "\":\n" << section->second;
    // Each option is described, not only named in the synopsis.
    std::string described = section->second;
    if (synopsis != std::string::npos) described.erase(synopsis, usage.size());
    for (const std::string& option : OptionsIn(c.help)) {
      if (option == "--help") {
        // Documented once, for every command, under OPTIONS.
        EXPECT_NE(whole.find("--help"), std::string::npos);
        continue;
      }
      EXPECT_TRUE(std::regex_search(described, std::regex("(^|[^-a-z])" + option + "([^-a-z]|$)")))
          << option << " is not described in the section";
    }
  }
}

TEST(Help, ManualDescribesNoCommandTheToolLacks) {
  std::set<std::string> names;
  for (const Command& c : EveryCommand()) names.insert(c.name);
  for (const auto& [heading, body] : Subsections(Source("man/patchtool.1")))
    EXPECT_TRUE(names.count(heading)) << "man/patchtool.1 describes \"" << heading << "\", which patchtool lacks";
}

TEST(Help, ManualGivesTheToolsOwnOptionsAndExitStatuses) {
  ProcessResult top = Tool({"--help"});
  std::string manual = Plain(Source("man/patchtool.1"));
  for (const std::string& option : OptionsIn(StreamAsText(top.out)))
    EXPECT_NE(manual.find(option), std::string::npos) << option;
  // The statuses the tool's help names.
  for (const char* status : {".TP .B 0 ", ".TP .B 1 ", ".TP .B 2 "})
    EXPECT_NE(manual.find(status), std::string::npos) << status;
}

// ---- the updater's texts --------------------------------------------------------

// Every text the updater reports through PatchError, as a pattern in which
// each argument ("%s", a number) stands for any word.
std::vector<std::string> UpdaterReports() {
  std::vector<std::string> texts;
  std::regex call("PatchError\\(\"((?:[^\"\\\\]|\\\\.)*)\"(\\s*PRIu64\\s*\"((?:[^\"\\\\]|\\\\.)*)\")?");
  for (const char* dir : {"driver", "payload", "checksum", "update", "platform"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ORVEX_SOURCE_DIR) + "/" + dir)) {
      if (entry.path().extension() != ".cc") continue;
      std::string code = ReadFile(entry.path().string());
      for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) {
        // "%" PRIu64 " bytes ...": the number as a conversion of its own.
        std::string text = (*it)[1].str() + ((*it)[2].matched ? std::string("u") + (*it)[3].str() : "");
        texts.push_back(text);
      }
    }
  }
  return texts;
}

std::regex AsPattern(const std::string& text) {
  std::string pattern;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text.compare(i, 2, "%%") != 0) {
      while (i < text.size() && !isalpha((unsigned char)text[i])) ++i;  // the flags of the conversion
      pattern += "[^ ]+";
      continue;
    }
    if (strchr("\\^$.|?*+()[]{}", text[i])) pattern += '\\';
    pattern += text[i];
  }
  return std::regex(pattern);
}

// The checksum engine's reports that a run can print (its self-check of the
// program's own file is not part of a run).
const char* const kEngineReports[] = {
    "ERROR: (ValidateFP) File Read Error!",
    "ERROR: (ValidateFP) File Seek Error!",
    "MEMORY ERROR: (CRCMem) Cannot Allocate buffer memory.",
};

std::string ReadmeSection(const std::string& readme, const std::string& heading) {
  size_t start = readme.find("\n## " + heading + "\n");
  if (start == std::string::npos) return "";
  size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Document {
  const char* what;
  std::string text;
};

TEST(Help, UpdaterManualAndReadmeGiveEveryFailureText) {
  std::vector<std::string> reports = UpdaterReports();
  // A scan that finds little is a broken scan, not a documented program.
  ASSERT_GE(reports.size(), 20u);
  const Document documents[] = {
      {"man/orvexupd.1", Plain(Source("man/orvexupd.1"))},
      {"README.md, Updating your game", Collapsed(ReadmeSection(Source("README.md"), "Updating your game"))},
  };
  for (const Document& d : documents) {
    SCOPED_TRACE(d.what);
    ASSERT_FALSE(d.text.empty());
    for (const std::string& text : reports)
      EXPECT_TRUE(std::regex_search(d.text, AsPattern(text))) << "\"" << text << "\" is not in " << d.what;
    for (const char* text : kEngineReports) EXPECT_NE(d.text.find(text), std::string::npos) << text;
  }
}

TEST(Help, UpdaterManualGivesItsExitStatusesAndTheQuestion) {
  std::string manual = Plain(Source("man/orvexupd.1"));
  for (const char* text : {".SH EXIT STATUS", ".TP .B 0 ", ".TP .B 1 ", "Do you wish to continue? [y/N]",
                           "Nothing is opened, checked or changed before the answer."})
    EXPECT_NE(manual.find(text), std::string::npos) << text;
}

// The texts of patchtool's refusals and warnings, and the options that
// govern them, in the manual and in the README's sections for makers.
TEST(Help, ManualAndReadmeGiveTheToolsRefusalsAndWarnings) {
  const std::string readme = Source("README.md");
  const Document documents[] = {
      {"man/patchtool.1", Plain(Source("man/patchtool.1"))},
      {"README.md, Making a patch and Looking inside an archive",
       Collapsed(ReadmeSection(readme, "Making a patch") + ReadmeSection(readme, "Looking inside an archive"))},
  };
  const char* const texts[] = {
      "--force",
      "--strict",
      "(--strict)",
      "targets are missing in --old; the patch will create them, and a checked one must then be absent",
      "no target differs between --old",
      "are the same folder",
      "this folder does not look like the 1.00.S installation",
      "not a patch, or cut short (no trailer at its end)",
      "not a resource archive (",
      "\\x1b",
  };
  for (const Document& d : documents) {
    SCOPED_TRACE(d.what);
    ASSERT_FALSE(d.text.empty());
    for (const char* text : texts) EXPECT_NE(d.text.find(text), std::string::npos) << "\"" << text << "\" is not in " << d.what;
  }
}

TEST(Help, UpdaterHelpAndVersionAgreeWithItsManual) {
  ProcessResult help = RunProgram({ORVEXUPD_PATH, "--help"}, "", "");
  EXPECT_EQ(help.status, 0);
  std::string text = StreamAsText(help.out);
  ASSERT_EQ(text.compare(0, 16, "usage: orvexupd "), 0) << text;
  std::string manual = Source("man/orvexupd.1");
  size_t from = manual.find(".SH OPTIONS"), to = manual.find(".SH OUTPUT");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
  std::string options = Plain(manual.substr(from, to - from));
  std::set<std::string> named = OptionsIn(text);
  EXPECT_EQ(named, (std::set<std::string>{"--help", "--version"}));
  for (const std::string& option : named) {
    EXPECT_NE(options.find(".TP .B " + option + " "), std::string::npos) << option << " is not under OPTIONS";
    EXPECT_NE(Collapsed(ReadmeSection(Source("README.md"), "Updating your game")).find(option), std::string::npos)
        << option << " is not in the README";
  }
#ifdef _WIN32
  ProcessResult slash = RunProgram({ORVEXUPD_PATH, "/?"}, "", "");  // as Windows programs answer
  EXPECT_EQ(slash.status, 0);
  EXPECT_EQ(slash.out, help.out);
#endif
  ProcessResult version = RunProgram({ORVEXUPD_PATH, "--version"}, "", "");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(StreamAsText(version.out), std::regex("orvexupd [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

}  // namespace
