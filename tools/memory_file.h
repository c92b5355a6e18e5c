// A file of the updater's file layer held in memory: the tool builds delta
// blocks and archives in memory and hands them to the updater's code as an
// ordinary File, and the tests stand it in for a real file. It answers every
// transfer as the host's layer does on a real file. For the tests it also
// counts and logs its transfers, and can fail a chosen read or write or
// refuse to grow past a length, so that they can see piece order and every
// failure path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tool {

// The File's methods read and write bytes(); writing past the end lengthens
// it (a gap reads as zeros). The object must outlive every use of file().
class MemoryFile {
 public:
  struct Transfer {
    bool write;
    int64_t position;
    uint32_t length;
  };

  explicit MemoryFile(std::string bytes = {});
  explicit MemoryFile(const std::vector<uint8_t>& bytes) : MemoryFile(std::string(bytes.begin(), bytes.end())) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // The handle to pass to the updater's code; valid while the object lives.
  // Closing it changes nothing here.
  File* file() { return &handle_.base; }
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }

  // The n-th read or write from now on (1 for the next one) returns -1.
  void FailReadAt(int n) { failRead_ = reads_ + n; }
  void FailWriteAt(int n) { failWrite_ = writes_ + n; }
  // Writes that would make the file longer than `length` store only what
  // fits, as a full disk would.
  void CapLength(int64_t length) { cap_ = length; }

  int reads() const { return reads_; }
  int writes() const { return writes_; }
  int seeks() const { return seeks_; }
  // Every transfer since the last ClearLog, in order.
  const std::vector<Transfer>& log() const { return log_; }
  void ClearLog() { log_.clear(); }

 private:
  struct Handle {
    File base;
    MemoryFile* owner;
  };
  static int64_t Read(File* f, void* buffer, uint32_t n);
  static int64_t Write(File* f, const void* buffer, uint32_t n);
  static bool Seek(File* f, int64_t position);
  static int64_t Tell(File* f);
  static int64_t Length(File* f);
  static bool Close(File* f);
  static const FileMethods kMethods;
  static MemoryFile* Owner(File* f) { return reinterpret_cast<Handle*>(f)->owner; }

  std::string bytes_;
  int64_t position_ = 0;
  bool seekFailed_ = false;
  int reads_ = 0, writes_ = 0, seeks_ = 0;
  int failRead_ = -1, failWrite_ = -1;
  int64_t cap_ = -1;
  std::vector<Transfer> log_;
  Handle handle_;
};

}  // namespace tool
