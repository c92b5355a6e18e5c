// The tool's narrow text on Windows is UTF-8. The C++ library turns a
// narrow path into the system's UTF-16 through the C runtime's multibyte
// conversion (mbrtowc, and wcrtomb back), which the Windows C runtime the
// tool links does only in a single-byte code page: "J\xC3\xBCrgen" would be
// the path "JÃ¼rgen". These two, linked before the runtime, convert UTF-8
// instead (a character beyond U+FFFF as its surrogate pair), so every path the tool takes as an argument or builds from a
// folder's names reaches the right file.
#ifdef _WIN32

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "platform/utf8.h"

namespace {

// The conversion's state between two calls, which the runtime keeps in an
// mbstate_t: the second half of a surrogate pair still to be handed out
// or, the other way, the first half still to be joined with its second.
uint16_t HeldHalf(const mbstate_t* state) {
  uint16_t half = 0;
  memcpy(&half, state, sizeof half);
  return half;
}

void HoldHalf(mbstate_t* state, uint16_t half) { memcpy(state, &half, sizeof half); }

}  // namespace

// A character beyond U+FFFF is a surrogate pair, one wide character a call:
// the first half for its first three bytes, the second for its last byte.
// A byte that begins no well-formed sequence is the character of the same
// value, U+0080-U+00FF, as the runtime's own conversion made every byte:
// names are bytes, and a resource's name may be in a code page. (The
// library's way back from a path, to UTF-8, takes no lone surrogate, so
// none stands for such a byte.)
extern "C" size_t mbrtowc(wchar_t* out, const char* bytes, size_t n, mbstate_t* state) {
  static mbstate_t internal;
  if (state == nullptr) state = &internal;
  if (bytes == nullptr) {
    HoldHalf(state, 0);
    return 0;
  }
  if (n == 0) return (size_t)-2;
  if (uint16_t second = HeldHalf(state)) {
    HoldHalf(state, 0);
    if (out != nullptr) *out = (wchar_t)second;
    return 1;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  uint32_t codePoint = 0;
  size_t length = Utf8Sequence(p, n, &codePoint);
  if (length == 0) {
    length = 1;
    codePoint = p[0];
  }
  uint16_t units[2];
  if (Utf16Units(codePoint, units) == 2) {
    HoldHalf(state, units[1]);
    codePoint = units[0];
    length = 3;
  }
  if (out != nullptr) *out = (wchar_t)codePoint;
  return codePoint == 0 ? 0 : length;
}

// A surrogate pair is the character beyond U+FFFF: nothing for its first
// half, the four bytes with its second. A lone surrogate U+DC80-U+DCFF is
// the byte it stands for; any other lone surrogate is refused (EILSEQ).
extern "C" size_t wcrtomb(char* out, wchar_t wide, mbstate_t* state) {
  static mbstate_t internal;
  if (state == nullptr) state = &internal;
  if (out == nullptr) {
    HoldHalf(state, 0);
    return 1;
  }
  uint32_t c = (uint32_t)(uint16_t)wide;
  uint16_t first = HeldHalf(state);
  HoldHalf(state, 0);
  bool second = c >= 0xDC00 && c <= 0xDFFF;
  if (first != 0 && !second) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  if (first != 0) {
    uint32_t codePoint = 0x10000 + ((uint32_t)(first - 0xD800) << 10) + (c - 0xDC00);
    out[0] = (char)(0xF0 | codePoint >> 18);
    out[1] = (char)(0x80 | (codePoint >> 12 & 0x3F));
    out[2] = (char)(0x80 | (codePoint >> 6 & 0x3F));
    out[3] = (char)(0x80 | (codePoint & 0x3F));
    return 4;
  }
  if (c >= 0xD800 && c <= 0xDBFF) {
    HoldHalf(state, (uint16_t)c);
    return 0;
  }
  if (c >= 0xDC80 && c <= 0xDCFF) {
    out[0] = (char)(c - 0xDC00);
    return 1;
  }
  if (c < 0x80) {
    out[0] = (char)c;
    return 1;
  }
  if (c < 0x800) {
    out[0] = (char)(0xC0 | c >> 6);
    out[1] = (char)(0x80 | (c & 0x3F));
    return 2;
  }
  if (second) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  out[0] = (char)(0xE0 | c >> 12);
  out[1] = (char)(0x80 | (c >> 6 & 0x3F));
  out[2] = (char)(0x80 | (c & 0x3F));
  return 3;
}

// The rest of the runtime's conversions that share an object with the two
// above, so that nothing links the runtime's own beside them.
extern "C" size_t mbrlen(const char* bytes, size_t n, mbstate_t* state) { return mbrtowc(nullptr, bytes, n, state); }

extern "C" size_t mbsrtowcs(wchar_t* out, const char** source, size_t n, mbstate_t* state) {
  const char* s = *source;
  size_t done = 0;
  for (; out == nullptr || done < n; ++done) {
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, s, 4, state);  // at most four bytes a character
    if (used == (size_t)-1 || used == (size_t)-2) {
      errno = EILSEQ;
      *source = s;
      return (size_t)-1;
    }
    if (out != nullptr) out[done] = wide;
    if (used == 0) {
      if (out != nullptr) *source = nullptr;
      return done;
    }
    s += used;
  }
  *source = s;
  return done;
}

extern "C" size_t wcsrtombs(char* out, const wchar_t** source, size_t n, mbstate_t* state) {
  static mbstate_t internal;
  if (state == nullptr) state = &internal;
  const wchar_t* s = *source;
  size_t done = 0;
  for (;; ++s) {
    char bytes[4];
    mbstate_t before = *state;  // kept for a character that does not fit
    size_t length = wcrtomb(bytes, *s, state);
    if (length == (size_t)-1) {
      *source = s;
      return (size_t)-1;
    }
    if (*s == L'\0') {
      if (out != nullptr) *source = nullptr;
      return done;
    }
    if (out != nullptr) {
      if (done + length > n) {
        *state = before;
        break;
      }
      for (size_t i = 0; i < length; ++i) out[done + i] = bytes[i];
    }
    done += length;
  }
  *source = s;
  return done;
}

#endif  // _WIN32
