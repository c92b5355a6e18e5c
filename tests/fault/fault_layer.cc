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
//   ORVEX_CORRUPT_AT=N     the Nth write stores its bytes with the middle one
//                          inverted and reports success, as a drive that
//                          goes wrong silently would;
//   ORVEX_FOLDER_REFUSES=E  the folder takes no new file: every exclusive
//                          create fails with E, EACCES (permissions) or EPERM
//                          (an immutable folder, some network filesystems);
//   ORVEX_FREE_SPACE=N     the drive reports N bytes free (the readiness
//                          check then finds no room for a second copy of the
//                          archive, and the archive is patched in place);
//   ORVEX_FAULT_REPORT=F   at exit, the operation, write and system-call
//                          counts go to F, with the kind of the failed
//                          operation or call.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/parallel.h"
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
  const char* failedKind;
  const char* failedCall;
};
Counts g_unshared = {0, 0, 0, "", ""};
Counts* g_counts = &g_unshared;
long g_failAt = -1;
long g_crashAt = -1;
long g_pauseAt = -1;
long g_pauseMs = 500;
long g_corruptAt = -1;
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

// Counts one operation; true when this one is to fail, errno set.
bool Failing(const char* kind, int error) {
  PauseAtKind(&g_pauseBefore, kind);
  if (__atomic_add_fetch(&g_counts->operations, 1, __ATOMIC_RELAXED) != g_failAt) return false;
  g_counts->failedKind = kind;
  errno = error;
  return true;
}

struct FaultFile {
  File base;
  File* real;
  bool seekFailed;
};

File* Real(File* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int64_t FaultRead(File* f, void* b, uint32_t n) {
  if (Failing("read", EIO)) return -1;
  if (reinterpret_cast<FaultFile*>(f)->seekFailed) return -1;
  return FileRead(Real(f), b, n);
}

// Before the write chosen by ORVEX_PAUSE_AT.
void PauseWhenChosen() {
  if (g_counts->writes == g_pauseAt) Pause();
}

int64_t FaultWrite(File* f, const void* b, uint32_t n) {
  ++g_counts->writes;
  if (g_counts->writes == g_crashAt) _exit(99);
  PauseWhenChosen();
  if (Failing("write", ENOSPC)) return -1;
  if (reinterpret_cast<FaultFile*>(f)->seekFailed) return -1;
  if (g_counts->writes == g_corruptAt && n > 0) {
    uint8_t* wrong = static_cast<uint8_t*>(malloc(n));
    if (wrong == nullptr) return -1;
    memcpy(wrong, b, n);
    wrong[n / 2] ^= 0xFF;
    int64_t written = FileWrite(Real(f), wrong, n);
    free(wrong);
    return written;
  }
  return FileWrite(Real(f), b, n);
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

const FileMethods kFaultMethods = {FaultRead, FaultWrite, FaultSeek, FaultTell, FaultLength, FaultClose};

File* FaultOpen(const char* name, OpenMode mode) {
  if (Failing("open", mode == OPEN_READ ? EIO : EACCES)) return nullptr;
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
  return &f->base;
}

bool FaultRemove(const char* name) { return !Failing("remove", EACCES) && g_host->Remove(name); }
File* Host(File* f) { return f->methods == &kFaultMethods ? Real(f) : f; }

bool FaultRename(File* f, const char* a, const char* b) {
  bool renamed = !Failing("rename", EACCES) && g_host->Rename(Host(f), a, b);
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
  return !Failing("status", EIO) && g_host->Status(name, status);
}
// A lock that fails is a filesystem that cannot lock: the run goes on.
FolderLock FaultLockFolder() { return Failing("lock", ENOLCK) ? FOLDER_UNLOCKED : g_host->LockFolder(); }

// A copy is one operation; it fails as a write to a full drive would.
// A copy writes its destination: it is a write for the crash, pause and
// corruption points too (the corruption lands in its middle byte).
int64_t FaultCopy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  ++g_counts->writes;
  if (g_counts->writes == g_crashAt) _exit(99);
  PauseWhenChosen();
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
  return copied;
}

// A positional read is a read like any other, from whichever worker of a
// checksum makes it: the counts are shared by every thread.
int64_t FaultReadAt(File* f, int64_t position, void* b, uint32_t n) {
  if (f->methods != &kFaultMethods) return g_host->ReadAt(f, position, b, n);
  if (Failing("read", EIO)) return -1;
  return g_host->ReadAt(Real(f), position, b, n);
}

// Setting room aside changes the file (its length): it is a write for the
// crash and pause points, and fails as a full drive would.
bool FaultReserve(File* f, int64_t length) {
  ++g_counts->writes;
  if (g_counts->writes == g_crashAt) _exit(99);
  PauseWhenChosen();
  if (Failing("reserve", ENOSPC)) return false;
  return g_host->Reserve(Host(f), length);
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
  return !Failing("truncate", EIO) && g_host->Truncate(Host(f), length);
}
bool FaultFlush(File* f) { return !Failing("flush", EIO) && g_host->Flush(Host(f)); }
bool FaultFlushFolder() { return !Failing("flushfolder", EIO) && g_host->FlushFolder(); }

const FileSystem kFaultFileSystem = {FaultOpen,     FaultRemove,    FaultRename,   FaultList,     FaultSetMode,
                                     FaultFreeSpace, FaultStatus,   FaultLockFolder, FaultCopy,   FaultReadAt,
                                     FaultReserve,  FaultStatusOf,  FaultSetOwner, FaultTruncate, FaultFlush,
                                     FaultFlushFolder};

#ifndef _WIN32
// --- System calls: the host layer's own, each counted, the chosen one failed.

const PosixCalls* g_hostCalls = nullptr;
long g_failCallAt = -1;

bool CallFails(const char* kind, int error) {
  if (__atomic_add_fetch(&g_counts->calls, 1, __ATOMIC_RELAXED) != g_failCallAt) return false;
  g_counts->failedCall = kind;
  errno = error;
  return true;
}

int CallOpen(int folder, const char* name, int flags, mode_t mode) {
  return CallFails("open", (flags & O_ACCMODE) == O_RDONLY ? EIO : EACCES) ? -1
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
  return CallFails(flags & AT_SYMLINK_NOFOLLOW ? "lstat" : "stat", EIO) ? -1 : g_hostCalls->stat(folder, name, st, flags);
}
int CallUnlink(int folder, const char* name) {
  return CallFails("unlink", EACCES) ? -1 : g_hostCalls->unlink(folder, name);
}
int CallRename(int folder, const char* a, const char* b) {
  return CallFails("rename", EACCES) ? -1 : g_hostCalls->rename(folder, a, b);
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

const PosixCalls kFaultCalls = {CallOpen,      CallClose,     CallPread,  CallPwrite,  CallFstat,   CallStat,
                                CallUnlink,    CallRename,    CallFchmod, CallFchown,  CallFtruncate, CallFdatasync,
                                CallFsync,     CallStatvfs,   CallOpendir, CallReaddir, CallClosedir, CallFlock,
                                CallReserve};
#endif  // _WIN32

void Report() {
  if (g_reportPath == nullptr) return;
  int fd = open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[256];
#ifndef _WIN32
  int n = snprintf(text, sizeof text, "operations %ld\nwrites %ld\nfailed %s\ncalls %ld\nfailedcall %s\n", g_counts->operations,
                   g_counts->writes, g_counts->failedKind, g_counts->calls, g_counts->failedCall);
#else
  int n = snprintf(text, sizeof text, "operations %ld\nwrites %ld\nfailed %s\n", g_counts->operations,
                   g_counts->writes, g_counts->failedKind);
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
  ReadKindPause("ORVEX_PAUSE_BEFORE", &g_pauseBefore);
  ReadKindPause("ORVEX_PAUSE_AFTER", &g_pauseAfter);
  g_freeSpace = EnvNumber("ORVEX_FREE_SPACE", -1);
  if (const char* refuses = getenv("ORVEX_FOLDER_REFUSES"))
    g_folderRefuses = strcmp(refuses, "EPERM") == 0 ? EPERM : strcmp(refuses, "EACCES") == 0 ? EACCES : 0;
  g_reportPath = getenv("ORVEX_FAULT_REPORT");
  atexit(Report);
  g_fileSystem = &kFaultFileSystem;
#ifndef _WIN32
  g_hostCalls = HostPosixCalls();
  g_failCallAt = EnvNumber("ORVEX_SYSCALL_FAULT_AT", -1);
  g_posixCalls = &kFaultCalls;
#endif
}
