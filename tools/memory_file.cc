// A file of the updater's file layer held in memory.
#include "tools/memory_file.h"

#include <cstring>

namespace tool {

const FileMethods MemoryFile::kMethods = {MemoryFile::Read, MemoryFile::Write,  MemoryFile::Seek,
                                          MemoryFile::Tell, MemoryFile::Length, MemoryFile::Close,
                                          CopyThroughBuffer};

MemoryFile::MemoryFile(std::string bytes) : bytes_(std::move(bytes)), handle_{{&kMethods}, this} {}

int64_t MemoryFile::Read(File* f, void* buffer, uint32_t n) {
  MemoryFile* m = Owner(f);
  if (++m->reads_ == m->failRead_ || m->seekFailed_) return -1;
  m->log_.push_back({false, m->position_, n});
  int64_t available = (int64_t)m->bytes_.size() - m->position_;
  uint32_t got = available <= 0 ? 0 : available < n ? (uint32_t)available : n;
  if (got > 0) memcpy(buffer, m->bytes_.data() + m->position_, got);
  m->position_ += got;
  return got;
}

int64_t MemoryFile::Write(File* f, const void* buffer, uint32_t n) {
  MemoryFile* m = Owner(f);
  if (++m->writes_ == m->failWrite_ || m->seekFailed_) return -1;
  m->log_.push_back({true, m->position_, n});
  int64_t room = m->cap_ < 0 ? (int64_t)n : m->cap_ - m->position_;
  uint32_t put = room <= 0 ? 0 : room < n ? (uint32_t)room : n;
  // Only bytes written lengthen a file: nothing stored, nothing grows.
  if (put > 0 && m->position_ + put > (int64_t)m->bytes_.size()) m->bytes_.resize((size_t)(m->position_ + put), '\0');
  if (put > 0) memcpy(m->bytes_.data() + m->position_, buffer, put);
  m->position_ += put;
  return put;
}

bool MemoryFile::Seek(File* f, int64_t position) {
  MemoryFile* m = Owner(f);
  ++m->seeks_;
  m->seekFailed_ = position < 0;
  if (!m->seekFailed_) m->position_ = position;
  return !m->seekFailed_;
}

int64_t MemoryFile::Tell(File* f) { return Owner(f)->position_; }
int64_t MemoryFile::Length(File* f) { return (int64_t)Owner(f)->bytes_.size(); }

// The memory belongs to the object, not to the handle: closing only ends
// this use.
bool MemoryFile::Close(File*) { return true; }

}  // namespace tool
