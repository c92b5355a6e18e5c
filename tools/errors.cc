// How the maker's tool fails and warns.
#include "tools/errors.h"

#include <cstdio>

#include "tools/wording.h"

namespace tool {

void Warn(const std::string& message) { fprintf(stderr, "patchtool: warning: %s\n", Printable(message).c_str()); }

void PrintError(const std::string& message) { fprintf(stderr, "patchtool: %s\n", Printable(message).c_str()); }

}  // namespace tool
