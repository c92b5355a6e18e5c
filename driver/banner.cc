// The banner. Its's frame goes
// straight into the text screen, its texts through the message output; the
// attributes are laid over both at the end so the panel's colours hold
// whatever the console output gave the printed characters.
#include "driver/banner.h"

#include "driver/messages.h"
#include "platform/console.h"

namespace {

constexpr int kBannerRows = 6;
constexpr int kBannerTextColumn = 5;
constexpr uint8_t kFrameAttribute = 0x78;  // dark grey on light grey
constexpr uint8_t kTitleAttribute = 0x74;  // red on light grey
constexpr uint8_t kBlankAttribute = 0x07;  // light grey on black
constexpr int kTitleRow = 2;

struct BannerCells {
  uint8_t bytes[kBannerRows * kScreenColumns * 2];
};

constexpr BannerCells MakeBannerImage() {
  BannerCells image{};
  for (int row = 0; row < kBannerRows; ++row) {
    for (int column = 0; column < kScreenColumns; ++column) {
      bool edge = column == 0 || column == kScreenColumns - 1;
      uint8_t character = 0x20;
      if (edge) {
        character = 0xDB;  // full block
      } else if (row == 0) {
        character = 0xDF;  // upper half block
      } else if (row == kBannerRows - 1) {
        character = 0xDC;  // lower half block
      }
      uint8_t attribute = row == kTitleRow && !edge ? kTitleAttribute : kFrameAttribute;
      image.bytes[(row * kScreenColumns + column) * 2] = character;
      image.bytes[(row * kScreenColumns + column) * 2 + 1] = attribute;
    }
  }
  return image;
}

constexpr BannerCells kBannerCells = MakeBannerImage();
static_assert(sizeof kBannerCells.bytes == 960, "BannerImage is 6 rows x 80 cells x 2 bytes");

constexpr int kRuleLength = 70;

struct RuleText {
  char text[kRuleLength + 1];
};

constexpr RuleText MakeRule() {
  RuleText rule{};
  for (int i = 0; i < kRuleLength; ++i) rule.text[i] = (char)0xCD;  // double horizontal line
  return rule;
}

constexpr RuleText kRule = MakeRule();

const char kTitle[] = "     Orvex: Umbrafall v1.00.S to v1.10.S  (Shareware) Patch";
const char kNotice[] = "     Copyright (C) Tarqs. All rights reserved.";
static_assert(sizeof kNotice - 1 <= 70, "the maker's notice fits one banner line");

const uint8_t* BannerRow(int row) { return kBannerCells.bytes + row * kScreenColumns * 2; }

// The PC's screen services, under the names the banner's steps use.
void SetTextMode() { ScreenSetTextMode(); }

void DrawBannerImage() {
  for (int row = 0; row < kBannerRows; ++row) ScreenWriteRow(row, BannerRow(row), kScreenColumns);
  uint8_t blank[kScreenColumns * 2];
  for (int column = 0; column < kScreenColumns; ++column) {
    blank[column * 2] = 0x20;
    blank[column * 2 + 1] = kBlankAttribute;
  }
  ScreenWriteRow(kBannerRows, blank, kScreenColumns);
}

int GetCursorRow() { return ScreenCursorRow(); }

void SetCursorPos(int row, int column) { ScreenSetCursor(row, column); }

void ApplyBannerAttributes() {
  for (int row = 0; row < kBannerRows; ++row) ScreenWriteRowAttributes(row, BannerRow(row), kScreenColumns);
}

}  // namespace

const uint8_t* const kBannerImage = kBannerCells.bytes;

void ShowBanner() {
  SetTextMode();
  DrawBannerImage();
  PrintLine("");
  const char* const texts[4] = {kRule.text, kTitle, kRule.text, kNotice};
  for (const char* text : texts) {
    SetCursorPos(GetCursorRow(), kBannerTextColumn);
    PrintLine(text);
  }
  ApplyBannerAttributes();
}
