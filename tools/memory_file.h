// A file of the updater's file layer held in memory: the tool builds delta
// blocks and archives in memory and hands them to the updater's code as an
// ordinary File.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/file.h"

namespace tool {

// The File's methods read and write `bytes`; writing past the end lengthens
// it (a gap reads as zeros). The object must outlive every use of file().
class MemoryFile {
 public:
  MemoryFile() = default;
  explicit MemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  File* file() { return &state_.base; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  struct State {
    File base;
    MemoryFile* owner;
    int64_t position;
    bool seekFailed;
  };
  static int64_t Read(File* f, void* buffer, uint32_t n);
  static int64_t Write(File* f, const void* buffer, uint32_t n);
  static bool Seek(File* f, int64_t position);
  static int64_t Tell(File* f);
  static int64_t Length(File* f);
  static bool Close(File* f);
  static const FileMethods kMethods;
  static State* AsState(File* f) { return reinterpret_cast<State*>(f); }

  std::vector<uint8_t> bytes_;
  State state_{{&kMethods}, this, 0, false};
};

}  // namespace tool
