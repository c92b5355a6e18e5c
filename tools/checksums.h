// The system's checksum as the maker's tool computes it: always through the
// updater's own checksum engine, over memory or byte ranges of open files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tool {

// The system's checksum, through the updater's engine.
class Checksum {
 public:
  void Update(const void* data, uint64_t n);
  uint32_t Finish() const;

 private:
  uint32_t register_ = 0xFFFFFFFFu;
};
// Feeds `length` bytes at `start` of an open file; ToolError when they
// cannot be read.
void UpdateFromFile(Checksum* checksum, File* file, int64_t start, int64_t length, const std::string& label,
                    const std::function<void(uint64_t)>& progress = {});
uint32_t ChecksumOf(const void* data, uint64_t n);
inline uint32_t ChecksumOf(const std::vector<uint8_t>& bytes) { return ChecksumOf(bytes.data(), bytes.size()); }
// Checksum of a byte range of an open file; ToolError when it cannot be read.
// `progress` (may be empty) receives the byte count of every piece read.
uint32_t RangeChecksum(File* file, int64_t start, int64_t length, const std::string& label,
                       const std::function<void(uint64_t)>& progress = {});

}  // namespace tool
