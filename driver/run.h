// The whole update run, from the banner to the closing lines.
#pragma once

#include "payload/run_state.h"

// The whole update run; returns the process's exit status (0 completed).
int RunPatch(const char* argv0);
