// The operating system's file layer on POSIX hosts: plain file descriptors,
// positional transfers, a position kept here, nothing buffered.
#ifndef _WIN32

#include "platform/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct PosixFile {
  File base;
  int fd;
  int64_t position;
  bool seekFailed;
};

PosixFile* AsPosix(File* f) { return reinterpret_cast<PosixFile*>(f); }

int64_t PosixRead(File* f, void* buffer, uint32_t n) {
  PosixFile* p = AsPosix(f);
  if (p->seekFailed) {
    errno = EINVAL;
    return -1;
  }
  uint32_t done = 0;
  while (done < n) {
    ssize_t got = pread(p->fd, static_cast<char*>(buffer) + done, n - done, p->position + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += (uint32_t)got;
  }
  p->position += done;
  return done;
}

int64_t PosixWrite(File* f, const void* buffer, uint32_t n) {
  PosixFile* p = AsPosix(f);
  if (p->seekFailed) {
    errno = EINVAL;
    return -1;
  }
  uint32_t done = 0;
  while (done < n) {
    ssize_t put = pwrite(p->fd, static_cast<const char*>(buffer) + done, n - done, p->position + done);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;
      return -1;
    }
    if (put == 0) break;
    done += (uint32_t)put;
  }
  p->position += done;
  return done;
}

bool PosixSeek(File* f, int64_t position) {
  PosixFile* p = AsPosix(f);
  p->seekFailed = position < 0;
  if (p->seekFailed) {
    errno = EINVAL;
    return false;
  }
  p->position = position;
  return true;
}

int64_t PosixTell(File* f) { return AsPosix(f)->position; }

int64_t PosixLength(File* f) {
  struct stat st;
  if (fstat(AsPosix(f)->fd, &st) != 0) return -1;
  return st.st_size;
}

// Handles come from a small pool: the updater never holds more than a few
// files open, so opening one allocates nothing; the tool may hold more.
PosixFile g_handlePool[8];
bool g_handleUsed[8];

PosixFile* NewHandle() {
  for (int i = 0; i < 8; ++i) {
    if (!g_handleUsed[i]) {
      g_handleUsed[i] = true;
      return &g_handlePool[i];
    }
  }
  return static_cast<PosixFile*>(malloc(sizeof(PosixFile)));
}

void FreeHandle(PosixFile* p) {
  if (p >= g_handlePool && p < g_handlePool + 8) {
    g_handleUsed[p - g_handlePool] = false;
  } else {
    free(p);
  }
}

bool PosixClose(File* f) {
  PosixFile* p = AsPosix(f);
  int rc = close(p->fd);
  FreeHandle(p);
  return rc == 0;
}

const FileMethods kPosixMethods = {PosixRead, PosixWrite, PosixSeek, PosixTell, PosixLength, PosixClose};

File* PosixOpen(const char* name, OpenMode mode) {
  int flags = O_RDONLY;
  if (mode == OPEN_UPDATE) flags = O_RDWR;
  if (mode == OPEN_CREATE) flags = O_RDWR | O_CREAT | O_TRUNC;
  int fd = open(name, flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return nullptr;
  }
  PosixFile* p = NewHandle();
  if (p == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  p->base.methods = &kPosixMethods;
  p->fd = fd;
  p->position = 0;
  p->seekFailed = false;
  return &p->base;
}

bool PosixRemove(const char* name) { return unlink(name) == 0; }

bool PosixRename(const char* from, const char* to) { return rename(from, to) == 0; }

bool PosixList(void (*visit)(void*, const char*), void* context) {
  DIR* dir = opendir(".");
  if (dir == nullptr) return false;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) visit(context, e->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  closedir(dir);
  return ok;
}

bool PosixSetMode(const char* name, uint32_t mode) { return chmod(name, (mode_t)(mode & 07777)) == 0; }

bool PosixFreeSpace(uint64_t* bytes) {
  struct statvfs vfs;
  if (statvfs(".", &vfs) != 0) return false;
  *bytes = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
  return true;
}

bool PosixStatus(const char* name, FileStatus* status) {
  struct stat st;
  memset(status, 0, sizeof *status);
  if (lstat(name, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  status->exists = true;
  status->isSymlink = S_ISLNK(st.st_mode);
  if (status->isSymlink && stat(name, &st) != 0) return true;  // dangling link
  status->isRegular = S_ISREG(st.st_mode);
  status->mode = st.st_mode & 07777;
  status->links = st.st_nlink;
  return true;
}

// Linux copies between two files in the kernel (copy_file_range: a shared
// extent where the filesystem can). Every refusal (another filesystem, an
// old kernel, a file it cannot copy) leaves the bytes to reads and writes,
// which also name whichever side failed; only a want of room is the copy's
// own failure, since a write would meet the same.
int64_t PosixCopy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
  if (from->methods != &kPosixMethods || to->methods != &kPosixMethods) return kCopyRefused;
  if (n <= 0 || fromPosition < 0 || toPosition < 0) return kCopyRefused;
#ifdef __linux__
  // One call copies at most about 2 GiB; smaller calls keep every count well
  // inside what the system returns.
  constexpr int64_t kMostPerCall = 1 << 30;
  const int in = AsPosix(from)->fd, out = AsPosix(to)->fd;
  int64_t done = 0;
  while (done < n) {
    off_t inAt = (off_t)(fromPosition + done), outAt = (off_t)(toPosition + done);
    size_t want = (size_t)(n - done < kMostPerCall ? n - done : kMostPerCall);
    ssize_t got = copy_file_range(in, &inAt, out, &outAt, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;  // the next call meets the failure again and says what it is
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return kCopyNoRoom;
      return kCopyRefused;
    }
    // The end of `from`; or a filesystem that copies nothing where there
    // are bytes, which a read will tell apart.
    if (got == 0) break;
    done += got;
  }
  return done > 0 ? done : kCopyRefused;
#else
  return kCopyRefused;
#endif
}

const FileSystem kPosixFileSystem = {PosixOpen,    PosixRemove,    PosixRename, PosixList,
                                     PosixSetMode, PosixFreeSpace, PosixStatus, PosixCopy};

}  // namespace

const FileSystem* HostFileSystem() { return &kPosixFileSystem; }
const FileSystem* g_fileSystem = &kPosixFileSystem;

#endif  // _WIN32
