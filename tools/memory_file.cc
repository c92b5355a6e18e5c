// A file of the updater's file layer held in memory.
#include "tools/memory_file.h"

#include <algorithm>
#include <cstring>

namespace tool {

const FileMethods MemoryFile::kMethods = {MemoryFile::Read,   MemoryFile::Write,  MemoryFile::Seek,
                                          MemoryFile::Tell,   MemoryFile::Length, MemoryFile::Close,
                                          CopyThroughBuffer};

int64_t MemoryFile::Read(File* f, void* buffer, uint32_t n) {
  State* s = AsState(f);
  if (s->seekFailed) return -1;
  const std::vector<uint8_t>& bytes = s->owner->bytes_;
  int64_t available = std::max<int64_t>(0, (int64_t)bytes.size() - s->position);
  uint32_t count = (uint32_t)std::min<int64_t>(n, available);
  if (count > 0) memcpy(buffer, bytes.data() + s->position, count);
  s->position += count;
  return count;
}

int64_t MemoryFile::Write(File* f, const void* buffer, uint32_t n) {
  State* s = AsState(f);
  if (s->seekFailed) return -1;
  std::vector<uint8_t>& bytes = s->owner->bytes_;
  uint64_t end = (uint64_t)s->position + n;
  if (end > bytes.size()) bytes.resize(end);
  if (n > 0) memcpy(bytes.data() + s->position, buffer, n);
  s->position += n;
  return n;
}

bool MemoryFile::Seek(File* f, int64_t position) {
  State* s = AsState(f);
  s->seekFailed = position < 0;
  if (!s->seekFailed) s->position = position;
  return !s->seekFailed;
}

int64_t MemoryFile::Tell(File* f) { return AsState(f)->position; }

int64_t MemoryFile::Length(File* f) { return (int64_t)AsState(f)->owner->bytes_.size(); }

// The memory belongs to the object, not to the handle: closing only ends
// this use.
bool MemoryFile::Close(File*) { return true; }

}  // namespace tool
