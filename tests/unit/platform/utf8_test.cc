// Strict UTF-8: the sequences a shown or read name may hold, and every way
// a byte run fails to be one.
#include <string>

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace {

// Each row's bytes go to both functions: Utf8Sequence judges only the sequence at the start,
// IsUtf8 the whole run.
TEST(Utf8, WellFormedSequencesAndEveryKindOfFault) {
  const struct {
    const char* what;
    // A std::string carries its own size, so the NUL row can hold a zero byte.
    std::string bytes;
    size_t length;  // of the sequence at the start; 0 when none
    uint32_t codePoint;
  } kCases[] = {
      {"ASCII", "A", 1, 'A'},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xC3\x9C", 2, 0xDC},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"the last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"the first three-byte one", "\xE0\xA0\x80", 3, 0x800},
      {"a continuation byte alone", "\x80", 0, 0},
      {"a Latin-1 byte", "\xE9t\xE9", 0, 0},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
      {"a surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"a lead of five bytes", "\xF8\x88\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"a broken continuation", "\xE2\x28\xA1", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Preset to a value no row expects, so a length returned without a code point stored fails,
    // even for NUL, which expects 0.
    uint32_t codePoint = 0xFFFFFFFF;
    size_t length = Utf8Sequence(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &codePoint);
    EXPECT_EQ(length, c.length);
    if (length > 0) {
      EXPECT_EQ(codePoint, c.codePoint);
    }
    // True only where one sequence fills the row: 3 of 3 bytes for U+20AC, but 0 of 3 for the
    // Latin-1 row.
    EXPECT_EQ(IsUtf8(c.bytes.data(), c.bytes.size()), c.length == c.bytes.size());
  }
  EXPECT_TRUE(IsUtf8("Spiele \xC3\x9Cmbrafall", 17));
  // Here the fault follows three good bytes: E9 leads a three-byte sequence, and '.' cannot
  // continue it.
  EXPECT_FALSE(IsUtf8("caf\xE9.txt", 8));
  EXPECT_TRUE(IsUtf8("", 0));
}

}  // namespace
