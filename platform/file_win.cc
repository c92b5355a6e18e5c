// The operating system's file layer on Windows: file handles opened with the
// wide-character calls, transfers at explicit offsets, a position kept here,
// nothing buffered. Names arrive as UTF-8 and are converted here, at the
// edge; everything above this layer holds them as bytes.
//
// A failed call leaves a POSIX error number in errno, as the POSIX layer
// does, so callers can tell a folder that refuses new files (EACCES) from
// anything else.
#ifdef _WIN32

#include "platform/file.h"
#include "platform/file_win.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct WinFile {
  File base;
  HANDLE handle;
  int64_t position;
  bool seekFailed;
};

WinFile* AsWin(File* f) { return reinterpret_cast<WinFile*>(f); }

void ErrnoFrom(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    // Another program holds the file: not a folder that refuses new files.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EBUSY;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_NO_UNICODE_TRANSLATION:
      errno = EILSEQ;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    default:
      errno = EIO;
      break;
  }
}

bool FailWith(DWORD error) {
  ErrnoFrom(error);
  return false;
}

// An absolute path too long for the plain calls (MAX_PATH, less the room a
// folder's 8.3 name needs) becomes its "\\?\" form, which reaches up to
// 32,767 characters: made whole first (".", ".." and "/" resolved, which
// the prefix would leave to the filesystem), then prefixed ("\\?\UNC\" for
// a share). Shorter paths, relative names and a path already in that form
// stay as they are. `wide` holds `n` characters and room for kMaxWideName.
constexpr size_t kLongPath = MAX_PATH - 12;

bool IsAbsolutePath(const wchar_t* path) {
  bool drive = ((path[0] | 0x20) >= L'a' && (path[0] | 0x20) <= L'z') && path[1] == L':' &&
               (path[2] == L'\\' || path[2] == L'/');
  bool share = (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
  return drive || share;
}

bool WholeLongPath(wchar_t* wide, size_t n) {
  if (n < kLongPath || !IsAbsolutePath(wide) || wcsncmp(wide, L"\\\\?\\", 4) == 0) return true;
  wchar_t* whole = static_cast<wchar_t*>(malloc(kMaxWideName * sizeof(wchar_t)));
  if (whole == nullptr) {
    errno = ENOMEM;
    return false;
  }
  DWORD length = GetFullPathNameW(wide, kMaxWideName, whole, nullptr);
  bool share = whole[0] == L'\\' && whole[1] == L'\\';
  const wchar_t* prefix = share ? L"\\\\?\\UNC\\" : L"\\\\?\\";
  size_t prefixLength = wcslen(prefix);
  const wchar_t* rest = share ? whole + 2 : whole;
  size_t restLength = length - (share ? 2 : 0);
  bool fits = length > 0 && length < (DWORD)kMaxWideName && prefixLength + restLength < (size_t)kMaxWideName;
  if (fits) {
    memcpy(wide, prefix, prefixLength * sizeof(wchar_t));
    memcpy(wide + prefixLength, rest, (restLength + 1) * sizeof(wchar_t));
  }
  free(whole);
  return fits || FailWith(ERROR_FILENAME_EXCED_RANGE);
}

// UTF-8 to a wide name; false (EILSEQ, ENAMETOOLONG) when the bytes are not
// UTF-8 or the name does not fit. `wide` holds kMaxWideName characters.
bool Widen(const char* name, wchar_t* wide) {
  if (name[0] == '\0') return FailWith(ERROR_FILE_NOT_FOUND);
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, kMaxWideName);
  if (n <= 0) return FailWith(GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE
                                                                           : ERROR_NO_UNICODE_TRANSLATION);
  return WholeLongPath(wide, (size_t)n - 1);
}

// The buffers are large; one set per thread of the tool would be wasteful,
// and the updater has one thread.
struct WideName {
  wchar_t text[kMaxWideName];
};

WideName* NewWideName(const char* name) {
  WideName* wide = static_cast<WideName*>(malloc(sizeof(WideName)));
  if (wide == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!Widen(name, wide->text)) {
    int saved = errno;
    free(wide);
    errno = saved;
    return nullptr;
  }
  return wide;
}

void FreeWideName(WideName* wide) {
  int saved = errno;
  free(wide);
  errno = saved;
}

OVERLAPPED At(int64_t position) {
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.Offset = (DWORD)((uint64_t)position & 0xFFFFFFFFu);
  at.OffsetHigh = (DWORD)((uint64_t)position >> 32);
  return at;
}

int64_t WinRead(File* f, void* buffer, uint32_t n) {
  WinFile* w = AsWin(f);
  if (w->seekFailed) {
    errno = EINVAL;
    return -1;
  }
  uint32_t done = 0;
  while (done < n) {
    OVERLAPPED at = At(w->position + done);
    DWORD got = 0;
    if (!ReadFile(w->handle, static_cast<char*>(buffer) + done, n - done, &got, &at)) {
      DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      ErrnoFrom(error);
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  w->position += done;
  return done;
}

int64_t WinWrite(File* f, const void* buffer, uint32_t n) {
  WinFile* w = AsWin(f);
  if (w->seekFailed) {
    errno = EINVAL;
    return -1;
  }
  uint32_t done = 0;
  while (done < n) {
    OVERLAPPED at = At(w->position + done);
    DWORD put = 0;
    if (!WriteFile(w->handle, static_cast<const char*>(buffer) + done, n - done, &put, &at)) {
      ErrnoFrom(GetLastError());
      if (done > 0) break;
      return -1;
    }
    if (put == 0) break;
    done += put;
  }
  w->position += done;
  return done;
}

bool WinSeek(File* f, int64_t position) {
  WinFile* w = AsWin(f);
  w->seekFailed = position < 0;
  if (w->seekFailed) {
    errno = EINVAL;
    return false;
  }
  w->position = position;
  return true;
}

int64_t WinTell(File* f) { return AsWin(f)->position; }

int64_t WinLength(File* f) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(AsWin(f)->handle, &size)) {
    ErrnoFrom(GetLastError());
    return -1;
  }
  return size.QuadPart;
}

bool WinClose(File* f) {
  WinFile* w = AsWin(f);
  BOOL ok = CloseHandle(w->handle);
  free(w);
  return ok != FALSE;
}

const FileMethods kWinMethods = {WinRead, WinWrite, WinSeek, WinTell, WinLength, WinClose, CopyThroughBuffer};

// Other programs may read, write, rename and delete a file we hold, as on a
// POSIX host; a program that holds a target without sharing it makes our
// open for update fail with a sharing violation instead.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A target opened for replacing is one the run will replace or rewrite: no
// other program may hold it at all (Windows replaces no file that a handle
// holds open, and a holder that shares no writing or deleting would stop
// the pass half-way), which an open that shares nothing proves first. Held
// by another program: a sharing violation (errno EBUSY). The handle kept
// then takes DELETE access (where the file's rights give it) and shares
// only reading, so that from the check to the pass no other program can
// open the file for writing, nor rename, replace or delete it; a reader
// must share deleting to open it at all.
HANDLE OpenForReplacing(const wchar_t* name) {
  HANDLE probe = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) return INVALID_HANDLE_VALUE;
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  const DWORD update = GENERIC_READ | GENERIC_WRITE;
  HANDLE handle =
      CreateFileW(name, update | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file its user may write but not delete can still be written in place.
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    handle = CreateFileW(name, update, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle;
}

File* WinOpen(const char* name, OpenMode mode) {
  WideName* wide = NewWideName(name);
  if (wide == nullptr) return nullptr;
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (mode == OPEN_CREATE || mode == OPEN_CREATE_NEW) {
    // A file we create is never reached through a reparse point. One
    // created exclusively (a temporary file) is renamed onto its target by
    // this handle, which takes DELETE access (only openers that share
    // deletion may open it meanwhile).
    access = GENERIC_READ | GENERIC_WRITE;
    if (mode == OPEN_CREATE_NEW) access |= DELETE;
    disposition = mode == OPEN_CREATE ? CREATE_ALWAYS : CREATE_NEW;
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  if (mode == OPEN_UPDATE) access = GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = mode == OPEN_REPLACE ? OpenForReplacing(wide->text)
                                       : CreateFileW(wide->text, access, kShareAll, nullptr, disposition, flags, nullptr);
  DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (handle == INVALID_HANDLE_VALUE) {
    FreeWideName(wide);
    ErrnoFrom(error);
    return nullptr;
  }
  // Only files on a disk: a name that reaches a device (CONIN$, a serial
  // port) or a pipe is refused, as a folder is on POSIX hosts.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(handle);
    if (mode == OPEN_CREATE_NEW) DeleteFileW(wide->text);
    FreeWideName(wide);
    errno = EISDIR;
    return nullptr;
  }
  FreeWideName(wide);
  WinFile* w = static_cast<WinFile*>(malloc(sizeof(WinFile)));
  if (w == nullptr) {
    CloseHandle(handle);
    errno = ENOMEM;
    return nullptr;
  }
  w->base.methods = &kWinMethods;
  w->handle = handle;
  w->position = 0;
  w->seekFailed = false;
  return &w->base;
}

bool WinRemove(const char* name) {
  WideName* wide = NewWideName(name);
  if (wide == nullptr) return false;
  BOOL ok = DeleteFileW(wide->text);
  DWORD error = GetLastError();
  FreeWideName(wide);
  return ok || FailWith(error);
}

// The open file is renamed by its handle (FileRenameInfo), so the file
// written is the file renamed whatever its old name now holds; the new name
// is the folder's full name of `to`, as the system's own form.
bool WinRename(File* f, const char* from, const char* to) {
  (void)from;
  if (f->methods != &kWinMethods) return FailWith(ERROR_INVALID_HANDLE);
  WideName* wideTo = NewWideName(to);
  if (wideTo == nullptr) return false;
  WideName* full = static_cast<WideName*>(malloc(sizeof(WideName)));
  DWORD length = full != nullptr ? GetFullPathNameW(wideTo->text, kMaxWideName - 4, full->text + 4, nullptr) : 0;
  DWORD error = full == nullptr ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
  BOOL ok = FALSE;
  if (length > 0 && length < (DWORD)kMaxWideName - 4) {
    memcpy(full->text, L"\\??\\", 4 * sizeof(wchar_t));
    length += 4;
    size_t size = offsetof(FILE_RENAME_INFO, FileName) + (length + 1) * sizeof(wchar_t);
    FILE_RENAME_INFO* info = static_cast<FILE_RENAME_INFO*>(calloc(1, size));
    if (info != nullptr) {
      info->ReplaceIfExists = TRUE;
      info->RootDirectory = nullptr;
      info->FileNameLength = length * sizeof(wchar_t);
      memcpy(info->FileName, full->text, (length + 1) * sizeof(wchar_t));
      ok = SetFileInformationByHandle(AsWin(f)->handle, FileRenameInfo, info, (DWORD)size);
      error = ok ? ERROR_SUCCESS : GetLastError();
      free(info);
    } else {
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
  } else if (length > 0) {
    error = ERROR_FILENAME_EXCED_RANGE;
  }
  free(full);
  FreeWideName(wideTo);
  return ok || FailWith(error);
}

bool WinList(void (*visit)(void*, const char*), void* context) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(L".\\*", &found);
  if (search == INVALID_HANDLE_VALUE) {
    // The root of an empty drive has no "." entry: nothing to list.
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES || FailWith(error);
  }
  // A name is at most MAX_PATH wide characters, each at most three bytes.
  char name[MAX_PATH * 3 + 1];
  bool ok = true;
  for (;;) {
    if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
      // A name that is no valid UTF-16 cannot be a payload's name: left out.
      int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, found.cFileName, -1, name, (int)sizeof name,
                                  nullptr, nullptr);
      if (n > 0) visit(context, name);
    }
    if (!FindNextFileW(search, &found)) {
      DWORD error = GetLastError();
      ok = error == ERROR_NO_MORE_FILES || FailWith(error);
      break;
    }
  }
  FindClose(search);
  return ok;
}

// Windows keeps one permission: the read-only attribute. No owner write bit
// sets it, any clears it; the other attributes stay. Set on the handle, not
// on a name.
bool WinSetMode(File* f, uint32_t mode) {
  if (f->methods != &kWinMethods) return FailWith(ERROR_INVALID_HANDLE);
  FILE_BASIC_INFO basic;
  HANDLE handle = AsWin(f)->handle;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return FailWith(GetLastError());
  DWORD attributes = basic.FileAttributes;
  DWORD wanted = (mode & 0200) ? (attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (wanted == attributes) return true;
  basic.FileAttributes = wanted;
  // Times of zero are left as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) || FailWith(GetLastError());
}

bool WinFreeSpace(uint64_t* bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(L".", &available, nullptr, nullptr)) return FailWith(GetLastError());
  *bytes = available.QuadPart;
  return true;
}

// The permission bits a POSIX host would show: read for all, write for all
// unless read-only.
uint32_t ModeFromAttributes(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

bool WinStatus(const char* name, FileStatus* status) {
  memset(status, 0, sizeof *status);
  WideName* wide = NewWideName(name);
  if (wide == nullptr) return errno == EILSEQ || errno == ENAMETOOLONG;  // no such file can exist
  WIN32_FILE_ATTRIBUTE_DATA own;
  bool ok = true;
  DWORD error = ERROR_SUCCESS;
  if (!GetFileAttributesExW(wide->text, GetFileExInfoStandard, &own)) {
    error = GetLastError();
    ok = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  } else {
    status->exists = true;
    // A reparse point (a symbolic link or a junction) is treated as a link:
    // what it leads to is described, as stat() after lstat() would.
    status->isSymlink = (own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    HANDLE handle = CreateFileW(wide->text, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      // A dangling link: exists, nothing more to tell.
      ok = status->isSymlink && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    } else {
      BY_HANDLE_FILE_INFORMATION info;
      if (GetFileInformationByHandle(handle, &info)) {
        status->isRegular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileType(handle) == FILE_TYPE_DISK;
        status->mode = ModeFromAttributes(info.dwFileAttributes);
        status->links = info.nNumberOfLinks;
        status->size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
        status->device = info.dwVolumeSerialNumber;
        status->inode = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
      } else {
        ok = false;
        error = GetLastError();
      }
      CloseHandle(handle);
    }
  }
  FreeWideName(wide);
  return ok || FailWith(error);
}

// A lock file that no other process may open while we hold it, deleted when
// the handle closes at the process's end; never reached through a reparse
// point. Held by another run: a sharing violation.
FolderLock WinLockFolder() {
  HANDLE handle = CreateFileW(L"~orvexupd-lock~", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return FOLDER_LOCKED;  // kept open until the process ends
  return GetLastError() == ERROR_SHARING_VIOLATION ? FOLDER_BUSY : FOLDER_UNLOCKED;
}

// Windows has no positional copy between two open handles: the caller
// moves the bytes with reads and writes.
int64_t WinCopy(File*, int64_t, File*, int64_t, int64_t) { return kCopyRefused; }

// Reads of one handle are one at a time on Windows: nothing is gained by
// sharing them out, and the caller reads through the handle's methods.
int64_t WinReadAt(File*, int64_t, void*, uint32_t) { return kReadRefused; }

// The room is taken at once (the file's allocation, then its end, which
// reads as zeros up to the bytes written), so writing the bytes cannot meet
// a full drive half-way. A drive that keeps no allocation apart from the
// file's end (FAT on some hosts) is given the end alone.
bool IsWantOfRoom(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

bool WinReserve(File* f, int64_t length, ReserveNeed) {
  if (f->methods != &kWinMethods || length <= 0) return true;
  HANDLE handle = AsWin(f)->handle;
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = length;
  if (!SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation) &&
      IsWantOfRoom(GetLastError()))
    return FailWith(GetLastError());
  LARGE_INTEGER size;
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = length;
  if (GetFileSizeEx(handle, &size) && size.QuadPart < length &&
      !SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) && IsWantOfRoom(GetLastError()))
    return FailWith(GetLastError());
  return true;
}

bool WinStatusOf(File* f, FileStatus* status) {
  memset(status, 0, sizeof *status);
  BY_HANDLE_FILE_INFORMATION info;
  if (f->methods != &kWinMethods) return FailWith(ERROR_INVALID_HANDLE);
  if (!GetFileInformationByHandle(AsWin(f)->handle, &info)) return FailWith(GetLastError());
  status->exists = true;
  status->isSymlink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  status->isRegular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  status->mode = ModeFromAttributes(info.dwFileAttributes);
  status->links = info.nNumberOfLinks;
  status->size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
  status->device = info.dwVolumeSerialNumber;
  status->inode = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  return true;
}

// A file's owner on Windows is not the folder's business of this program:
// a replacement is owned as any file its user creates.
bool WinSetOwner(File*, uint32_t, uint32_t) { return true; }

bool WinTruncate(File* f, int64_t length) {
  if (f->methods != &kWinMethods) return FailWith(ERROR_INVALID_HANDLE);
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(AsWin(f)->handle, FileEndOfFileInfo, &end, sizeof end) ||
         FailWith(GetLastError());
}

bool WinFlush(File* f) {
  if (f->methods != &kWinMethods) return true;
  return FlushFileBuffers(AsWin(f)->handle) || FailWith(GetLastError());
}

// A folder's entries are the filesystem's journal's business on Windows:
// nothing to flush by a handle of the folder.
bool WinFlushFolder() { return true; }

const FileSystem kWinFileSystem = {WinOpen,      WinRemove,   WinRename,     WinList,     WinSetMode,
                                   WinFreeSpace, WinStatus,   WinLockFolder, WinCopy,     WinReadAt,
                                   WinReserve,   WinStatusOf, WinSetOwner,   WinTruncate, WinFlush,
                                   WinFlushFolder};

}  // namespace

void SetErrnoFrom(unsigned long error) { ErrnoFrom(error); }
bool LongPathForm(wchar_t* wide, size_t n) { return WholeLongPath(wide, n); }

// Names stay relative to the current directory, which a running process
// holds open and which cannot be renamed or removed meanwhile.
bool OpenRunFolder() { return true; }

const FileSystem* HostFileSystem() { return &kWinFileSystem; }
const FileSystem* g_fileSystem = &kWinFileSystem;

#endif  // _WIN32
