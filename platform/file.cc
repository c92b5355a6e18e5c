// The copy of a range through a buffer, which every file of the layer that
// cannot record a copy (the host's files, the test build's and the tool's
// wrappers and in-memory files) takes as its CopyIn.
#include "platform/file.h"

CopyResult CopyThroughBuffer(File* to, int64_t toPosition, File* from, int64_t fromPosition, uint32_t n,
                             void* buffer) {
  bool read = fromPosition == kAtPosition ? ReadItem(from, buffer, n) : ReadItemAt(from, fromPosition, buffer, n);
  if (!read) return COPY_READ_FAILED;
  bool written = toPosition == kAtPosition ? WriteItem(to, buffer, n) : WriteItemAt(to, toPosition, buffer, n);
  return written ? COPY_DONE : COPY_WRITE_FAILED;
}
