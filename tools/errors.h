// How the maker's tool fails: a failed operation or check and bad usage are
// thrown as exceptions carrying their one line for standard error, and main
// catches them and sets the exit status. Warnings go out at once.
#pragma once

#include <stdexcept>
#include <string>

namespace tool {

// A failed operation or check: one line for standard error, exit status 1.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad usage: one line for standard error, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A warning line on standard error ("patchtool: warning: MESSAGE").
void Warn(const std::string& message);
// An error line on standard error ("patchtool: MESSAGE"), as main reports a
// ToolError.
void PrintError(const std::string& message);

// Both escape the control bytes of what they print (tools/wording.h), so a
// name in a message never reaches the terminal raw and a message stays one
// line.

}  // namespace tool
