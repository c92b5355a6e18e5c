// Names of the game's files. DOS names ignore letter case, and an
// installation copied to a case-sensitive host often has ORVEX.DAT where the
// payload says orvex.dat: a target is found in the current directory with
// ASCII case folding (the exact spelling wins), and a file that exists in no
// case is created under the payload's spelling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

constexpr size_t kMaxHostName = 256;

// The one case folding of the system, for the game's file names and the
// archive's resource names alike: ASCII a-z to A-Z, every other byte exact.
inline char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// Names equal under FoldCase.
bool NamesEqualFolded(const char* a, const char* b);

// A name the updater accepts from a payload: 1 to 15 bytes, no '/', '\\',
// ':', '<', '>', '"', '|', '?', '*' or control bytes, no trailing dot or
// blank, not "." or "..", and no device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, CONIN$, CONOUT$, with or without an extension).
bool IsPlainTargetName(const char* name);

enum ResolveResult {
  RESOLVE_EXISTING,  // `out` names an existing file
  RESOLVE_NEW,       // no file of that name in any case: `out` is the name itself
  RESOLVE_FAILED,    // the directory could not be listed
};

// Finds the spelling of `name` in the current directory.
ResolveResult ResolveTarget(const char* name, char out[kMaxHostName]);

// ResolveTarget, then open; null when the listing or the open fails.
File* OpenTarget(const char* name, OpenMode mode);
