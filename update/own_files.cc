// The files a run makes of its own beside the targets.
#include "update/own_files.h"

#include <cerrno>

bool TempNameRemovable(const FileStatus& status) { return !status.exists || status.isSymlink || status.isRegular; }

File* CreateOwnFile(const char* name) {
  FileStatus leftover;
  if (!g_fileSystem->Status(name, &leftover)) return nullptr;
  if (!TempNameRemovable(leftover)) {
    errno = EEXIST;
    return nullptr;
  }
  // A leftover that cannot be removed makes the exclusive create fail.
  if (leftover.exists) g_fileSystem->Remove(name);
  return FileOpen(name, OPEN_CREATE_NEW);
}
