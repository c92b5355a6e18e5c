// Writing a virtual file out once.
//
// The extents are written in file order, so the output only ever grows at
// its end. A real extent is first offered to the system's copy; whatever it
// leaves (it refuses these files, or stops part-way) is moved through the
// copy buffer from the first byte not yet copied, and those reads and
// writes name the file that failed. Only a copy that found no room is a
// failure of its own: a write would meet the same full drive.
#include "update/materialise.h"

#include <cstring>

#include "payload/run_state.h"
#include "platform/report.h"
#include "update/virtual_file.h"

namespace {

uint32_t PieceOf(int64_t left) { return left < (int64_t)kCopyBufferSize ? (uint32_t)left : kCopyBufferSize; }

MaterialiseResult ReadFailure(File* real, File* patch) {
  return real == patch ? MATERIALISE_PATCH_READ_FAILED : MATERIALISE_TARGET_READ_FAILED;
}

// [from, from + n) of `real` to `to` in the output, through the copy buffer.
MaterialiseResult Transfer(File* real, int64_t from, File* output, int64_t to, int64_t n, File* patch,
                           uint8_t* buffer) {
  for (int64_t done = 0; done < n;) {
    uint32_t piece = PieceOf(n - done);
    CopyResult copied = CopyItemAt(real, from + done, output, to + done, piece, buffer);
    if (copied == COPY_READ_FAILED) return ReadFailure(real, patch);
    if (copied == COPY_WRITE_FAILED) return MATERIALISE_WRITE_FAILED;
    done += piece;
  }
  return MATERIALISED;
}

MaterialiseResult WriteReal(const VirtualExtentView& e, File* output, File* patch, uint8_t* buffer) {
  int64_t done = 0;
  while (done < e.length) {
    int64_t copied = FileCopy(e.real, e.origin + done, output, e.start + done, e.length - done);
    if (copied == kCopyNoRoom) return MATERIALISE_WRITE_FAILED;
    if (copied <= 0) break;  // refused: the rest goes through the copy buffer
    done += copied;
  }
  return Transfer(e.real, e.origin + done, output, e.start + done, e.length - done, patch, buffer);
}

// n bytes from `bytes` to `at` in the output, in pieces of the copy buffer's
// size; a run of zeros (bytes null) comes from the copy buffer cleared.
MaterialiseResult WriteBytes(const uint8_t* bytes, File* output, int64_t at, int64_t n, uint8_t* buffer) {
  for (int64_t done = 0; done < n;) {
    uint32_t piece = PieceOf(n - done);
    if (!WriteItemAt(output, at + done, bytes == nullptr ? buffer : bytes + done, piece))
      return MATERIALISE_WRITE_FAILED;
    done += piece;
  }
  return MATERIALISED;
}

}  // namespace

MaterialiseResult MaterialiseVirtualFile(File* source, File* output, File* patch, uint8_t* buffer) {
  // The whole result's room first, where that is cheap: a drive that fills
  // meanwhile fails here, before a byte is written. The output is a new
  // file that a failure removes, so where the room could only be taken by
  // a pass over every page (tmpfs) the writes find it as they go, and a
  // full drive fails the write that meets it, with the same report.
  const int64_t length = FileLength(source);
  if (length < 0 || !FileReserve(output, length, RESERVE_IF_CHEAP)) return MATERIALISE_WRITE_FAILED;
  bool zeroed = false;
  const int32_t count = VirtualExtentCount(source);
  for (int32_t i = 0; i < count; ++i) {
    const VirtualExtentView e = VirtualExtentAt(source, i);
    MaterialiseResult result = MATERIALISED;
    if (e.kind == EXTENT_REAL) {
      result = WriteReal(e, output, patch, buffer);
      zeroed = false;
    } else if (e.kind == EXTENT_DATA) {
      result = WriteBytes(e.bytes, output, e.start, e.length, buffer);
    } else {
      if (!zeroed) memset(buffer, 0, kCopyBufferSize);
      zeroed = true;
      result = WriteBytes(nullptr, output, e.start, e.length, buffer);
    }
    if (result != MATERIALISED) return result;
  }
  return MATERIALISED;
}

void ReportMaterialiseFailure(MaterialiseResult failure) {
  switch (failure) {
    case MATERIALISE_TARGET_READ_FAILED:
      PatchError("Error reading target file.");
    case MATERIALISE_PATCH_READ_FAILED:
      PatchError("Error reading patch source.");
    case MATERIALISE_WRITE_FAILED:
    case MATERIALISED:
      break;
  }
  PatchError("Error appending target file.");
}
