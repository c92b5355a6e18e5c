// How the tool's texts show what they did not write themselves: names and
// paths from files or the command line with their control bytes escaped, so
// that no name can move the cursor or change the terminal, and counts with
// the noun in the number it needs.
#pragma once

#include <cstdint>
#include <string>

namespace tool {

// `text` with every control byte (below 0x20, and 0x7F) written as \xHH
// ("\x1b"); every other byte as it is. Every line the tool prints, on
// standard output or standard error, passes its names through this (JSON
// output has its own escapes, tools/json.h).
std::string Printable(const std::string& text);

// "1 target", "2 targets", "0 targets"; `plural` where it is not the noun
// and an "s" ("entry", "entries").
std::string Counted(uint64_t n, const std::string& noun, const std::string& plural = "");

// The verb after "N of M ...": "is" for one, "are" otherwise.
inline const char* IsOrAre(uint64_t n) { return n == 1 ? "is" : "are"; }

}  // namespace tool
