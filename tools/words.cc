// Splitting a line of the tool's text files into words.
#include "tools/words.h"

#include "tools/errors.h"

namespace tool {

// Cuts a line into words in one scan from left to right with a single index. Each round skips
// blanks, stops at the line's end or the comment byte, then reads a quoted word, decoding its
// escapes, or a bare word. Bad quoting throws with the caller's `where` in front, so no partial
// list comes back.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<Token> Tokens(const std::string& line, const std::string& where, char comment) {
  std::vector<Token> tokens;
  size_t i = 0;
  auto blank = [&line](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  auto ends = [&](size_t at) { return blank(at) || (comment != '\0' && line[at] == comment); };
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size() || (comment != '\0' && line[i] == comment)) break;
    Token token;
    if (line[i] == '"') {
      token.quoted = true;
      bool closed = false;
      for (++i; i < line.size();) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if ((unsigned char)c < 0x20 || c == 0x7F)
          throw ToolError(where + "a control byte in a quoted name (write it as \\xHH)");
        if (c != '\\') {
          token.text += c;
          continue;
        }
        // A backslash as the line's last byte yields NUL here, which ends in the unknown escape
        // error.
        char e = i < line.size() ? line[i++] : '\0';
        if (e == '"' || e == '\\') {
          token.text += e;
        } else if (e == 'x' && i + 2 <= line.size() && HexDigit(line[i]) >= 0 && HexDigit(line[i + 1]) >= 0) {
          // Both digits were checked above: \x1b gives 1 * 16 + 11 = 27.
          token.text += (char)(HexDigit(line[i]) * 16 + HexDigit(line[i + 1]));
          i += 2;
        } else {
          throw ToolError(where + "an unknown escape in a quoted name (\\xHH, \\\" and \\\\ are known)");
        }
      }
      if (!closed) throw ToolError(where + "a quoted name is not closed");
      // With '#' as the comment byte, "a"#x gives the word a, while "a"b is refused.
      if (i < line.size() && !ends(i)) throw ToolError(where + "a blank must follow a quoted name");
    } else {
      while (i < line.size() && !ends(i)) token.text += line[i++];
      if (token.text.find('"') != std::string::npos) throw ToolError(where + "a '\"' inside a word");
    }
    tokens.push_back(token);
  }
  return tokens;
}

}  // namespace tool
