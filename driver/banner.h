// The banner at the top of the screen.
#pragma once

#include <cstdint>

// The banner's 6 rows x 80 cells (character, attribute), as drawn.
extern const uint8_t* const kBannerImage;

// Sets the text mode and draws the banner: frame, rule, title, rule and the
// maker's notice; leaves the cursor at row 5, column 0.
void ShowBanner();
