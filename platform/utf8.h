// UTF-8 as names are shown and read: the length of the well-formed sequence
// that starts a run of bytes, the code point it holds, whether a whole text
// is UTF-8, and a code point's UTF-16 form. Well-formed is the strict form: no overlong encodings, no
// surrogates (U+D800-U+DFFF), nothing above U+10FFFF, nothing cut short.
#pragma once

#include <cstddef>
#include <cstdint>

// The length (1-4) of the well-formed sequence at the start of `bytes` (`n`
// of them, n > 0), its code point in `*codePoint`; 0 when the first byte
// begins no well-formed sequence there.
size_t Utf8Sequence(const uint8_t* bytes, size_t n, uint32_t* codePoint);

// True when all `n` bytes are well-formed UTF-8.
bool IsUtf8(const char* bytes, size_t n);

// The UTF-16 form of `codePoint` (a character: at most U+10FFFF, no
// surrogate) in `units`: one unit, or two, the surrogate pair, for a
// character beyond U+FFFF. Returns the number of units.
size_t Utf16Units(uint32_t codePoint, uint16_t units[2]);
