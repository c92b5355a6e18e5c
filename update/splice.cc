// Resizing a region of a file in place, piece by piece through the file table's
// copy and the run's one copy buffer, which the caller hands down.
//
// Positions are carried in 64 bits inside, so that no sum of a position and
// a size can overflow whatever the caller passes; a position the file layer
// refuses fails the transfer it was for, which reports it.
#include "update/splice.h"

#include "payload/run_state.h"
#include "platform/report.h"
#include "update/virtual_file.h"

namespace {

uint32_t PieceOf(int64_t left) { return left < (int64_t)kCopyBufferSize ? (uint32_t)left : kCopyBufferSize; }

// A piece of the tail moved, or the run ended with what failed.
void MoveOrFail(CopyResult moved) {
  if (moved == COPY_READ_FAILED) PatchError("Error reading target file.");
  if (moved == COPY_WRITE_FAILED) PatchError("Error appending target file.");
}

// A file that records copies instead of making them (the readiness check's
// virtual archive) takes a move in one copy: the bytes a move leaves are the
// same whatever its pieces, and recording a large archive's tail piece by
// piece cost as much as a read of the whole archive. The spinner steps once
// per piece all the same.
bool MovedWhole(File* target, int64_t from, int64_t to, int64_t n) {
  if (!IsVirtualFile(target) || n <= 0) return false;
  MoveOrFail(CopyItemAt(target, from, target, to, (uint32_t)n, nullptr));
  for (int64_t done = 0; done < n; done += kCopyBufferSize) ReportStep();
  return true;
}

// Moves [from, end) by a negative displacement, low end first: every
// destination lies below its source, so no write reaches unread bytes.
void MoveDown(File* target, int64_t from, int64_t displacement, int64_t end, uint8_t* buffer) {
  if (MovedWhole(target, from, from + displacement, end - from)) return;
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
void MoveUp(File* target, int64_t from, int64_t displacement, int64_t end, uint8_t* buffer) {
  if (MovedWhole(target, from, from + displacement, end - from)) return;
  while (end > from) {
    uint32_t piece = PieceOf(end - from);
    MoveOrFail(CopyItemAt(target, end - piece, target, end - piece + displacement, piece, buffer));
    ReportStep();
    end -= piece;
  }
}

}  // namespace

void SpliceRegion(File* target, File* source, int32_t regionStart, int32_t sourcePos, int32_t oldSize,
                  int32_t newSize, int32_t end, uint8_t* buffer) {
  int64_t displacement = (int64_t)newSize - oldSize;
  int64_t tail = (int64_t)regionStart + oldSize;
  if (displacement < 0) MoveDown(target, tail, displacement, end, buffer);
  if (displacement > 0) MoveUp(target, tail, displacement, end, buffer);

  // The copy positions each stream once; the transfers then follow on.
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

void ShiftTailDown(File* target, int32_t from, int32_t displacement, int32_t end, uint8_t* buffer) {
  MoveDown(target, from, displacement, end, buffer);
}

void ShiftTailUp(File* target, int32_t from, int32_t displacement, int32_t end, uint8_t* buffer) {
  MoveUp(target, from, displacement, end, buffer);
}
