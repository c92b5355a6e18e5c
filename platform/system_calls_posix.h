// The system calls of the POSIX file layer, through one table: the test
// build swaps it to fail any single call inside an operation (the status
// lookup after a create, the second type check of an open), not only whole
// operations. The shipped updater uses the system's own calls.
#pragma once

#ifndef _WIN32

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

// Names are relative to a folder's descriptor (AT_FDCWD for the current
// directory), as the *at calls take them.
struct PosixCalls {
  int (*open)(int folder, const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t n, off_t position);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t n, off_t position);
  int (*fstat)(int fd, struct stat* st);
  // fstatat: AT_SYMLINK_NOFOLLOW in `flags` for the name itself.
  int (*stat)(int folder, const char* name, struct stat* st, int flags);
  int (*unlink)(int folder, const char* name);
  int (*rename)(int folder, const char* from, const char* to);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*ftruncate)(int fd, off_t length);
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  int (*statvfs)(const char* name, struct statvfs* vfs);
  DIR* (*opendir)(const char* name);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*flock)(int fd, int operation);
  // Sets aside the drive's room for the first n bytes of fd, which becomes
  // at least that long (Linux's fallocate; elsewhere nothing, and 0).
  int (*reserve)(int fd, off_t n);
  // 1 when fd's filesystem sets room aside only by writing every page of it
  // (tmpfs: its fallocate allocates and clears each page), 0 when not, -1 on
  // failure.
  int (*reserveWritesPages)(int fd);
  // 1 when the name itself (not followed) is the root of a mount, 0 when
  // not, -1 on failure; -1 with ENOSYS where the host cannot tell (Linux's
  // statx mount-root attribute, on kernels that have it).
  int (*mountRoot)(int folder, const char* name);
};

extern const PosixCalls* g_posixCalls;
const PosixCalls* HostPosixCalls();

#endif  // _WIN32
