// Resizing a region of a file in place, piece by piece through the file table's copy.
//
// Positions are carried in 64 bits inside, so that no sum of a position and
// a size can overflow whatever the caller passes; a position the file layer
// refuses fails the transfer it was for, which reports it.
#include "update/splice.h"

#include "payload/run_state.h"
#include "platform/report.h"

namespace {

uint32_t PieceOf(int64_t left) { return left < (int64_t)kCopyBufferSize ? (uint32_t)left : kCopyBufferSize; }

// A piece of the tail moved, or the run ended with what failed.
void MoveOrFail(CopyResult moved) {
  if (moved == COPY_READ_FAILED) PatchError("Error reading target file.");
  if (moved == COPY_WRITE_FAILED) PatchError("Error appending target file.");
}

// Moves [from, end) by a negative displacement, low end first: every
// destination lies below its source, so no write reaches unread bytes.
void MoveDown(File* target, int64_t from, int64_t displacement, int64_t end) {
  uint8_t* buffer = g_run.copyBuffer;
  for (int64_t to = from + displacement; from < end;) {
    uint32_t piece = PieceOf(end - from);
    MoveOrFail(CopyItemAt(target, from, target, to, piece, buffer));
    ReportStep();
    from += piece;
    to += piece;
  }
}

// Moves [from, end) up by displacement >= 0, high end first, for the same
// reason mirrored.
void MoveUp(File* target, int64_t from, int64_t displacement, int64_t end) {
  uint8_t* buffer = g_run.copyBuffer;
  while (end > from) {
    uint32_t piece = PieceOf(end - from);
    MoveOrFail(CopyItemAt(target, end - piece, target, end - piece + displacement, piece, buffer));
    ReportStep();
    end -= piece;
  }
}

}  // namespace

void SpliceRegion(File* target, File* source, int32_t regionStart, int32_t sourcePos, int32_t oldSize,
                  int32_t newSize, int32_t end) {
  int64_t displacement = (int64_t)newSize - oldSize;
  int64_t tail = (int64_t)regionStart + oldSize;
  if (displacement < 0) MoveDown(target, tail, displacement, end);
  if (displacement > 0) MoveUp(target, tail, displacement, end);

  // The copy positions each stream once; the transfers then follow on.
  uint8_t* buffer = g_run.copyBuffer;
  FileSeek(source, sourcePos);
  FileSeek(target, regionStart);
  for (int64_t copied = 0; copied < newSize;) {
    uint32_t piece = PieceOf(newSize - copied);
    CopyResult result = CopyItem(source, target, piece, buffer);
    if (result == COPY_READ_FAILED) PatchError("Error reading source file.");
    if (result == COPY_WRITE_FAILED) PatchError("Error appending target file.");
    ReportStep();
    copied += piece;
  }
}

void ShiftTailDown(File* target, int32_t from, int32_t displacement, int32_t end) {
  MoveDown(target, from, displacement, end);
}

void ShiftTailUp(File* target, int32_t from, int32_t displacement, int32_t end) {
  MoveUp(target, from, displacement, end);
}
