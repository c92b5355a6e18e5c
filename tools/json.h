// JSON text for the tool's --json output.
#pragma once

#include <string>

namespace tool {

// `text` as a JSON string, quotes included. Names are bytes, not UTF-8:
// control bytes and every byte from 0x7F up are written as \u00XX.
std::string JsonString(const std::string& text);

}  // namespace tool
