// UTF-8 sequences, strictly formed.
#include "platform/utf8.h"

size_t Utf8Sequence(const uint8_t* bytes, size_t n, uint32_t* codePoint) {
  uint8_t lead = bytes[0];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length;
  uint32_t cp, least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    // `least` is the smallest value that needs this many bytes; the check after the loop uses it
    // to turn away overlong forms.
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return 0;  // a continuation byte, or a lead that only an overlong or too large value has
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    // Six bits come in per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (bytes[i] & 0x3F);
  }
  // The lead ranges still let through E0 80 80 (0, below 0x800), ED A0 80 (0xD800) and F4 90 80 80
  // (0x110000).
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return length;
}

bool IsUtf8(const char* bytes, size_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  uint32_t cp;
  for (size_t i = 0; i < n;) {
    size_t length = Utf8Sequence(p + i, n - i, &cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

size_t Utf16Units(uint32_t codePoint, uint16_t units[2]) {
  if (codePoint < 0x10000) {
    units[0] = (uint16_t)codePoint;
    return 1;
  }
  // U+1F600 leaves 0xF600, whose halves 0x3D and 0x200 give D83D DE00.
  units[0] = (uint16_t)(0xD800 + ((codePoint - 0x10000) >> 10));
  units[1] = (uint16_t)(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
  return 2;
}
