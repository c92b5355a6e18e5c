// Resizing a region inside a file in place: the bytes behind it, up to a
// given end, move by the change in size, and the region is then filled from
// a second stream. Every move and copy is said to the file table
// (CopyItemAt, CopyItem) in pieces of at most 64000 bytes, each passing
// through the run's one copy buffer as one read and one write on a real
// file (a virtual file records it instead), one spinner step per piece.
// Failures end the run through PatchError.
#pragma once

#include <cstdint>

#include "platform/file.h"

// [regionStart + oldSize, end) moves to regionStart + newSize; then
// [regionStart, regionStart + newSize) receives newSize bytes read at
// sourcePos from `source`. The move always comes before the copy.
void SpliceRegion(File* target, File* source, int32_t regionStart, int32_t sourcePos, int32_t oldSize,
                  int32_t newSize, int32_t end);
// Moves [from, end) down by -displacement (displacement < 0), low end first.
void ShiftTailDown(File* target, int32_t from, int32_t displacement, int32_t end);
// Moves [from, end) up by displacement (>= 0), high end first; may lengthen
// the file. A displacement of 0 still walks the pieces.
void ShiftTailUp(File* target, int32_t from, int32_t displacement, int32_t end);
