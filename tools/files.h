// Files as the maker's tool handles them: files of the updater's file layer
// held by RAII, whole reads and writes that fail by ToolError naming the
// file, comparing byte ranges, and finding a file by its DOS name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tools/errors.h"

namespace tool {

// An open file of the updater's file layer, closed when it goes out of scope.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(File* file) : file_(file) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  File* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // Closes now; false when the close reported a failure.
  bool Close();

 private:
  File* file_ = nullptr;
};

// Opens `path`; ToolError naming it when that fails.
FileHandle OpenOrThrow(const std::string& path, OpenMode mode);
int64_t LengthOrThrow(File* file, const std::string& label);
// Reads n bytes at pos; ToolError "LABEL: ..." when they cannot all be read.
void ReadAt(File* file, int64_t pos, void* buffer, uint64_t n, const std::string& label);
std::vector<uint8_t> ReadBytes(File* file, int64_t pos, uint64_t n, const std::string& label);
void WriteAll(File* file, const void* buffer, uint64_t n, const std::string& label);
std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Writes a whole file (created or cut to zero length).
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// True when both ranges hold the same bytes.
bool RangesEqual(File* a, int64_t posA, File* b, int64_t posB, int64_t length, const std::string& labelA,
                 const std::string& labelB);

// Finds the file `name` in `dir` as the updater would: the exact spelling
// wins, otherwise ASCII case folding. Empty when no such regular file exists.
std::optional<std::filesystem::path> FindTarget(const std::filesystem::path& dir, const std::string& name);

}  // namespace tool
