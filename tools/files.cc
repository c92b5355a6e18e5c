// Files as the maker's tool handles them.
#include "tools/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/names.h"

namespace tool {

// Puts the updater's file layer behind calls that throw ToolError with the file's name in front,
// and ties each open file to an owner. OpenOrThrow gives a FileHandle, whose raw pointer the read
// and write helpers borrow without closing it; the whole-file and range helpers are built on
// ReadAt and WriteAll. FindTarget stands apart and works on folder listings only. Assigning over a
// handle closes the file it held and drops that close's result, so a written file needs its own
// Close() first.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

// The pointer is cleared even when the close fails, so the destructor never closes the same file
// twice. An empty or moved-from handle counts as a success.
bool FileHandle::Close() {
  if (file_ == nullptr) return true;
  bool ok = FileClose(file_);
  file_ = nullptr;
  return ok;
}

FileHandle OpenOrThrow(const std::string& path, OpenMode mode) {
  File* file = FileOpen(path.c_str(), mode);
  if (file == nullptr) {
    const char* what = mode == OPEN_READ ? "cannot open for reading" : "cannot open for writing";
    throw ToolError(path + ": " + what + " (" + strerror(errno) + ")");
  }
  return FileHandle(file);
}

int64_t LengthOrThrow(File* file, const std::string& label) {
  int64_t length = FileLength(file);
  if (length < 0) throw ToolError(label + ": cannot take the file's length");
  return length;
}

void ReadAt(File* file, int64_t pos, void* buffer, uint64_t n, const std::string& label) {
  if (!FileSeek(file, pos)) throw ToolError(label + ": cannot position at " + std::to_string(pos));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    // ReadItem takes a 32-bit count, so a long read goes in pieces of at most 1 GiB: 2.5 GiB is
    // read as 1, 1 and 0.5.
    uint32_t piece = (uint32_t)std::min<uint64_t>(n, 1u << 30);
    if (!ReadItem(file, out, piece)) throw ToolError(label + ": read failed or file too short");
    out += piece;
    n -= piece;
  }
}

std::vector<uint8_t> ReadBytes(File* file, int64_t pos, uint64_t n, const std::string& label) {
  std::vector<uint8_t> bytes(n);
  ReadAt(file, pos, bytes.data(), n, label);
  return bytes;
}

// Writes at the file's current position, without a seek, in the same 1 GiB pieces as ReadAt.
void WriteAll(File* file, const void* buffer, uint64_t n, const std::string& label) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    uint32_t piece = (uint32_t)std::min<uint64_t>(n, 1u << 30);
    if (!WriteItem(file, in, piece)) throw ToolError(label + ": write failed (" + strerror(errno) + ")");
    in += piece;
    n -= piece;
  }
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  FileHandle file = OpenOrThrow(path, OPEN_READ);
  int64_t length = LengthOrThrow(file.get(), path);
  return ReadBytes(file.get(), 0, (uint64_t)length, path);
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FileHandle file = OpenOrThrow(path, OPEN_CREATE);
  WriteAll(file.get(), bytes.data(), bytes.size(), path);
  // Closed by hand because the destructor ignores the result, and a write may fail only at the
  // close.
  if (!file.Close()) throw ToolError(path + ": close failed");
}

bool RangesEqual(File* a, int64_t posA, File* b, int64_t posB, int64_t length, const std::string& labelA,
                 const std::string& labelB) {
  const size_t kPiece = 1 << 20;
  std::vector<uint8_t> bufA(kPiece), bufB(kPiece);
  // Each turn seeks in both files, so a and b may be the same File. A length of zero compares
  // equal without reading.
  for (int64_t done = 0; done < length;) {
    uint32_t piece = (uint32_t)std::min<int64_t>(length - done, (int64_t)kPiece);
    ReadAt(a, posA + done, bufA.data(), piece, labelA);
    ReadAt(b, posB + done, bufB.data(), piece, labelB);
    if (memcmp(bufA.data(), bufB.data(), piece) != 0) return false;
    done += piece;
  }
  return true;
}

std::optional<std::filesystem::path> FindTarget(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::path exact = dir / name;
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  std::optional<std::filesystem::path> found;
  // A folder that cannot be opened sets ec, so the loop does not run and the result is empty.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string candidate = it->path().filename().string();
    if (NamesEqualFolded(candidate.c_str(), name.c_str()) && it->is_regular_file(ec)) {
      // Several spellings: take the first in name order, so the choice
      // does not depend on the order the system lists them in.
      if (!found || it->path() < *found) found = it->path();
    }
  }
  return found;
}

}  // namespace tool
