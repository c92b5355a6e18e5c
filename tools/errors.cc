// How the maker's tool fails and warns.
#include "tools/errors.h"

#include <cstdio>

namespace tool {

void Warn(const std::string& message) { fprintf(stderr, "patchtool: warning: %s\n", message.c_str()); }

}  // namespace tool
