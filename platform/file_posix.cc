// The operating system's file layer on POSIX hosts: plain file descriptors,
// positional transfers, a position kept here, nothing buffered.
#ifndef _WIN32

#include "platform/file.h"
#include "platform/system_calls_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int SysOpen(int folder, const char* name, int flags, mode_t mode) { return openat(folder, name, flags, mode); }
int SysStat(int folder, const char* name, struct stat* st, int flags) { return fstatat(folder, name, st, flags); }
int SysFstat(int fd, struct stat* st) { return fstat(fd, st); }
int SysUnlink(int folder, const char* name) { return unlinkat(folder, name, 0); }
int SysRename(int folder, const char* from, const char* to) { return renameat(folder, from, folder, to); }
int SysFtruncate(int fd, off_t length) { return ftruncate(fd, length); }
int SysStatvfs(const char* name, struct statvfs* vfs) { return statvfs(name, vfs); }

int SysReserve(int fd, off_t n) {
#ifdef __linux__
  return fallocate(fd, 0, 0, n);
#else
  (void)fd, (void)n;
  return 0;
#endif
}

int SysReserveWritesPages(int fd) {
#ifdef __linux__
  constexpr long kTmpfsMagic = 0x01021994;  // linux/magic.h's TMPFS_MAGIC
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return -1;
  return (long)fs.f_type == kTmpfsMagic ? 1 : 0;
#else
  (void)fd;
  return 0;
#endif
}

int SysMountRoot(int folder, const char* name) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx sx;
  if (statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &sx) != 0) return -1;
  // A kernel without the attribute (or a C library standing in for statx)
  // leaves it out of the mask.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    errno = ENOSYS;
    return -1;
  }
  return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
#elif defined(__linux__) && defined(SYS_statx)
  // A C library without statx (musl before 1.2.5) still runs on a kernel
  // that has it: the call made directly, its record read at the kernel's
  // fixed offsets (the attributes at 8, their mask at 56, 256 bytes in all).
  constexpr uint64_t kMountRoot = 0x2000;
  alignas(8) unsigned char record[256] = {};
  if (syscall(SYS_statx, folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, record) != 0) return -1;
  uint64_t attributes = 0, mask = 0;
  memcpy(&attributes, record + 8, sizeof attributes);
  memcpy(&mask, record + 56, sizeof mask);
  if ((mask & kMountRoot) == 0) {
    errno = ENOSYS;
    return -1;
  }
  return (attributes & kMountRoot) != 0 ? 1 : 0;
#else
  (void)folder, (void)name;
  errno = ENOSYS;
  return -1;
#endif
}

const PosixCalls kHostCalls = {SysOpen,   close,     pread,      pwrite,  SysFstat, SysStat,  SysUnlink,
                               SysRename, fchmod,    fchown,     SysFtruncate, fdatasync, fsync, SysStatvfs,
                               opendir,   readdir,   closedir,   flock,   SysReserve, SysReserveWritesPages,
                               SysMountRoot};

// The run's folder (OpenRunFolder); until it is open, the current directory.
// A folder its user may not read is held by its path alone (O_PATH), which
// serves every call made relative to it but cannot be flushed itself.
int g_folder = AT_FDCWD;
bool g_folderPathOnly = false;

#define SYS (*g_posixCalls)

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
    ssize_t got = SYS.pread(p->fd, static_cast<char*>(buffer) + done, n - done, p->position + done);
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
    ssize_t put = SYS.pwrite(p->fd, static_cast<const char*>(buffer) + done, n - done, p->position + done);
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
  if (SYS.fstat(AsPosix(f)->fd, &st) != 0) return -1;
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
  int rc = SYS.close(p->fd);
  FreeHandle(p);
  return rc == 0;
}

const FileMethods kPosixMethods = {PosixRead, PosixWrite, PosixSeek, PosixTell, PosixLength, PosixClose,
                                   CopyThroughBuffer};

// The errno of a name that is not a regular file.
int NotRegular(mode_t type) { return S_ISDIR(type) ? EISDIR : ENXIO; }

File* PosixOpen(const char* name, OpenMode mode) {
  int flags = O_RDONLY;
  if (mode == OPEN_UPDATE || mode == OPEN_REPLACE) flags = O_RDWR;  // nothing holds a file here
  if (mode == OPEN_CREATE) flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
  if (mode == OPEN_CREATE_NEW) flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  // The type before the open, so that no open waits for a FIFO's writer or
  // truncates a device; the handle's own type after it, for a name that
  // changed in between.
  struct stat st;
  if (mode != OPEN_CREATE_NEW) {
    bool found = SYS.stat(g_folder, name, &st, mode == OPEN_CREATE ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (found && !S_ISREG(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : NotRegular(st.st_mode);
      return nullptr;
    }
    if (!found && mode != OPEN_CREATE) return nullptr;
  }
  int fd = SYS.open(g_folder, name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  int error = SYS.fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? NotRegular(st.st_mode) : 0;
  PosixFile* p = error == 0 ? NewHandle() : nullptr;
  if (p == nullptr) {
    if (error == 0) error = ENOMEM;
    SYS.close(fd);
    // A file this open created exclusively is ours: it must not stay behind.
    if (mode == OPEN_CREATE_NEW) SYS.unlink(g_folder, name);
    errno = error;
    return nullptr;
  }
  p->base.methods = &kPosixMethods;
  p->fd = fd;
  p->position = 0;
  p->seekFailed = false;
  return &p->base;
}

bool PosixRemove(const char* name) { return SYS.unlink(g_folder, name) == 0; }

// A rename moves names, whatever file they hold: the caller checks
// afterwards that `to` holds `file`.
bool PosixRename(File*, const char* from, const char* to) { return SYS.rename(g_folder, from, to) == 0; }

bool PosixList(void (*visit)(void*, const char*), void* context) {
  DIR* dir = SYS.opendir(".");
  if (dir == nullptr) return false;
  errno = 0;
  while (struct dirent* e = SYS.readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) visit(context, e->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  SYS.closedir(dir);
  return ok;
}

// The operations on an open file are only for the host's own files.
bool IsHostFile(File* f) {
  if (f->methods == &kPosixMethods) return true;
  errno = EBADF;
  return false;
}

bool PosixSetMode(File* f, uint32_t mode) {
  return IsHostFile(f) && SYS.fchmod(AsPosix(f)->fd, (mode_t)(mode & 07777)) == 0;
}

bool PosixFreeSpace(uint64_t* bytes) {
  struct statvfs vfs;
  if (SYS.statvfs(".", &vfs) != 0) return false;
  *bytes = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
  return true;
}

// Whether a name that is no link is a mount point: the system's word where
// it has one; otherwise a file on another device than its folder.
bool IsMountPoint(const char* name, const struct stat& own, bool* mountPoint) {
  int root = SYS.mountRoot(g_folder, name);
  if (root >= 0 || errno != ENOSYS) {
    *mountPoint = root == 1;
    return root >= 0;
  }
  struct stat folder;
  if (SYS.stat(g_folder, ".", &folder, 0) != 0) return false;
  *mountPoint = own.st_dev != folder.st_dev;
  return true;
}

void FillStatus(const struct stat& st, FileStatus* status) {
  status->isRegular = S_ISREG(st.st_mode);
  status->mode = st.st_mode & 07777;
  status->links = st.st_nlink;
  status->size = st.st_size;
  status->device = st.st_dev;
  status->inode = st.st_ino;
  status->owner = st.st_uid;
  status->group = st.st_gid;
}

bool PosixStatus(const char* name, FileStatus* status) {
  struct stat st;
  memset(status, 0, sizeof *status);
  if (SYS.stat(g_folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || errno == ENOTDIR;
  status->exists = true;
  status->isSymlink = S_ISLNK(st.st_mode);
  if (!status->isSymlink && !IsMountPoint(name, st, &status->isMountPoint)) return false;
  if (status->isSymlink && SYS.stat(g_folder, name, &st, 0) != 0) return true;  // dangling link
  FillStatus(st, status);
  return true;
}

// An exclusive lock on an open descriptor, never waiting: 0, or -1 with errno.
int LockNow(int fd) {
  for (;;) {
    if (SYS.flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool Busy(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

constexpr char kLockName[] = "~orvexupd-lock~";
// The lock file's descriptor while this process holds it.
int g_lockFile = -1;

// Whether the lock file's name holds the file open as fd.
bool LockNameHolds(int fd) {
  struct stat held, named;
  return SYS.fstat(fd, &held) == 0 && SYS.stat(g_folder, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// At exit the lock file goes while it is still held, and only when the name
// still holds the file locked: a run that opened it meanwhile finds, once it
// holds it, that the name has moved on, and starts again.
void RemoveLockFile() {
  if (g_lockFile >= 0 && LockNameHolds(g_lockFile)) SYS.unlink(g_folder, kLockName);
}

// The lock where the folder cannot be opened for reading: the lock file is
// created exclusively, or, when it is there already, opened as it is; either
// way it is flock'ed, so that a leftover of a killed run, which no process
// holds, is simply taken over. Busy only when another process holds it.
FolderLock LockFile() {
  const int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Each pass loses only to a run that ended or began in between.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = SYS.open(g_folder, kLockName, kFlags | O_CREAT | O_EXCL, 0644);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = SYS.open(g_folder, kLockName, kFlags, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed by the run that held it
      return FOLDER_UNLOCKED;
    }
    if (LockNow(fd) != 0) {
      const int error = errno;
      SYS.close(fd);
      // A file of ours that nothing can lock must not stay behind.
      if (created && !Busy(error)) SYS.unlink(g_folder, kLockName);
      return Busy(error) ? FOLDER_BUSY : FOLDER_UNLOCKED;
    }
    if (LockNameHolds(fd)) {
      g_lockFile = fd;
      atexit(RemoveLockFile);
      return FOLDER_LOCKED;
    }
    SYS.close(fd);
  }
  return FOLDER_BUSY;
}

// The folder's own descriptor, locked and kept open (and so locked) until
// the process ends; where the folder cannot be opened for reading, a lock
// file. Only "held by another process" is a busy folder; a filesystem that
// cannot lock lets the run go on without the lock.
FolderLock PosixLockFolder() {
  int fd = SYS.open(g_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return LockFile();
  if (LockNow(fd) == 0) return FOLDER_LOCKED;
  bool busy = Busy(errno);
  SYS.close(fd);
  return busy ? FOLDER_BUSY : FOLDER_UNLOCKED;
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

// Positional reads share nothing with the handle's own position, so the
// workers of a checksum may read one file at once.
int64_t PosixReadAt(File* f, int64_t position, void* buffer, uint32_t n) {
  if (f->methods != &kPosixMethods) return kReadRefused;
  if (position < 0) {
    errno = EINVAL;
    return -1;
  }
  const int fd = AsPosix(f)->fd;
  uint32_t done = 0;
  while (done < n) {
    ssize_t got = SYS.pread(fd, static_cast<char*>(buffer) + done, n - done, (off_t)(position + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += (uint32_t)got;
  }
  return done;
}

// The room is taken at once (fallocate), so writing the bytes cannot meet
// a full drive half-way. It also spares the file's blocks being found one
// page at a time as it is written, and, on ext4, the rename over the
// archive writing the whole file out before it returns (it does so only
// for a file with blocks still to find). On tmpfs there are no blocks to
// find: its fallocate allocates and clears every page, which a 200 MB
// archive's temporary file pays with about a third of its copy's time.
bool PosixReserve(File* f, int64_t length, ReserveNeed need) {
  if (f->methods != &kPosixMethods || length <= 0) return true;
  // Not known to be cheap (the filesystem's kind unknown): set aside.
  if (need == RESERVE_IF_CHEAP && SYS.reserveWritesPages(AsPosix(f)->fd) == 1) return true;
  for (;;) {
    if (SYS.reserve(AsPosix(f)->fd, (off_t)length) == 0) return true;
    if (errno != EINTR) break;
  }
  return !(errno == ENOSPC || errno == EDQUOT || errno == EFBIG);
}

bool PosixStatusOf(File* f, FileStatus* status) {
  memset(status, 0, sizeof *status);
  struct stat st;
  if (!IsHostFile(f) || SYS.fstat(AsPosix(f)->fd, &st) != 0) return false;
  status->exists = true;
  FillStatus(st, status);
  return true;
}

bool PosixSetOwner(File* f, uint32_t owner, uint32_t group) {
  return IsHostFile(f) && SYS.fchown(AsPosix(f)->fd, (uid_t)owner, (gid_t)group) == 0;
}

bool PosixTruncate(File* f, int64_t length) {
  if (!IsHostFile(f)) return false;
  for (;;) {
    if (SYS.ftruncate(AsPosix(f)->fd, (off_t)length) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The data and what finds it again (the length, the blocks); the times are
// not needed to read the file back.
bool PosixFlush(File* f) {
  if (f->methods != &kPosixMethods) return true;
  for (;;) {
    if (SYS.fdatasync(AsPosix(f)->fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A folder held by its path alone cannot be flushed by its descriptor: the
// whole system's cache is written out instead, which covers its entries. A
// folder whose filesystem flushes nothing by descriptor (EINVAL) has
// nothing to flush.
bool PosixFlushFolder() {
  if (g_folderPathOnly) {
    sync();
    return true;
  }
  int fd = g_folder;
  if (fd == AT_FDCWD) fd = SYS.open(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = SYS.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  bool ok = rc == 0 || errno == EINVAL;
  if (fd != g_folder) SYS.close(fd);
  return ok;
}

const FileSystem kPosixFileSystem = {PosixOpen,      PosixRemove,   PosixRename,     PosixList,     PosixSetMode,
                                     PosixFreeSpace, PosixStatus,   PosixLockFolder, PosixCopy,     PosixReadAt,
                                     PosixReserve,   PosixStatusOf, PosixSetOwner,   PosixTruncate, PosixFlush,
                                     PosixFlushFolder};

}  // namespace

bool OpenRunFolder() {
  const int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = SYS.open(AT_FDCWD, ".", kFlags | O_RDONLY, 0);
  bool pathOnly = fd < 0 && errno == EACCES;
  if (pathOnly) fd = SYS.open(AT_FDCWD, ".", kFlags | O_PATH, 0);
  if (fd < 0) return false;
  if (g_folder != AT_FDCWD) SYS.close(g_folder);
  g_folder = fd;
  g_folderPathOnly = pathOnly;
  return true;
}

const FileSystem* HostFileSystem() { return &kPosixFileSystem; }
const PosixCalls* HostPosixCalls() { return &kHostCalls; }
const PosixCalls* g_posixCalls = &kHostCalls;
const FileSystem* g_fileSystem = &kPosixFileSystem;

#endif  // _WIN32
