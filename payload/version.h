// The updater's version as plain text in its own image, so that the maker's
// tool can tell which updater a patch was built on by searching the bytes in
// front of the payload. The text is the marker followed by the version
// ("orvexupd-version: 1.0.0"), ended by a NUL; the version comes from the
// project's version in the build.
#pragma once

#define ORVEX_VERSION_MARKER "orvexupd-version: "

// Kept in the linked image: the program's entry point reads it once.
extern const char kUpdaterVersion[];
