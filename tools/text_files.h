// The maker's text files (the build's manifest, the archive listing) are
// UTF-8: the byte order mark an editor may put first is dropped, and a line
// that is not UTF-8 (a file saved in a code page, say) is refused with its
// number, since a name read wrongly would build a patch that always fails.
#pragma once

#include <string>

namespace tool {

// `text` without a leading UTF-8 byte order mark.
std::string WithoutUtf8Mark(const std::string& text);

// ToolError "PATH:NUMBER: not UTF-8 text (save the WHAT as UTF-8)" when
// `line` is not well-formed UTF-8.
void RequireUtf8Line(const std::string& line, const std::string& path, int number, const char* what);

}  // namespace tool
