// The banner at the top of the screen and the progress spinner.
#pragma once

#include <cstdint>

// Spinner steps since the program started; never reset, wraps at 65536.
extern uint16_t g_spinnerCounter;

// The banner's 6 rows x 80 cells (character, attribute), as drawn.
extern const uint8_t* const kBannerImage;

// Sets the text mode and draws the banner: frame, rule, title, rule and the
// maker's notice; leaves the cursor at row 5, column 0.
void ShowBanner();

// One spinner step at the cursor: the next of "-\|/" and a backspace. Does
// nothing (counter untouched) while standard output is quiet.
void SpinProgress();
