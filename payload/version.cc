// The updater's version text (payload/version.h).
#include "payload/version.h"

#ifndef ORVEX_VERSION
#error "ORVEX_VERSION must be defined by the build (the project's version)"
#endif

extern const char kUpdaterVersion[] __attribute__((used)) = ORVEX_VERSION_MARKER ORVEX_VERSION;
