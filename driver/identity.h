// What a patch says of itself before it runs: its own file name and the
// identity of the payload behind its program (the seal and the number of
// targets), for --help and --version. Only the program's own file is read.
#pragma once

#include <cstddef>
#include <cstdint>

struct PayloadIdentity {
  bool present;   // a payload trailer ends the file
  bool sealed;    // a seal stands in front of it
  uint32_t seal;  // the seal's checksum
  uint32_t targets;
};

// The trailer and seal of the program's own image (found as the run finds
// it, from `argv0`); `present` false when there is no payload or the file
// cannot be read.
PayloadIdentity ReadPayloadIdentity(const char* argv0);

// The last part of the program's path as it was started (`argv0`), without
// an ".exe" at its end, or "orvexupd" when there is none; written to `name`
// (NUL-ended, cut to size).
void ProgramName(const char* argv0, char* name, size_t size);
