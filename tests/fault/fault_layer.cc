// The test build's file layer: the host's, with the power to fail, crash or
// pause at a chosen operation. Set by the environment of the test build only
// (the shipped updater has no configuration):
//   ORVEX_FAULT_AT=N       the Nth file operation (counted from 1) fails with
//                          the error the operating system would give;
//   ORVEX_SYSCALL_FAULT_AT=N  the Nth system call of the host's file layer
//                          (POSIX hosts) fails, inside whatever operation
//                          made it: the type check after an open, the
//                          status lookup after a create, a listing's read;
//   ORVEX_CRASH_AT=N       the process ends abruptly (no flush, no exit
//                          handlers) in place of its Nth write;
//   ORVEX_PAUSE_AT=N       before its Nth write, "PAUSED" goes to standard
//                          error and the run sleeps for ORVEX_PAUSE_MS (500);
//   ORVEX_PAUSE_BEFORE=K:N the same pause before the Nth operation of kind K
//                          (the kinds the report names: rename, flush, ...);
//   ORVEX_PAUSE_AFTER=rename:N  the same pause right after the Nth rename;
//   ORVEX_CLOSE_AT=N       (Windows) before the Nth write the console window
//                          is closed, as the system delivers it: the
//                          close event reaches the update pass's handler
//                          on a thread of its own, and the process is
//                          ended once the handler returns or
//                          ORVEX_CLOSE_MS (5000, the system's own grace)
//                          have passed, whichever comes first;
//   ORVEX_CORRUPT_AT=N     the Nth write stores its bytes with the middle one
//                          inverted and reports success, as a drive that
//                          goes wrong silently would;
//   ORVEX_FOLDER_REFUSES=E  the folder takes no new file: every exclusive
//                          create fails with E, EACCES (permissions) or EPERM
//                          (an immutable folder, some network filesystems);
//   ORVEX_FREE_SPACE=N     the drive reports N bytes free (the readiness
//                          check then finds no room for a second copy of the
//                          archive, and the archive is patched in place);
//   ORVEX_POWERCUT_LOG=F   every change the run makes to the drive goes to
//                          the log F, in order: creates, writes with their
//                          positions and bytes (a copy's bytes as the
//                          destination holds them after it), reservations,
//                          cuts to length, flushes of a file, renames,
//                          removals and flushes of the folder. From it and
//                          the folder as it was before the run, a test
//                          rebuilds what a drive may hold after a power
//                          cut (tests/support/powercut.h);
//   ORVEX_POWERCUT_AT=N    the power goes at the Nth of those changes: the
//                          process ends abruptly in its place, the log
//                          holding every change before it;
//   ORVEX_FAULT_REPORT=F   at exit, the operation, write, system-call and
//                          power-cut step counts go to F, with the kind of
//                          the failed operation or call and the name it was
//                          given (none for a call on an open file).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/file.h"
#include "platform/parallel.h"
#include "platform/system.h"
#include "platform/system_calls_posix.h"
#include "tests/fault/fault_layer.h"

namespace {

const FileSystem* g_host = nullptr;
// The counts and what failed, in a block that the workers of a shared
// checksum (processes of their own) count into as well.
struct Counts {
  long operations;
  long writes;
  long calls;
  long steps;  // changes to the drive, as the power-cut log counts them
  const char* failedKind;
  const char* failedCall;
  char failedName[64];
};
Counts g_unshared = {0, 0, 0, 0, "", "", ""};
Counts* g_counts = &g_unshared;
long g_failAt = -1;
long g_crashAt = -1;
long g_pauseAt = -1;
long g_pauseMs = 500;
long g_corruptAt = -1;
long g_closeAt = -1;
long g_closeMs = 5000;
// A pause at the Nth operation of one kind.
struct KindPause {
  char kind[16];
  long at;
  long seen;
};
KindPause g_pauseBefore = {"", -1, 0};
KindPause g_pauseAfter = {"", -1, 0};
long g_freeSpace = -1;
int g_folderRefuses = 0;  // the errno of a refused new file; 0 when the folder takes them
const char* g_reportPath = nullptr;
int g_cutLog = -1;
long g_cutAt = -1;
long g_nextFileId = 1;

long EnvNumber(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

void Pause() {
  static const char kPaused[] = "PAUSED\n";
  if (write(2, kPaused, sizeof kPaused - 1) < 0) {
  }
  struct timespec t = {g_pauseMs / 1000, (g_pauseMs % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void ReadKindPause(const char* variable, KindPause* pause) {
  const char* v = getenv(variable);
  const char* colon = v != nullptr ? strchr(v, ':') : nullptr;
  if (colon == nullptr || colon - v >= (long)sizeof pause->kind) return;
  memcpy(pause->kind, v, (size_t)(colon - v));
  pause->kind[colon - v] = '\0';
  pause->at = strtol(colon + 1, nullptr, 10);
}

void PauseAtKind(KindPause* pause, const char* kind) {
  if (pause->at >= 0 && strcmp(kind, pause->kind) == 0 && ++pause->seen == pause->at) Pause();
}

void NoteFailedName(const char* name) {
  snprintf(g_counts->failedName, sizeof g_counts->failedName, "%s", name != nullptr ? name : "");
}

// Counts one operation; true when this one is to fail, errno set. `name` is
// the name the operation was given, if any.
bool Failing(const char* kind, int error, const char* name = nullptr) {
  PauseAtKind(&g_pauseBefore, kind);
  if (__atomic_add_fetch(&g_counts->operations, 1, __ATOMIC_RELAXED) != g_failAt) return false;
  g_counts->failedKind = kind;
  NoteFailedName(name);
  errno = error;
  return true;
}

struct FaultFile {
  File base;
  File* real;
  bool seekFailed;
  long id;  // the file's number in the power-cut log; 0 for a file opened to read
};

File* Real(File* f) { return reinterpret_cast<FaultFile*>(f)->real; }

// --- The power-cut log. A record is a line "KIND STEP FILE NUMBER LENGTH"
// and LENGTH bytes after it, STEP the count of changes made until then (the
// record's own included): a cut at step N leaves those of steps below N. O (an open for writing: NUMBER 'c' creates or cuts
// to zero, 'n' creates exclusively, 'u' updates; the bytes are the name),
// W (a write at NUMBER; the bytes written), R (room reserved for NUMBER
// bytes), T (the file cut to NUMBER bytes), F (the file flushed), N (a
// rename: the two names, each ended by a NUL), X (a removal: the name), D
// (the folder flushed). FILE numbers the opens. Mode and owner changes are
// left out: a cut cannot make a file old or new with them.

void LogBytes(const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t put = write(g_cutLog, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) _exit(98);  // a log with a hole would rebuild a wrong drive
    p += put;
    n -= (size_t)put;
  }
}

// The record's line, then its n bytes when `bytes` holds them (else the
// caller logs them next).
void LogRecord(char kind, long file, int64_t number, const void* bytes, size_t n) {
  char line[80];
  int length = snprintf(line, sizeof line, "%c %ld %ld %lld %zu\n", kind, g_counts->steps, file, (long long)number, n);
  int saved = errno;
  LogBytes(line, (size_t)length);
  if (bytes != nullptr) LogBytes(bytes, n);
  errno = saved;
}

// Before a change to the drive: counts it, and at the chosen one the power
// goes. True when the change is to be logged.
bool CutStep() {
  if (g_cutLog < 0) return false;
  if (++g_counts->steps == g_cutAt) _exit(99);
  return true;
}

long FileId(File* f) { return reinterpret_cast<FaultFile*>(f)->id; }

int64_t FaultRead(File* f, void* b, uint32_t n) {
  if (Failing("read", EIO)) return -1;
  if (reinterpret_cast<FaultFile*>(f)->seekFailed) return -1;
  return FileRead(Real(f), b, n);
}

#ifdef _WIN32
// The system's side of a closed console window: the process's handler
// called on a thread of its own, the process ended when it returns or when
// the grace runs out.
DWORD WINAPI CloseHandlerThread(void*) {
  HoldConsoleEvent(CTRL_CLOSE_EVENT);
  return 0;
}

DWORD WINAPI CloseConsoleThread(void*) {
  HANDLE handler = CreateThread(nullptr, 0, CloseHandlerThread, nullptr, 0, nullptr);
  if (handler != nullptr) WaitForSingleObject(handler, (DWORD)g_closeMs);
  TerminateProcess(GetCurrentProcess(), 0xC000013A);  // STATUS_CONTROL_C_EXIT, as the system ends it
  return 0;
}
#endif

// Before the write chosen by ORVEX_PAUSE_AT, or the close of ORVEX_CLOSE_AT.
void PauseWhenChosen() {
  if (g_counts->writes == g_pauseAt) Pause();
#ifdef _WIN32
  if (g_counts->writes == g_closeAt) CloseHandle(CreateThread(nullptr, 0, CloseConsoleThread, nullptr, 0, nullptr));
#endif
}

int64_t FaultWrite(File* f, const void* b, uint32_t n) {
  ++g_counts->writes;
  if (g_counts->writes == g_crashAt) _exit(99);
  PauseWhenChosen();
  bool logged = CutStep();
  if (Failing("write", ENOSPC)) return -1;
  if (reinterpret_cast<FaultFile*>(f)->seekFailed) return -1;
  uint8_t* wrong = nullptr;
  if (g_counts->writes == g_corruptAt && n > 0) {
    wrong = static_cast<uint8_t*>(malloc(n));
    if (wrong == nullptr) return -1;
    memcpy(wrong, b, n);
    wrong[n / 2] ^= 0xFF;
    b = wrong;
  }
  int64_t at = FileTell(Real(f));
  int64_t written = FileWrite(Real(f), b, n);
  // What reached the file is logged, a corrupted byte included.
  if (logged && written > 0) LogRecord('W', FileId(f), at, b, (size_t)written);
  free(wrong);
  return written;
}

bool FaultSeek(File* f, int64_t p) {
  FaultFile* ff = reinterpret_cast<FaultFile*>(f);
  ff->seekFailed = Failing("seek", EINVAL) || !FileSeek(ff->real, p);
  return !ff->seekFailed;
}

int64_t FaultTell(File* f) { return Failing("tell", EIO) ? -1 : FileTell(Real(f)); }
int64_t FaultLength(File* f) { return Failing("length", EIO) ? -1 : FileLength(Real(f)); }

bool FaultClose(File* f) {
  bool failed = Failing("close", EIO);
  bool closed = FileClose(Real(f));
  free(f);
  return closed && !failed;
}

const FileMethods kFaultMethods = {FaultRead, FaultWrite, FaultSeek, FaultTell, FaultLength, FaultClose,
                                   CopyThroughBuffer};

File* FaultOpen(const char* name, OpenMode mode) {
  // An open for update changes nothing: logged, but no step of its own.
  bool creates = mode == OPEN_CREATE || mode == OPEN_CREATE_NEW;
  bool logged = creates ? CutStep() : g_cutLog >= 0 && mode != OPEN_READ;
  if (Failing("open", mode == OPEN_READ ? EIO : EACCES, name)) return nullptr;
  if (mode == OPEN_CREATE_NEW && g_folderRefuses != 0) {
    errno = g_folderRefuses;
    return nullptr;
  }
  File* real = g_host->Open(name, mode);
  if (real == nullptr) return nullptr;
  FaultFile* f = static_cast<FaultFile*>(malloc(sizeof(FaultFile)));
  f->base.methods = &kFaultMethods;
  f->real = real;
  f->seekFailed = false;
  f->id = 0;
  if (logged) {
    f->id = g_nextFileId++;
    LogRecord('O', f->id, mode == OPEN_CREATE ? 'c' : mode == OPEN_CREATE_NEW ? 'n' : 'u', name, strlen(name));
  }
  return &f->base;
}

bool FaultRemove(const char* name) {
  bool logged = CutStep();
  if (Failing("remove", EACCES, name) || !g_host->Remove(name)) return false;
  if (logged) LogRecord('X', 0, 0, name, strlen(name));
  return true;
}
File* Host(File* f) { return f->methods == &kFaultMethods ? Real(f) : f; }

bool FaultRename(File* f, const char* a, const char* b) {
  bool logged = CutStep();
  bool renamed = !Failing("rename", EACCES, b) && g_host->Rename(Host(f), a, b);
  if (renamed && logged) {
    size_t na = strlen(a) + 1, nb = strlen(b) + 1;
    char* names = static_cast<char*>(malloc(na + nb));
    if (names == nullptr) _exit(98);
    memcpy(names, a, na);
    memcpy(names + na, b, nb);
    LogRecord('N', 0, 0, names, na + nb);
    free(names);
  }
  PauseAtKind(&g_pauseAfter, "rename");
  return renamed;
}
bool FaultList(void (*visit)(void*, const char*), void* context) {
  return !Failing("list", EIO) && g_host->List(visit, context);
}
bool FaultSetMode(File* f, uint32_t mode) { return !Failing("setmode", EPERM) && g_host->SetMode(Host(f), mode); }
bool FaultFreeSpace(uint64_t* bytes) {
  if (Failing("freespace", EIO) || !g_host->FreeSpace(bytes)) return false;
  if (g_freeSpace >= 0) *bytes = (uint64_t)g_freeSpace;
  return true;
}
// Status is how the layer looks before it acts; it is counted like the rest.
bool FaultStatus(const char* name, FileStatus* status) {
  return !Failing("status", EIO, name) && g_host->Status(name, status);
}
// A lock that fails is a filesystem that cannot lock: the run goes on.
FolderLock FaultLockFolder() { return Failing("lock", ENOLCK) ? FOLDER_UNLOCKED : g_host->LockFolder(); }

// A copy's bytes, as the destination holds them now, logged as one write.
void LogCopied(File* to, int64_t at, int64_t n) {
  const uint32_t kPiece = 1u << 20;
  uint8_t* bytes = static_cast<uint8_t*>(malloc(kPiece));
  if (bytes == nullptr) _exit(98);
  LogRecord('W', FileId(to), at, nullptr, (size_t)n);  // the line; the bytes follow
  for (int64_t done = 0; done < n;) {
    uint32_t want = (uint32_t)(n - done < kPiece ? n - done : kPiece);
    if (g_host->ReadAt(Real(to), at + done, bytes, want) != (int64_t)want) _exit(98);
    LogBytes(bytes, want);
    done += want;
  }
  free(bytes);
}

// A copy is one operation; it fails as a write to a full drive would.
// A copy writes its destination: it is a write for the crash, pause and
// corruption points too (the corruption lands in its middle byte).
int64_t FaultCopy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  ++g_counts->writes;
  if (g_counts->writes == g_crashAt) _exit(99);
  PauseWhenChosen();
  bool logged = CutStep() && to->methods == &kFaultMethods;
  if (Failing("copy", ENOSPC)) return kCopyNoRoom;
  int64_t copied = g_host->Copy(Host(from), fromPosition, Host(to), toPosition, n);
  if (g_counts->writes == g_corruptAt && copied > 0) {
    File* out = Host(to);
    int64_t kept = FileTell(out), at = toPosition + copied / 2;
    uint8_t byte;
    if (ReadItemAt(out, at, &byte, 1)) {
      byte ^= 0xFF;
      WriteItemAt(out, at, &byte, 1);
    }
    FileSeek(out, kept);
  }
  if (logged && copied > 0) LogCopied(to, toPosition, copied);
  return copied;
}

// A positional read is a read like any other, from whichever worker of a
// checksum makes it: the counts are shared by every thread. A host that
// reads no file this way (Windows) makes no read that could fail: its
// refusal sends the caller to the file's own reads, which fail there.
int64_t FaultReadAt(File* f, int64_t position, void* b, uint32_t n) {
  if (f->methods != &kFaultMethods) return g_host->ReadAt(f, position, b, n);
  const int64_t got = g_host->ReadAt(Real(f), position, b, n);
  if (got == kReadRefused) return got;
  return Failing("read", EIO) ? -1 : got;
}

// Setting room aside changes the file (its length): it is a write for the
// crash and pause points, and fails as a full drive would. The power-cut
// log holds the length the file has after it: a reservation the host
// skipped (room taken only where it is cheap) changed nothing.
bool FaultReserve(File* f, int64_t length, ReserveNeed need) {
  ++g_counts->writes;
  if (g_counts->writes == g_crashAt) _exit(99);
  PauseWhenChosen();
  bool logged = CutStep() && f->methods == &kFaultMethods;
  if (Failing("reserve", ENOSPC) || !g_host->Reserve(Host(f), length, need)) return false;
  if (logged) {
    const int64_t now = FileLength(Host(f));
    LogRecord('R', FileId(f), now < 0 ? 0 : now < length ? now : length, nullptr, 0);
  }
  return true;
}

bool FaultStatusOf(File* f, FileStatus* status) {
  return !Failing("status", EIO) && g_host->StatusOf(Host(f), status);
}
bool FaultSetOwner(File* f, uint32_t owner, uint32_t group) {
  return !Failing("setowner", EPERM) && g_host->SetOwner(Host(f), owner, group);
}
// Cutting a file changes it: a write for the crash and pause points.
bool FaultTruncate(File* f, int64_t length) {
  ++g_counts->writes;
  if (g_counts->writes == g_crashAt) _exit(99);
  PauseWhenChosen();
  bool logged = CutStep() && f->methods == &kFaultMethods;
  if (Failing("truncate", EIO) || !g_host->Truncate(Host(f), length)) return false;
  if (logged) LogRecord('T', FileId(f), length, nullptr, 0);
  return true;
}
// A flush is what a power cut cannot take back: a step of its own, logged
// only once the host reports it done.
bool FaultFlush(File* f) {
  bool logged = CutStep() && f->methods == &kFaultMethods;
  if (Failing("flush", EIO) || !g_host->Flush(Host(f))) return false;
  if (logged) LogRecord('F', FileId(f), 0, nullptr, 0);
  return true;
}
bool FaultFlushFolder() {
  bool logged = CutStep();
  if (Failing("flushfolder", EIO) || !g_host->FlushFolder()) return false;
  if (logged) LogRecord('D', 0, 0, nullptr, 0);
  return true;
}

const FileSystem kFaultFileSystem = {FaultOpen,     FaultRemove,    FaultRename,   FaultList,     FaultSetMode,
                                     FaultFreeSpace, FaultStatus,   FaultLockFolder, FaultCopy,   FaultReadAt,
                                     FaultReserve,  FaultStatusOf,  FaultSetOwner, FaultTruncate, FaultFlush,
                                     FaultFlushFolder};

#ifndef _WIN32
// --- System calls: the host layer's own, each counted, the chosen one failed.

const PosixCalls* g_hostCalls = nullptr;
long g_failCallAt = -1;

bool CallFails(const char* kind, int error, const char* name = nullptr) {
  if (__atomic_add_fetch(&g_counts->calls, 1, __ATOMIC_RELAXED) != g_failCallAt) return false;
  g_counts->failedCall = kind;
  NoteFailedName(name);
  errno = error;
  return true;
}

int CallOpen(int folder, const char* name, int flags, mode_t mode) {
  return CallFails("open", (flags & O_ACCMODE) == O_RDONLY ? EIO : EACCES, name)
             ? -1
             : g_hostCalls->open(folder, name, flags, mode);
}
int CallClose(int fd) {
  // The descriptor is released all the same, as close() does on EIO.
  int rc = g_hostCalls->close(fd);
  return CallFails("close", EIO) ? -1 : rc;
}
ssize_t CallPread(int fd, void* b, size_t n, off_t at) {
  return CallFails("pread", EIO) ? -1 : g_hostCalls->pread(fd, b, n, at);
}
ssize_t CallPwrite(int fd, const void* b, size_t n, off_t at) {
  return CallFails("pwrite", ENOSPC) ? -1 : g_hostCalls->pwrite(fd, b, n, at);
}
int CallFstat(int fd, struct stat* st) { return CallFails("fstat", EIO) ? -1 : g_hostCalls->fstat(fd, st); }
int CallStat(int folder, const char* name, struct stat* st, int flags) {
  return CallFails(flags & AT_SYMLINK_NOFOLLOW ? "lstat" : "stat", EIO, name) ? -1
                                                                              : g_hostCalls->stat(folder, name, st, flags);
}
int CallUnlink(int folder, const char* name) {
  return CallFails("unlink", EACCES, name) ? -1 : g_hostCalls->unlink(folder, name);
}
int CallRename(int folder, const char* a, const char* b) {
  return CallFails("rename", EACCES, b) ? -1 : g_hostCalls->rename(folder, a, b);
}
int CallFchmod(int fd, mode_t mode) { return CallFails("chmod", EPERM) ? -1 : g_hostCalls->fchmod(fd, mode); }
int CallFchown(int fd, uid_t owner, gid_t group) {
  return CallFails("chown", EPERM) ? -1 : g_hostCalls->fchown(fd, owner, group);
}
int CallFtruncate(int fd, off_t n) { return CallFails("ftruncate", EIO) ? -1 : g_hostCalls->ftruncate(fd, n); }
int CallFdatasync(int fd) { return CallFails("fdatasync", EIO) ? -1 : g_hostCalls->fdatasync(fd); }
int CallFsync(int fd) { return CallFails("fsync", EIO) ? -1 : g_hostCalls->fsync(fd); }
int CallStatvfs(const char* name, struct statvfs* vfs) {
  return CallFails("statvfs", EIO) ? -1 : g_hostCalls->statvfs(name, vfs);
}
DIR* CallOpendir(const char* name) { return CallFails("opendir", EIO) ? nullptr : g_hostCalls->opendir(name); }
struct dirent* CallReaddir(DIR* dir) {
  return CallFails("readdir", EIO) ? nullptr : g_hostCalls->readdir(dir);
}
int CallClosedir(DIR* dir) {
  int rc = g_hostCalls->closedir(dir);
  return CallFails("closedir", EIO) ? -1 : rc;
}
int CallFlock(int fd, int operation) { return CallFails("flock", ENOLCK) ? -1 : g_hostCalls->flock(fd, operation); }
int CallReserve(int fd, off_t n) { return CallFails("reserve", ENOSPC) ? -1 : g_hostCalls->reserve(fd, n); }
int CallReserveWritesPages(int fd) {
  return CallFails("fstatfs", EIO) ? -1 : g_hostCalls->reserveWritesPages(fd);
}
int CallMountRoot(int folder, const char* name) {
  return CallFails("mountroot", EIO, name) ? -1 : g_hostCalls->mountRoot(folder, name);
}

const PosixCalls kFaultCalls = {CallOpen,      CallClose,     CallPread,  CallPwrite,  CallFstat,   CallStat,
                                CallUnlink,    CallRename,    CallFchmod, CallFchown,  CallFtruncate, CallFdatasync,
                                CallFsync,     CallStatvfs,   CallOpendir, CallReaddir, CallClosedir, CallFlock,
                                CallReserve,   CallReserveWritesPages, CallMountRoot};
#endif  // _WIN32

void Report() {
  if (g_reportPath == nullptr) return;
  int fd = open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[320];
#ifndef _WIN32
  int n = snprintf(text, sizeof text,
                   "operations %ld\nwrites %ld\nfailed %s\ncalls %ld\nfailedcall %s\nfailedname %s\nsteps %ld\n",
                   g_counts->operations, g_counts->writes, g_counts->failedKind, g_counts->calls, g_counts->failedCall,
                   g_counts->failedName, g_counts->steps);
#else
  int n = snprintf(text, sizeof text, "operations %ld\nwrites %ld\nfailed %s\nfailedname %s\nsteps %ld\n",
                   g_counts->operations, g_counts->writes, g_counts->failedKind, g_counts->failedName, g_counts->steps);
#endif
  if (write(fd, text, (size_t)n) < 0) {
  }
  close(fd);
}

}  // namespace

void InstallFaultLayer() {
  g_host = HostFileSystem();
  if (Counts* shared = static_cast<Counts*>(SharedBlock(sizeof(Counts)))) {
    *shared = *g_counts;
    g_counts = shared;
  }
  g_failAt = EnvNumber("ORVEX_FAULT_AT", -1);
  g_crashAt = EnvNumber("ORVEX_CRASH_AT", -1);
  g_pauseAt = EnvNumber("ORVEX_PAUSE_AT", -1);
  g_pauseMs = EnvNumber("ORVEX_PAUSE_MS", 500);
  g_corruptAt = EnvNumber("ORVEX_CORRUPT_AT", -1);
  g_closeAt = EnvNumber("ORVEX_CLOSE_AT", -1);
  g_closeMs = EnvNumber("ORVEX_CLOSE_MS", 5000);
  ReadKindPause("ORVEX_PAUSE_BEFORE", &g_pauseBefore);
  ReadKindPause("ORVEX_PAUSE_AFTER", &g_pauseAfter);
  g_freeSpace = EnvNumber("ORVEX_FREE_SPACE", -1);
  if (const char* refuses = getenv("ORVEX_FOLDER_REFUSES"))
    g_folderRefuses = strcmp(refuses, "EPERM") == 0 ? EPERM : strcmp(refuses, "EACCES") == 0 ? EACCES : 0;
  g_reportPath = getenv("ORVEX_FAULT_REPORT");
  if (const char* log = getenv("ORVEX_POWERCUT_LOG")) {
#ifdef _WIN32
    g_cutLog = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_BINARY, 0644);
#else
    g_cutLog = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
#endif
    if (g_cutLog < 0) _exit(98);
  }
  g_cutAt = EnvNumber("ORVEX_POWERCUT_AT", -1);
  atexit(Report);
  g_fileSystem = &kFaultFileSystem;
#ifndef _WIN32
  g_hostCalls = HostPosixCalls();
  g_failCallAt = EnvNumber("ORVEX_SYSCALL_FAULT_AT", -1);
  g_posixCalls = &kFaultCalls;
#endif
}
