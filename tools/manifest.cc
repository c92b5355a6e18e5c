// Reading the manifest of a build.
#include "tools/manifest.h"

#include <sstream>

#include "format/payload_format.h"
#include "platform/names.h"
#include "tools/errors.h"
#include "tools/text_files.h"
#include "tools/wording.h"
#include "tools/words.h"

namespace tool {

namespace {

// A name that would fill all kNameField bytes is already too long.
constexpr size_t kMaxTargetName = kNameField - 1;

}  // namespace

std::string ManifestWhere(const std::string& path, int line) { return path + ":" + std::to_string(line) + ": "; }

std::vector<ManifestTarget> ParseManifest(const std::string& text, const std::string& path) {
  std::vector<ManifestTarget> targets;
  std::istringstream lines(WithoutUtf8Mark(text));
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Counted before a line can be skipped, so blank and comment lines count too and the number in
    // a message is the line's place in the file.
    ++number;
    RequireUtf8Line(line, path, number, "manifest");
    std::string where = ManifestWhere(path, number);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a line ended CR LF
    std::vector<std::string> words;
    for (const Token& token : Tokens(line, where, '#')) words.push_back(token.text);
    if (words.empty()) continue;  // blank or comment only
    ManifestTarget target;
    target.name = words[0];
    target.line = number;
    if (target.name.size() > kMaxTargetName)
      throw ToolError(where + "target name '" + target.name + "' is longer than " + Counted(kMaxTargetName, "byte"));
    if (!IsPlainTargetName(target.name.c_str()))
      throw ToolError(where + "target name '" + target.name +
                      "' is not a plain file name (the updater refuses it)");
    for (size_t w = 1; w < words.size(); ++w) {
      const std::string& word = words[w];
      // The pointer leads to the member the word sets, so one test serves both words: in "a.dat
      // archive archive" the second "archive" finds its flag already true and is refused.
      bool* flag = word == "nocheck" ? &target.nocheck : word == "archive" ? &target.archive : nullptr;
      if (flag == nullptr)
        throw ToolError(where + "unknown word '" + word + "' (expected 'nocheck' or 'archive')");
      if (*flag) throw ToolError(where + "word '" + word + "' given twice");
      *flag = true;
    }
    for (const ManifestTarget& earlier : targets) {
      if (NamesEqualFolded(earlier.name.c_str(), target.name.c_str()))
        throw ToolError(where + "target '" + target.name + "' is already listed on line " +
                        std::to_string(earlier.line) + " (names ignore letter case)");
    }
    targets.push_back(target);
    // Tested after the push, so exactly kMaxEntries targets pass and the error names the line of
    // the first one too many.
    if (targets.size() > kMaxEntries)
      throw ToolError(where + "more than " + std::to_string(kMaxEntries) + " targets (the updater's directory limit)");
  }
  // Reached by an empty file and by one of comments alone; no single line is at fault, so the
  // message has the path without a number.
  if (targets.empty()) throw ToolError(path + ": no targets");
  return targets;
}

}  // namespace tool
