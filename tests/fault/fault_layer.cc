// The test build's file layer: the host's, with the power to fail, crash or
// pause at a chosen operation. Set by the environment of the test build only
// (the shipped updater has no configuration):
//   ORVEX_FAULT_AT=N       the Nth file operation (counted from 1) fails with
//                          the error the operating system would give;
//   ORVEX_CRASH_AT=N       the process ends abruptly (no flush, no exit
//                          handlers) in place of its Nth write;
//   ORVEX_PAUSE_AT=N       before its Nth write, "PAUSED" goes to standard
//                          error and the run sleeps for ORVEX_PAUSE_MS (500);
//   ORVEX_FAULT_REPORT=F   at exit, the operation and write counts go to F,
//                          with the kind of the failed operation.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/file.h"
#include "tests/fault/fault_layer.h"

namespace {

const FileSystem* g_host = nullptr;
long g_operations = 0;
long g_writes = 0;
long g_failAt = -1;
long g_crashAt = -1;
long g_pauseAt = -1;
long g_pauseMs = 500;
const char* g_failedKind = "";
const char* g_reportPath = nullptr;

long EnvNumber(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

// Counts one operation; true when this one is to fail, errno set.
bool Failing(const char* kind, int error) {
  if (++g_operations != g_failAt) return false;
  g_failedKind = kind;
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

int64_t FaultWrite(File* f, const void* b, uint32_t n) {
  ++g_writes;
  if (g_writes == g_crashAt) _exit(99);
  if (g_writes == g_pauseAt) {
    static const char kPaused[] = "PAUSED\n";
    if (write(2, kPaused, sizeof kPaused - 1) < 0) {
    }
    struct timespec t = {g_pauseMs / 1000, (g_pauseMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
  if (Failing("write", ENOSPC)) return -1;
  if (reinterpret_cast<FaultFile*>(f)->seekFailed) return -1;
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
  File* real = g_host->Open(name, mode);
  if (real == nullptr) return nullptr;
  FaultFile* f = static_cast<FaultFile*>(malloc(sizeof(FaultFile)));
  f->base.methods = &kFaultMethods;
  f->real = real;
  f->seekFailed = false;
  return &f->base;
}

bool FaultRemove(const char* name) { return !Failing("remove", EACCES) && g_host->Remove(name); }
bool FaultRename(const char* a, const char* b) { return !Failing("rename", EACCES) && g_host->Rename(a, b); }
bool FaultList(void (*visit)(void*, const char*), void* context) {
  return !Failing("list", EIO) && g_host->List(visit, context);
}
bool FaultSetMode(const char* name, uint32_t mode) { return !Failing("setmode", EPERM) && g_host->SetMode(name, mode); }
bool FaultFreeSpace(uint64_t* bytes) { return !Failing("freespace", EIO) && g_host->FreeSpace(bytes); }
// Status is how the layer looks before it acts; it is counted like the rest.
bool FaultStatus(const char* name, FileStatus* status) {
  return !Failing("status", EIO) && g_host->Status(name, status);
}

// A copy is one operation; it fails as a write to a full drive would.
int64_t FaultCopy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  if (Failing("copy", ENOSPC)) return kCopyNoRoom;
  auto host = [](File* f) { return f->methods == &kFaultMethods ? Real(f) : f; };
  return g_host->Copy(host(from), fromPosition, host(to), toPosition, n);
}

const FileSystem kFaultFileSystem = {FaultOpen,    FaultRemove,    FaultRename, FaultList,
                                     FaultSetMode, FaultFreeSpace, FaultStatus, FaultCopy};

void Report() {
  if (g_reportPath == nullptr) return;
  int fd = open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[128];
  int n = snprintf(text, sizeof text, "operations %ld\nwrites %ld\nfailed %s\n", g_operations, g_writes, g_failedKind);
  if (write(fd, text, (size_t)n) < 0) {
  }
  close(fd);
}

}  // namespace

void InstallFaultLayer() {
  g_host = HostFileSystem();
  g_failAt = EnvNumber("ORVEX_FAULT_AT", -1);
  g_crashAt = EnvNumber("ORVEX_CRASH_AT", -1);
  g_pauseAt = EnvNumber("ORVEX_PAUSE_AT", -1);
  g_pauseMs = EnvNumber("ORVEX_PAUSE_MS", 500);
  g_reportPath = getenv("ORVEX_FAULT_REPORT");
  atexit(Report);
  g_fileSystem = &kFaultFileSystem;
}
