// Shared pieces of the maker's tool.
#include "tools/common.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"

namespace tool {

namespace {

// The C runtime promises only a nonzero value for a terminal on Windows, while POSIX `isatty`
// returns exactly 1, hence the two different tests.
bool StandardErrorIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace

void Warn(const std::string& message) { fprintf(stderr, "patchtool: warning: %s\n", message.c_str()); }

// The file held so far is closed first and the result of that close is dropped, so call Close
// beforehand where it matters. Without the self-check, moving a handle onto itself would close its
// file and leave it empty.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

// Clearing `file_` makes a second call harmless: the destructor runs Close again after an explicit
// one and finds nothing to do. An empty handle counts as a successful close.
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

// Seeks once, then reads in pieces of at most 1 GiB, because the count of a single read is 32 bits
// wide. Each piece continues where the last one ended: 2.5 GiB takes two full pieces and one of
// 0.5 GiB.
void ReadAt(File* file, int64_t pos, void* buffer, uint64_t n, const std::string& label) {
  if (!FileSeek(file, pos)) throw ToolError(label + ": cannot position at " + std::to_string(pos));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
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

// Writes at the file's current position, without seeking, so the caller must have positioned it.
// Large buffers are split as in ReadAt.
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
  // Closed explicitly because the destructor discards the result, and buffered data may fail to
  // reach the disk only at this point.
  if (!file.Close()) throw ToolError(path + ": close failed");
}

void Checksum::Update(const void* data, uint64_t n) { register_ = CRCUpdateFast(data, n, register_); }

// Leaves the running register untouched, so more data can be fed after taking an intermediate
// result.
uint32_t Checksum::Finish() const { return CRCFinish(register_); }

uint32_t ChecksumOf(const void* data, uint64_t n) {
  Checksum c;
  c.Update(data, n);
  return c.Finish();
}

// Works through one 1 MiB buffer, so memory use does not grow with the range: 2.5 MiB is read as
// two full pieces and one of 512 KiB. `progress` is called after a piece has entered the checksum.
// A length of zero reads nothing and leaves the checksum as it was.
void UpdateFromFile(Checksum* checksum, File* file, int64_t start, int64_t length, const std::string& label,
                    const std::function<void(uint64_t)>& progress) {
  std::vector<uint8_t> buffer(1 << 20);
  for (int64_t pos = start, left = length; left > 0;) {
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

// Stops at the first differing piece. A range that runs past the end of its file throws from
// ReadAt instead of comparing unequal, so callers compare lengths first if a mismatch there is an
// ordinary result. Every read seeks first, so `a` and `b` may be the same open file.
bool RangesEqual(File* a, int64_t posA, File* b, int64_t posB, int64_t length, const std::string& labelA,
                 const std::string& labelB) {
  const size_t kPiece = 1 << 20;
  std::vector<uint8_t> bufA(kPiece), bufB(kPiece);
  for (int64_t done = 0; done < length;) {
    uint32_t piece = (uint32_t)std::min<int64_t>(length - done, (int64_t)kPiece);
    ReadAt(a, posA + done, bufA.data(), piece, labelA);
    ReadAt(b, posB + done, bufB.data(), piece, labelB);
    if (memcmp(bufA.data(), bufB.data(), piece) != 0) return false;
    done += piece;
  }
  return true;
}

// Draws at once, so the label is visible before the first Advance; `shown_` starts at -1, which
// differs from the initial 0 and lets that first draw through.
Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), active_(StandardErrorIsTerminal()) {
  Draw();
}

Progress::~Progress() { Done(); }

void Progress::Advance(uint64_t n) {
  done_ += n;
  Draw();
}

// Writes only when the number on the line changes, so Advance can be called for every small read
// without flooding the terminal.
void Progress::Draw() {
  if (!active_) return;
  char text[64];
  if (total_ == 0) {
    // Work of unknown length: the label, then the megabytes done.
    int64_t megabytes = (int64_t)(done_ >> 20);
    if (megabytes == shown_) return;
    shown_ = megabytes;
    if (megabytes == 0)
      snprintf(text, sizeof text, " ...");
    else
      snprintf(text, sizeof text, ": %lld MB", (long long)megabytes);
  } else {
    // Clamped to the total, so counting more bytes than announced stays at 100%. The division
    // rounds down: 1499 of 3000 shows 49%.
    int percent = (int)(std::min(done_, total_) * 100 / total_);
    if (percent == shown_) return;
    shown_ = percent;
    snprintf(text, sizeof text, ": %3d%%", percent);
  }
  std::string line = label_ + text;
  // The width never shrinks: a shorter text is padded with blanks to cover what is left of a
  // longer one, and Done blanks the same width.
  width_ = std::max(width_, line.size());
  fprintf(stderr, "\r%-*s", (int)width_, line.c_str());
  fflush(stderr);
}

// Clearing `active_` makes later Advance calls draw nothing and lets the destructor call this
// again without effect.
void Progress::Done() {
  if (!active_) return;
  active_ = false;
  // Blank the line so the next message starts clean.
  fprintf(stderr, "\r%*s\r", (int)width_, "");
  fflush(stderr);
}

namespace {

// The counting layer: the file system in force beneath it, the progress
// line that reads advance now, and files that carry the file they wrap.
const FileSystem* g_beneath = nullptr;
Progress* g_readProgress = nullptr;

// CountedOpen allocates the wrapper and CountedClose frees it. The caller only ever holds the
// address of `base`, whose method table leads back to the functions below.
struct CountedFile {
  File base;  // first, so a File* of it is a CountedFile*
  File* inner;
};

// Valid only for files that CountedOpen made; on another File the cast would read past the object.
File* Inner(File* file) { return reinterpret_cast<CountedFile*>(file)->inner; }

// Advances by the bytes actually delivered, so a short read counts in part, and an end of file or
// a failure counts nothing.
int64_t CountedRead(File* file, void* buffer, uint32_t n) {
  int64_t got = FileRead(Inner(file), buffer, n);
  if (got > 0 && g_readProgress != nullptr) g_readProgress->Advance((uint64_t)got);
  return got;
}
int64_t CountedWrite(File* file, const void* buffer, uint32_t n) { return FileWrite(Inner(file), buffer, n); }
bool CountedSeek(File* file, int64_t position) { return FileSeek(Inner(file), position); }
int64_t CountedTell(File* file) { return FileTell(Inner(file)); }
int64_t CountedLength(File* file) { return FileLength(Inner(file)); }
// The wrapper is freed even when the inner close fails, so the pointer must not be used again in
// either case.
bool CountedClose(File* file) {
  bool ok = FileClose(Inner(file));
  free(file);
  return ok;
}

const FileMethods kCountedMethods = {CountedRead, CountedWrite, CountedSeek, CountedTell, CountedLength, CountedClose};

// Called from inside the updater's code, so it reports failure as the layer
// does (null), never by exception.
File* CountedOpen(const char* name, OpenMode mode) {
  File* inner = g_beneath->Open(name, mode);
  if (inner == nullptr) return nullptr;
  CountedFile* file = static_cast<CountedFile*>(malloc(sizeof(CountedFile)));
  if (file == nullptr) {
    // The inner file is already open here and nobody else knows of it, so it must be closed before
    // giving up.
    FileClose(inner);
    return nullptr;
  }
  file->base.methods = &kCountedMethods;
  file->inner = inner;
  return &file->base;
}
bool CountedRemove(const char* name) { return g_beneath->Remove(name); }
bool CountedRename(const char* from, const char* to) { return g_beneath->Rename(from, to); }
bool CountedList(void (*visit)(void* context, const char* name), void* context) {
  return g_beneath->List(visit, context);
}
bool CountedSetMode(const char* name, uint32_t mode) { return g_beneath->SetMode(name, mode); }
bool CountedFreeSpace(uint64_t* bytes) { return g_beneath->FreeSpace(bytes); }
bool CountedStatus(const char* name, FileStatus* status) { return g_beneath->Status(name, status); }
// A copy reads its source: it advances the progress line as reads do.
int64_t CountedCopy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  // Files opened before the layer was installed carry another method table and go down unchanged;
  // the layer beneath must never be handed a wrapper.
  auto beneath = [](File* f) { return f->methods == &kCountedMethods ? Inner(f) : f; };
  int64_t copied = g_beneath->Copy(beneath(from), fromPosition, beneath(to), toPosition, n);
  if (copied > 0 && g_readProgress != nullptr) g_readProgress->Advance((uint64_t)copied);
  return copied;
}

const FileSystem kCountingFileSystem = {CountedOpen,    CountedRemove,    CountedRename, CountedList,
                                        CountedSetMode, CountedFreeSpace, CountedStatus, CountedCopy};

}  // namespace

void InstallReadCounting() {
  // A second install would make `g_beneath` point at the counting layer itself, and its functions
  // would then call themselves without end.
  if (g_fileSystem == &kCountingFileSystem) return;
  g_beneath = g_fileSystem;
  g_fileSystem = &kCountingFileSystem;
}

// Remembers the line in force and puts it back on destruction, so nested objects must end in
// reverse order, as scopes do. The Progress is not owned and must outlive this object; null
// suspends counting for the scope.
CountReads::CountReads(Progress* progress) : outer_(g_readProgress) { g_readProgress = progress; }

CountReads::~CountReads() { g_readProgress = outer_; }

std::string UpdaterBesideTool(const char* argv0) {
#ifdef _WIN32
  const char kUpdaterFile[] = "orvexupd.exe";
#else
  const char kUpdaterFile[] = "orvexupd";
#endif
  return (std::filesystem::path(SelfPath(argv0)).parent_path() / kUpdaterFile).string();
}

void EnsureCopyBuffer() {
  if (g_run.copyBuffer == nullptr) {
    g_run.copyBuffer = static_cast<uint8_t*>(BlockAlloc(kCopyBufferSize));
    if (g_run.copyBuffer == nullptr) throw ToolError("out of memory");
  }
}

std::string RunUpdaterCode(void (*body)(void* context), void* context) {
  // Done before the trap is set, so that running out of memory here leaves as an ordinary
  // ToolError.
  EnsureCopyBuffer();
  FailureTrap trap;
  if (RunTrapped(&trap, body, context)) return std::string();
  // An empty result means success, so a failure with a blank message needs a text of its own.
  return trap.message[0] != '\0' ? std::string(trap.message) : std::string("failure without a message");
}

// File system errors are taken through `ec` instead of exceptions, so a folder that cannot be
// listed gives an empty result. With GAME.DAT and Game.dat present on a case-sensitive system,
// asking for game.dat gives GAME.DAT, since capitals sort first.
std::optional<std::filesystem::path> FindTarget(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::path exact = dir / name;
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  std::optional<std::filesystem::path> found;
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

std::string Hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The bounded length matters for a name that fills the whole field and so has no NUL.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Names are bytes, not UTF-8: every byte outside ASCII becomes
          // the code point of the same value, so the output stays valid.
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += (char)c;
        }
    }
  }
  return out + "\"";
}

void UsageFail(const Syntax& syntax, const std::string& message) {
  throw UsageError(syntax.command + ": " + message + " (see " + syntax.command + " --help)");
}

// Parsing goes on after --help, so a bad option later in the line still throws. Anything shorter
// than two characters, such as a lone "-", is positional. Repeating a flag is harmless, but
// repeating an option with a value is an error.
ParsedArgs ParseArgs(const Syntax& syntax, const std::vector<std::string>& args) {
  ParsedArgs parsed;
  auto has = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    size_t eq = arg.find('=');
    // Only long options take an inline value, split at the first "=": --stub=a=b gives the value
    // a=b, and --stub= gives an empty one. A short form such as -o=x stays whole and is looked up
    // under that name.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (has(syntax.valueOptions, name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) UsageFail(syntax, "option " + name + " needs a value");
        // The next argument is taken whatever it looks like, even with a leading dash, and the
        // index moves past it so it is not parsed again.
        value = args[++i];
      }
      if (parsed.values.count(name)) UsageFail(syntax, "option " + name + " given twice");
      parsed.values[name] = value;
    } else if (has(syntax.flagOptions, name) && !inlineValue) {
      parsed.flags[name] = true;
    } else {
      UsageFail(syntax, "unknown option " + arg);
    }
  }
  return parsed;
}

}  // namespace tool
