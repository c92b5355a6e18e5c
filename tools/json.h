// JSON text for the tool's --json output.
#pragma once

#include <string>

namespace tool {

// `text` as a JSON string, quotes included. Names are bytes, shown as UTF-8:
// a well-formed UTF-8 character is written as it is, control bytes and 0x7F
// as \u00XX, and each byte of no well-formed sequence (0xXX) as the lone
// surrogate \uDCXX, U+DC00 + 0xXX, so the bytes can be read back.
std::string JsonString(const std::string& text);

}  // namespace tool
