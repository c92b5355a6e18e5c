// The maker's text files: UTF-8, a byte order mark allowed first.
#include "tools/text_files.h"

#include "platform/utf8.h"
#include "tools/errors.h"

namespace tool {

std::string WithoutUtf8Mark(const std::string& text) {
  return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
}

void RequireUtf8Line(const std::string& line, const std::string& path, int number, const char* what) {
  if (!IsUtf8(line.data(), line.size()))
    throw ToolError(path + ":" + std::to_string(number) + ": not UTF-8 text (save the " + what + " as UTF-8)");
}

}  // namespace tool
