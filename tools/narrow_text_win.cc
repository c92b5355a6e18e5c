// The tool's narrow text on Windows is UTF-8. The C++ library turns a
// narrow path into the system's UTF-16 through the C runtime's multibyte
// conversion (mbrtowc, and wcrtomb back), which the Windows C runtime the
// tool links does only in a single-byte code page: "J\xC3\xBCrgen" would be
// the path "JÃ¼rgen". These two, linked before the runtime, convert UTF-8
// instead, so every path the tool takes as an argument or builds from a
// folder's names reaches the right file. A character beyond U+FFFF, which
// UTF-16 holds as two units, is refused (EILSEQ), as are malformed bytes.
#ifdef _WIN32

#include <errno.h>
#include <wchar.h>

#include "platform/utf8.h"

extern "C" size_t mbrtowc(wchar_t* out, const char* bytes, size_t n, mbstate_t*) {
  if (bytes == nullptr) return 0;
  if (n == 0) return (size_t)-2;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  uint32_t codePoint = 0;
  size_t length = Utf8Sequence(p, n, &codePoint);
  if (length == 0) {
    // A sequence that would be well-formed with more bytes is incomplete.
    size_t wanted = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
    uint32_t unused;
    if (wanted > n && p[0] <= 0xF4) {
      uint8_t padded[4] = {p[0], 0x80, 0x80, 0x80};
      for (size_t i = 1; i < n; ++i) padded[i] = p[i];
      if (Utf8Sequence(padded, wanted, &unused) == wanted) return (size_t)-2;
    }
    errno = EILSEQ;
    return (size_t)-1;
  }
  if (codePoint > 0xFFFF) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  if (out != nullptr) *out = (wchar_t)codePoint;
  return codePoint == 0 ? 0 : length;
}

extern "C" size_t wcrtomb(char* out, wchar_t wide, mbstate_t*) {
  if (out == nullptr) return 1;
  uint32_t c = (uint32_t)(uint16_t)wide;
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
    size_t used = mbrtowc(&wide, s, 4, state);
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
