// JSON text for the tool's --json output.
#include "tools/json.h"

#include <cstdint>
#include <cstdio>

#include "platform/utf8.h"

namespace tool {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint8_t c = p[i];
    uint32_t codePoint;
    size_t sequence = c >= 0x80 ? Utf8Sequence(p + i, text.size() - i, &codePoint) : 1;
    char esc[8];
    if (sequence > 1) {
      out.append(text, i, sequence);  // a UTF-8 character as it is
    } else if (sequence == 0) {
      // A byte of no UTF-8 sequence: the lone surrogate U+DC80-U+DCFF that
      // stands for it, so every name's bytes can be read back.
      snprintf(esc, sizeof esc, "\\u%04x", 0xDC00 + c);
      out += esc;
      sequence = 1;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += (char)c;
    }
    i += sequence;
  }
  return out + "\"";
}

}  // namespace tool
