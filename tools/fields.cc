// Fields of the on-disk records as the maker's tool prints them.
#include "tools/fields.h"

#include <cstdio>
#include <cstring>

namespace tool {

std::string Hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace tool
