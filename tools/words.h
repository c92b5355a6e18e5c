// The words of a line of the tool's text files (the manifest, the archive
// listing): separated by blanks, and a word in double quotes may hold
// blanks, '#' and the escapes \xHH, \" and \\.
#pragma once

#include <string>
#include <vector>

namespace tool {

struct Token {
  std::string text;
  bool quoted = false;
};

// The value of a hexadecimal digit, -1 for any other byte.
int HexDigit(char c);

// The words of `line`. With `comment`, that byte outside quotes ends the
// line's words. ToolError "WHERE..." for a quoted word that is not closed,
// holds a control byte or an unknown escape, or is not followed by a blank
// (or the comment), and for a '"' inside an unquoted word.
std::vector<Token> Tokens(const std::string& line, const std::string& where, char comment = '\0');

}  // namespace tool
