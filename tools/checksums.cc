// The system's checksum as the maker's tool computes it.
#include "tools/checksums.h"

#include <algorithm>

#include "checksum/crc.h"
#include "tools/files.h"

namespace tool {

// Carries one running CRC register from Update to Update, so memory passed in one call and a file
// range read in pieces give the same checksum; Finish is const and leaves the register as it was,
// and RangeChecksum is UpdateFromFile on a fresh register.
void Checksum::Update(const void* data, uint64_t n) { register_ = CRCUpdateFast(data, n, register_); }

uint32_t Checksum::Finish() const { return CRCFinish(register_); }

uint32_t ChecksumOf(const void* data, uint64_t n) {
  Checksum c;
  c.Update(data, n);
  return c.Finish();
}

void UpdateFromFile(Checksum* checksum, File* file, int64_t start, int64_t length, const std::string& label,
                    const std::function<void(uint64_t)>& progress) {
  std::vector<uint8_t> buffer(1 << 20);
  for (int64_t pos = start, left = length; left > 0;) {
    // The minimum is taken in 64 bits before narrowing: 2621440 bytes left go as 1048576, 1048576
    // and 524288.
    uint32_t piece = (uint32_t)std::min<int64_t>(left, (int64_t)buffer.size());
    ReadAt(file, pos, buffer.data(), piece, label);
    checksum->Update(buffer.data(), piece);
    if (progress) progress(piece);
    pos += piece;
    left -= piece;
  }
}

uint32_t RangeChecksum(File* file, int64_t start, int64_t length, const std::string& label,
                       const std::function<void(uint64_t)>& progress) {
  Checksum c;
  UpdateFromFile(&c, file, start, length, label, progress);
  return c.Finish();
}

}  // namespace tool
