// The progress spinner: one step at the cursor for every piece of long work.
#pragma once

#include <cstdint>

// Spinner steps since the program started; never reset, wraps at 65536.
extern uint16_t g_spinnerCounter;

// One spinner step at the cursor: the next of "-\|/" and a backspace. Does
// nothing (counter untouched) while standard output is quiet.
void SpinProgress();
