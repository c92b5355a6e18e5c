// How the tool's texts show names and counts.
#include "tools/wording.h"

#include <cstdio>

namespace tool {

// Builds the text the tool shows for names and counts, each as a new string.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned, the bytes of a UTF-8 sequence (0x80 and up) stay above 0x20 and are not
  // escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += (char)c;
    }
  }
  return out;
}

std::string Counted(uint64_t n, const std::string& noun, const std::string& plural) {
  return std::to_string(n) + " " + (n == 1 ? noun : plural.empty() ? noun + "s" : plural);
}

}  // namespace tool
