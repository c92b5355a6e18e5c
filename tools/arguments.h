// Command-line parsing for the tool's commands: options with a value
// (--name VALUE or --name=VALUE), flags, and positional arguments; "--" ends
// the options. Bad usage is a UsageError (exit status 2).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/errors.h"

namespace tool {

struct Syntax {
  std::string command;                     // for messages: "patchtool build"
  std::vector<std::string> valueOptions;   // e.g. "--stub", "-o"
  std::vector<std::string> flagOptions;    // e.g. "--json"
};
struct ParsedArgs {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> positional;
  bool help = false;
  bool Has(const std::string& option) const { return values.count(option) != 0; }
  bool Flag(const std::string& option) const { return flags.count(option) != 0; }
};
ParsedArgs ParseArgs(const Syntax& syntax, const std::vector<std::string>& args);
// UsageError "COMMAND: MESSAGE (see COMMAND --help)".
[[noreturn]] void UsageFail(const Syntax& syntax, const std::string& message);

}  // namespace tool
