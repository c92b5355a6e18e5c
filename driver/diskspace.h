// The free-space check of the current drive before the update pass.
#pragma once

#include <cstdint>

// Prints "   - C: N bytes " and "-> OK!" and returns when the drive has at
// least `required` bytes free; otherwise "-> FAILED!" and a PatchError naming
// the required count. Counts are 64-bit, so a drive with room never fails.
void CheckDiskSpace(uint64_t required);
