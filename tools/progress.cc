// The progress line of long work, and the counting of the updater's reads.
#include "tools/progress.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "tools/wording.h"

namespace tool {

namespace {

bool StandardErrorIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace

Progress::Progress(std::string label, uint64_t total)
    : label_(Printable(label)), total_(total), active_(StandardErrorIsTerminal()) {
  Draw();
}

Progress::~Progress() { Done(); }

void Progress::Advance(uint64_t n) {
  // Work that reads some bytes twice never shows more than its total.
  done_ = total_ != 0 ? std::min(total_, done_ + n) : done_ + n;
  Draw();
}

void Progress::Draw() {
  if (!active_) return;
  char text[64];
  if (total_ == 0) {
    // Work of unknown length shows no figure: what its reads add up to
    // (bytes read twice, a move read as it is copied) can pass the size of
    // anything the maker knows. A spinner turns once for each MiB read.
    static const char kTurns[] = "|/-\\";
    int64_t step = (int64_t)(done_ >> 20);
    if (step == shown_) return;
    shown_ = step;
    snprintf(text, sizeof text, ": %c", kTurns[step % 4]);
  } else {
    int percent = (int)(std::min(done_, total_) * 100 / total_);
    if (percent == shown_) return;
    shown_ = percent;
    snprintf(text, sizeof text, ": %3d%%", percent);
  }
  std::string line = label_ + text;
  width_ = std::max(width_, line.size());
  fprintf(stderr, "\r%-*s", (int)width_, line.c_str());
  fflush(stderr);
}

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

struct CountedFile {
  File base;  // first, so a File* of it is a CountedFile*
  File* inner;
};

File* Inner(File* file) { return reinterpret_cast<CountedFile*>(file)->inner; }

int64_t CountedRead(File* file, void* buffer, uint32_t n) {
  int64_t got = FileRead(Inner(file), buffer, n);
  if (got > 0 && g_readProgress != nullptr) g_readProgress->Advance((uint64_t)got);
  return got;
}
int64_t CountedWrite(File* file, const void* buffer, uint32_t n) { return FileWrite(Inner(file), buffer, n); }
bool CountedSeek(File* file, int64_t position) { return FileSeek(Inner(file), position); }
int64_t CountedTell(File* file) { return FileTell(Inner(file)); }
int64_t CountedLength(File* file) { return FileLength(Inner(file)); }
bool CountedClose(File* file) {
  bool ok = FileClose(Inner(file));
  free(file);
  return ok;
}

const FileMethods kCountedMethods = {CountedRead, CountedWrite, CountedSeek, CountedTell, CountedLength,
                                     CountedClose, CopyThroughBuffer};

// Called from inside the updater's code, so it reports failure as the layer
// does (null), never by exception.
File* CountedOpen(const char* name, OpenMode mode) {
  File* inner = g_beneath->Open(name, mode);
  if (inner == nullptr) return nullptr;
  CountedFile* file = static_cast<CountedFile*>(malloc(sizeof(CountedFile)));
  if (file == nullptr) {
    FileClose(inner);
    return nullptr;
  }
  file->base.methods = &kCountedMethods;
  file->inner = inner;
  return &file->base;
}
bool CountedRemove(const char* name) { return g_beneath->Remove(name); }
File* Beneath(File* f) { return f->methods == &kCountedMethods ? Inner(f) : f; }

bool CountedRename(File* file, const char* from, const char* to) { return g_beneath->Rename(Beneath(file), from, to); }
bool CountedList(void (*visit)(void* context, const char* name), void* context) {
  return g_beneath->List(visit, context);
}
bool CountedSetMode(File* file, uint32_t mode) { return g_beneath->SetMode(Beneath(file), mode); }
bool CountedFreeSpace(uint64_t* bytes) { return g_beneath->FreeSpace(bytes); }
bool CountedStatus(const char* name, FileStatus* status) { return g_beneath->Status(name, status); }
FolderLock CountedLockFolder() { return g_beneath->LockFolder(); }
// A copy reads its source: it advances the progress line as reads do.
int64_t CountedCopy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  int64_t copied = g_beneath->Copy(Beneath(from), fromPosition, Beneath(to), toPosition, n);
  if (copied > 0 && g_readProgress != nullptr) g_readProgress->Advance((uint64_t)copied);
  return copied;
}

bool CountedReserve(File* file, int64_t length, ReserveNeed need) {
  return g_beneath->Reserve(Beneath(file), length, need);
}
bool CountedStatusOf(File* file, FileStatus* status) { return g_beneath->StatusOf(Beneath(file), status); }
bool CountedSetOwner(File* file, uint32_t owner, uint32_t group) {
  return g_beneath->SetOwner(Beneath(file), owner, group);
}
bool CountedTruncate(File* file, int64_t length) { return g_beneath->Truncate(Beneath(file), length); }
bool CountedFlush(File* file) { return g_beneath->Flush(Beneath(file)); }
bool CountedFlushFolder() { return g_beneath->FlushFolder(); }

// Positional reads are made by the workers of a checksum, processes of
// their own that could not advance this process's progress line: a counted
// file is read through its own methods instead.
int64_t CountedReadAt(File* file, int64_t position, void* buffer, uint32_t n) {
  if (file->methods == &kCountedMethods) return kReadRefused;
  return g_beneath->ReadAt(file, position, buffer, n);
}

const FileSystem kCountingFileSystem = {CountedOpen,    CountedRemove,    CountedRename, CountedList,
                                        CountedSetMode, CountedFreeSpace, CountedStatus, CountedLockFolder,
                                        CountedCopy,    CountedReadAt,    CountedReserve,  CountedStatusOf,
                                        CountedSetOwner, CountedTruncate, CountedFlush,    CountedFlushFolder};

}  // namespace

void InstallReadCounting() {
  if (g_fileSystem == &kCountingFileSystem) return;
  g_beneath = g_fileSystem;
  g_fileSystem = &kCountingFileSystem;
}

CountReads::CountReads(Progress* progress) : outer_(g_readProgress) { g_readProgress = progress; }

CountReads::~CountReads() { g_readProgress = outer_; }

}  // namespace tool
