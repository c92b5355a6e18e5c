// Shared pieces of the maker's tool: failure reporting by exception (one
// line each, caught in main), files of the updater's file layer held by
// RAII, checksums through the updater's checksum engine, a progress line
// for long work, JSON text, and finding a file by its DOS name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tool {

// A failed operation or check: one line for standard error, exit status 1.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad usage: one line for standard error, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A warning line on standard error ("patchtool: warning: ...").
void Warn(const std::string& message);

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

// True when both ranges hold the same bytes.
bool RangesEqual(File* a, int64_t posA, File* b, int64_t posB, int64_t length, const std::string& labelA,
                 const std::string& labelB);

// A progress line on standard error, drawn only when standard error is a
// terminal; erased when done or destroyed. With a total it shows the share
// done; a total of 0, for work whose length is not known, shows the label
// and then the megabytes done.
class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Advance(uint64_t n);
  void Done();
  std::function<void(uint64_t)> Callback() {
    return [this](uint64_t n) { Advance(n); };
  }

 private:
  void Draw();
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  int64_t shown_ = -1;  // the percentage or megabytes on the line
  size_t width_ = 0;    // the longest line drawn, blanked at the end
  bool active_;
};

// Long work that the tool hands to the updater's code (loading and checking
// a payload, the readiness check, applying a delta) reads through the file
// layer, out of the tool's sight. InstallReadCounting puts a layer over the
// file layer in force that counts what is read through every file opened
// after it; main calls it once, first. While a CountReads lives, those
// reads advance its progress line (the innermost one's, when they nest).
void InstallReadCounting();
class CountReads {
 public:
  explicit CountReads(Progress* progress);
  ~CountReads();
  CountReads(const CountReads&) = delete;
  CountReads& operator=(const CountReads&) = delete;

 private:
  Progress* outer_;
};

// The updater that patches are built on by default: the orvexupd in the
// folder of the running patchtool, as the build tree and an installed or
// unpacked package both have it.
std::string UpdaterBesideTool(const char* argv0);

// The updater's run state holds the one copy buffer that every move and copy
// of the updater's code goes through; the tool sets it once.
void EnsureCopyBuffer();

// Runs updater code that reports failures through PatchError or FatalError.
// Returns the empty string when it completed, else the report's text.
// `body` must not own anything with a destructor across the call (the
// updater's reports leave it by longjmp); plain updater calls are fine.
std::string RunUpdaterCode(void (*body)(void* context), void* context);

// Finds the file `name` in `dir` as the updater would: the exact spelling
// wins, otherwise ASCII case folding. Empty when no such regular file exists.
std::optional<std::filesystem::path> FindTarget(const std::filesystem::path& dir, const std::string& name);

// A 32-bit field as 0x%08X.
std::string Hex32(uint32_t value);
// The text of a fixed-width name field up to its NUL or its end.
std::string FieldText(const char* field, size_t width);
std::string JsonString(const std::string& text);

// Command-line parsing: options with a value (--name VALUE or --name=VALUE),
// flags, and positional arguments. "--" ends the options.
struct Syntax {
  std::string command;                     // for messages: "patchtool build"
  std::vector<std::string> valueOptions;   // e.g. "--stub", "-o"
  std::vector<std::string> flagOptions;    // e.g. "--json"
};
struct ParsedArgs {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> positional;
  bool help = false;
  bool Has(const std::string& option) const { return values.count(option) != 0; }
  bool Flag(const std::string& option) const { return flags.count(option) != 0; }
};
ParsedArgs ParseArgs(const Syntax& syntax, const std::vector<std::string>& args);
// UsageError "COMMAND: MESSAGE (see COMMAND --help)".
[[noreturn]] void UsageFail(const Syntax& syntax, const std::string& message);

}  // namespace tool
