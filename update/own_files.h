// The files a run makes of its own beside the targets: the temporary files
// and the staging files, each created exclusively under a name that only a
// leftover of an earlier run may hold.
#pragma once

#include "platform/file.h"

// True when a name with this status may serve as a temporary file's
// leftover: nothing at all, or a file or link that can simply be removed.
bool TempNameRemovable(const FileStatus& status);

// Creates the file `name` of the run's own: a leftover of that exact name,
// a file or a link (removed as the link itself), goes first; then the file
// is created exclusively, never through a link. Null when it cannot be
// created, with errno telling why (EEXIST: the name is held by something
// that is no removable file or link).
File* CreateOwnFile(const char* name);
