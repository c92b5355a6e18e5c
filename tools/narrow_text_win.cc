// The tool's narrow text on Windows is UTF-8. The C++ library turns a
// narrow path into the system's UTF-16 through the C runtime's multibyte
// conversion (mbrtowc, and wcrtomb back), which the Windows C runtime the
// tool links does only in a single-byte code page: "J\xC3\xBCrgen" would be
// the path "JÃ¼rgen". These two, linked before the runtime, convert UTF-8
// instead, so every path the tool takes as an argument or builds from a
// folder's names reaches the right file.
#ifdef _WIN32

#include <errno.h>
#include <wchar.h>

#include "platform/utf8.h"

// A byte that begins no well-formed sequence of three bytes or fewer (a
// character beyond U+FFFF included) is the character of the same value,
// U+0080-U+00FF, as the runtime's own conversion made every byte: names are
// bytes, and a resource's name may be in a code page. (The library's way
// back from a path, to UTF-8, takes no lone surrogate, so none stands for
// such a byte.)
extern "C" size_t mbrtowc(wchar_t* out, const char* bytes, size_t n, mbstate_t*) {
  if (bytes == nullptr) return 0;
  if (n == 0) return (size_t)-2;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  uint32_t codePoint = 0;
  size_t length = Utf8Sequence(p, n, &codePoint);
  if (length == 0 || codePoint > 0xFFFF) {
    length = 1;
    codePoint = p[0];
  }
  if (out != nullptr) *out = (wchar_t)codePoint;
  return codePoint == 0 ? 0 : length;
}

// A lone surrogate U+DC80-U+DCFF is the byte it stands for. A character
// beyond U+FFFF (a surrogate pair) is no name the tool can hold: each half
// is refused (EILSEQ), as mbrtowc never makes one.
extern "C" size_t wcrtomb(char* out, wchar_t wide, mbstate_t*) {
  if (out == nullptr) return 1;
  uint32_t c = (uint32_t)(uint16_t)wide;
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
  if (c >= 0xD800 && c <= 0xDFFF) {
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
    size_t used = mbrtowc(&wide, s, 4, state);  // at most three bytes a character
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
  const wchar_t* s = *source;
  size_t done = 0;
  for (;; ++s) {
    char bytes[4];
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
      if (done + length > n) break;
      for (size_t i = 0; i < length; ++i) out[done + i] = bytes[i];
    }
    done += length;
  }
  *source = s;
  return done;
}

#endif  // _WIN32
