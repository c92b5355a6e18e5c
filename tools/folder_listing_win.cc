// The tool's folder listings on Windows reach a folder at any depth. The
// C++ library lists a folder through the C runtime's _wopendir, whose MinGW
// version makes the path whole in a buffer of MAX_PATH characters: a
// deeper folder is then not found, or listed from whatever the buffer
// held. These three, linked before the runtime, list with FindFirstFileW
// on the path's "\\?\" form once it is long, as the file layer opens files.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <wchar.h>

#include "platform/file_win.h"

namespace {

// An open listing: the system's search, the entry it found and has not
// handed out yet, and the entry handed out last.
struct Listing {
  HANDLE search;
  bool pending;
  WIN32_FIND_DATAW found;
  struct _wdirent entry;
};

// The search pattern of the folder `path` ("path\*"), in its long form;
// null with errno when it cannot be made.
wchar_t* PatternOf(const wchar_t* path) {
  size_t n = wcslen(path);
  if (n + 3 > (size_t)kMaxWideName) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  wchar_t* pattern = static_cast<wchar_t*>(malloc(kMaxWideName * sizeof(wchar_t)));
  if (pattern == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  wmemcpy(pattern, path, n);
  if (pattern[n - 1] != L'\\' && pattern[n - 1] != L'/' && pattern[n - 1] != L':') pattern[n++] = L'\\';
  pattern[n++] = L'*';
  pattern[n] = L'\0';
  if (!LongPathForm(pattern, n)) {
    free(pattern);
    return nullptr;
  }
  return pattern;
}

}  // namespace

extern "C" _WDIR* _wopendir(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') {
    errno = ENOENT;
    return nullptr;
  }
  wchar_t* pattern = PatternOf(path);
  if (pattern == nullptr) return nullptr;
  Listing* listing = static_cast<Listing*>(calloc(1, sizeof(Listing)));
  if (listing == nullptr) {
    free(pattern);
    errno = ENOMEM;
    return nullptr;
  }
  listing->search = FindFirstFileExW(pattern, FindExInfoBasic, &listing->found, FindExSearchNameMatch, nullptr, 0);
  listing->pending = listing->search != INVALID_HANDLE_VALUE;
  if (listing->search == INVALID_HANDLE_VALUE) {
    // The root of an empty drive has no "." entry: a folder with nothing
    // to list. Anything else that finds nothing is the folder's failure,
    // a file where the folder should be among them (ENOTDIR).
    DWORD error = GetLastError();
    pattern[wcslen(pattern) - 1] = L'\0';  // the folder itself, its separator kept
    DWORD attributes = GetFileAttributesW(pattern);
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!(folder && error == ERROR_FILE_NOT_FOUND)) {
      free(listing);
      listing = nullptr;
      if (attributes != INVALID_FILE_ATTRIBUTES && !folder) {
        errno = ENOTDIR;
      } else {
        SetErrnoFrom(error);
      }
    }
  }
  free(pattern);
  return reinterpret_cast<_WDIR*>(listing);
}

// The next entry, "." and ".." included; null at the end (errno untouched)
// or on a failure (errno set).
extern "C" struct _wdirent* _wreaddir(_WDIR* dir) {
  Listing* listing = reinterpret_cast<Listing*>(dir);
  if (listing->search == INVALID_HANDLE_VALUE) return nullptr;
  if (!listing->pending) {
    if (!FindNextFileW(listing->search, &listing->found)) {
      DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) SetErrnoFrom(error);
      return nullptr;
    }
  }
  listing->pending = false;
  // A name is at most MAX_PATH characters, as the entry's field is.
  size_t n = wcsnlen(listing->found.cFileName, MAX_PATH - 1);
  wmemcpy(listing->entry.d_name, listing->found.cFileName, n);
  listing->entry.d_name[n] = L'\0';
  listing->entry.d_namlen = (unsigned short)n;
  return &listing->entry;
}

extern "C" int _wclosedir(_WDIR* dir) {
  Listing* listing = reinterpret_cast<Listing*>(dir);
  if (listing == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (listing->search != INVALID_HANDLE_VALUE) FindClose(listing->search);
  free(listing);
  return 0;
}

#endif  // _WIN32
