// What the Windows file layer shares with the tool's own Windows code: a
// path's "\\?\" form and the POSIX error number of a system error.
#pragma once

#ifdef _WIN32

#include <cstddef>

// The longest path in UTF-16 units, its terminator included.
inline constexpr int kMaxWideName = 32768;

// An absolute path too long for the plain calls becomes its "\\?\" form in
// place; `wide` holds `n` characters and room for kMaxWideName. False
// (errno ENAMETOOLONG, ENOMEM) when it cannot.
bool LongPathForm(wchar_t* wide, size_t n);

// errno for the system's error code `error` (a DWORD).
void SetErrnoFrom(unsigned long error);

#endif  // _WIN32
