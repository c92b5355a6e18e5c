// Command-line parsing for the tool's commands.
#include "tools/arguments.h"

#include <algorithm>

namespace tool {

// Sorts arguments into option values, flags and positionals in one pass from left to right,
// checked against the command's Syntax. Bad usage goes through UsageFail, which throws, so a
// returned ParsedArgs holds only listed options. Acting on help and demanding required options are
// left to the caller.
void UsageFail(const Syntax& syntax, const std::string& message) {
  throw UsageError(syntax.command + ": " + message + " (see " + syntax.command + " --help)");
}

ParsedArgs ParseArgs(const Syntax& syntax, const std::vector<std::string>& args) {
  ParsedArgs parsed;
  auto has = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is positional too.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    size_t eq = arg.find('=');
    // Only a long option is split, at its first '=': --old=a=b gives the value a=b.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (has(syntax.valueOptions, name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) UsageFail(syntax, "option " + name + " needs a value");
        // The next argument is taken even if it begins with '-': -o --force makes --force the
        // value.
        value = args[++i];
      }
      if (parsed.values.count(name)) UsageFail(syntax, "option " + name + " given twice");
      parsed.values[name] = value;
    } else if (has(syntax.flagOptions, name) && !inlineValue) {
      parsed.flags[name] = true;
    } else {
      UsageFail(syntax, "unknown option " + arg);
    }
  }
  return parsed;
}

}  // namespace tool
