// Fields of the on-disk records as the maker's tool prints them: a 32-bit
// field in hexadecimal, a fixed-width name field as its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

// A 32-bit field as 0x%08X.
std::string Hex32(uint32_t value);
// The text of a fixed-width name field up to its NUL or its end.
std::string FieldText(const char* field, size_t width);

}  // namespace tool
