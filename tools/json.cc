// JSON text for the tool's --json output.
#include "tools/json.h"

#include <cstdio>

namespace tool {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Names are bytes, not UTF-8: every byte outside ASCII becomes
          // the code point of the same value, so the output stays valid.
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += (char)c;
        }
    }
  }
  return out + "\"";
}

}  // namespace tool
