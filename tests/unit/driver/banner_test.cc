// The banner (cells, attributes, cursor and stream bytes) and the progress
// spinner (its cycle, its trace on the screen and in the stream, quiet mode).
#include <string>

#include <gtest/gtest.h>

#include "driver/banner.h"
#include "driver/spinner.h"
#include "platform/console.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/support.h"

namespace {

using testsupport::CapturedStdout;

int Character(int row, int column) { return ScreenCell(row, column) & 0xFF; }
int Attribute(int row, int column) { return ScreenCell(row, column) >> 8; }

// The characters of columns [from, to) of a row.
std::string Cells(int row, int from, int to) {
  std::string text;
  for (int c = from; c < to; ++c) text += (char)Character(row, c);
  return text;
}

const std::string kRule(70, '\xCD');
const std::string kTitle = "     Orvex: Umbrafall v1.00.S to v1.10.S  (Shareware) Patch";
const std::string kNotice = "     Copyright (C) Tarqs. All rights reserved.";

std::string Utf8Rule() {
  std::string rule;
  for (int i = 0; i < 70; ++i) rule += "═";
  return rule;
}

std::string Padded(const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); }

TEST(BannerTest, ImageIsTheFramedPanel) {
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 80; ++column) {
      const uint8_t* cell = kBannerImage + (row * 80 + column) * 2;
      bool edge = column == 0 || column == 79;
      uint8_t character = edge ? 0xDB : row == 0 ? 0xDF : row == 5 ? 0xDC : 0x20;
      uint8_t attribute = row == 2 && !edge ? 0x74 : 0x78;
      ASSERT_EQ(cell[0], character) << row << "," << column;
      ASSERT_EQ(cell[1], attribute) << row << "," << column;
    }
  }
}

TEST(BannerTest, ScreenAfterShowBanner) {
  CapturedStdout out;
  // Leftovers from before the mode set must not survive it.
  ConsoleWrite("junk\njunk\njunk\njunk\njunk\njunk\njunk\njunk", 39);
  ShowBanner();

  EXPECT_EQ(ScreenCursorRow(), 5);
  EXPECT_EQ(ScreenCursorColumn(), 0);

  // Frame: top and bottom edges, sides.
  EXPECT_EQ(Cells(0, 0, 80), "\xDB" + std::string(78, '\xDF') + "\xDB");
  EXPECT_EQ(Cells(5, 0, 80), "\xDB" + std::string(78, '\xDC') + "\xDB");
  for (int row = 1; row <= 4; ++row) {
    EXPECT_EQ(Character(row, 0), 0xDB) << row;
    EXPECT_EQ(Character(row, 79), 0xDB) << row;
    EXPECT_EQ(Cells(row, 1, 5), "    ") << row;
  }
  // The texts from column 5, blanks behind them up to the frame.
  EXPECT_EQ(Cells(1, 5, 79), Padded(kRule, 74));
  EXPECT_EQ(Cells(2, 5, 79), Padded(kTitle, 74));
  EXPECT_EQ(Cells(3, 5, 79), Padded(kRule, 74));
  EXPECT_EQ(Cells(4, 5, 79), Padded(kNotice, 74));

  // Attributes: 0x78 everywhere, except the title row's interior in 0x74,
  // blanks included; its columns 0 and 79 keep 0x78.
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 80; ++column) {
      int expected = row == 2 && column >= 1 && column <= 78 ? 0x74 : 0x78;
      ASSERT_EQ(Attribute(row, column), expected) << row << "," << column;
    }
  }
  // Row 6 and everything below: blank, light grey on black.
  for (int row = 6; row < kScreenRows; ++row)
    for (int column = 0; column < 80; ++column) ASSERT_EQ(ScreenCell(row, column), 0x0720) << row << "," << column;
}

TEST(BannerTest, PromptLandsBelowTheBanner) {
  CapturedStdout out;
  ShowBanner();
  const std::string prompt = "\n\nThis patch updates";
  ConsoleWrite(prompt.data(), prompt.size());
  EXPECT_EQ(Cells(7, 0, 18), "This patch updates");
  EXPECT_EQ(Cells(5, 0, 80), "\xDB" + std::string(78, '\xDC') + "\xDB");  // the bottom edge untouched
  for (int column = 0; column < 80; ++column) ASSERT_EQ(ScreenCell(6, column), 0x0720) << column;
}

TEST(BannerTest, StreamWhenRedirected) {
  CapturedStdout out;
  ShowBanner();
  std::string rule = Utf8Rule();
  EXPECT_EQ(out.Text(), testsupport::ExpectedStream("\n" + rule + "\n" + kTitle + "\n" + rule + "\n" + kNotice + "\n"));
}

TEST(BannerTest, SpinnerFirstFiveSteps) {
  CapturedStdout out;
  g_spinnerCounter = 0;  // as at program start
  ScreenSetCursor(3, 10);
  const char expected[] = {'\\', '|', '/', '-', '\\'};
  for (char c : expected) {
    SpinProgress();
    EXPECT_EQ(Character(3, 10), c);
    EXPECT_EQ(ScreenCursorRow(), 3);
    EXPECT_EQ(ScreenCursorColumn(), 10);  // the backspace leaves the cursor on the spinner's cell
  }
  EXPECT_EQ(g_spinnerCounter, 5);
  EXPECT_EQ(out.Text(), "\\\b|\b/\b-\b\\\b");
}

TEST(BannerTest, SpinnerCounterWraps) {
  CapturedStdout out;
  g_spinnerCounter = 65535;
  SpinProgress();
  EXPECT_EQ(g_spinnerCounter, 0);
  EXPECT_EQ(out.Text(), "-\b");
  SpinProgress();
  EXPECT_EQ(out.Text(), "-\b\\\b");
}

TEST(BannerTest, SpinnerThenResultLeavesNoTrace) {
  CapturedStdout out;
  const std::string prefix = "   - Verifying orvex.exe ";
  ConsoleWrite(prefix.data(), prefix.size());
  for (int i = 0; i < 7; ++i) SpinProgress();
  ConsoleWrite("-> OK!\n", 7);
  EXPECT_EQ(Cells(0, 0, 80), Padded(prefix + "-> OK!", 80));
  EXPECT_EQ(ScreenCursorRow(), 1);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  // The stream keeps every step: its character and a backspace.
  std::string stream = out.Text();
  std::string end = testsupport::ExpectedStream("\b-> OK!\n");
  EXPECT_EQ(stream.size(), prefix.size() + 14 + end.size() - 1);
  EXPECT_EQ(stream.substr(prefix.size() + 1, 1), "\b");
  EXPECT_EQ(stream.substr(stream.size() - end.size()), end);
}

TEST(BannerTest, SpinnerDoesNothingWhileQuiet) {
  CapturedStdout out;
  g_spinnerCounter = 41;
  ConsoleSetQuiet(true);
  SpinProgress();
  SpinProgress();
  ConsoleSetQuiet(false);
  EXPECT_EQ(g_spinnerCounter, 41);
  EXPECT_EQ(ScreenCell(0, 0), 0x0720);
  EXPECT_EQ(ScreenCursorColumn(), 0);
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
