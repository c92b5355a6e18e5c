// Whole-file replacement: a target rewritten from its entry's data block.
// The new content goes to a temporary file beside the target
// ("~orvexupd-temp~" and the target's name), is checked against newCRC and
// renamed onto the target, so a target is always either old or new. A
// symbolic link or a file with other hard links is replaced the same way:
// the rename puts the new file in place of the link, and whatever the link
// led to keeps its content. Only a regular file with one link, in a folder
// that refuses the temporary file, is written in place, through the handle
// the readiness check verified.
//
// Every step works on what was checked: the temporary file gets its mode
// and owner on its open handle, is flushed to the drive, and is renamed;
// then the target's name must hold the very file written (same device and
// inode, no link), else another program replaced it meanwhile.
#pragma once

#include <cstddef>

#include "payload/payload.h"
#include "payload/run_state.h"
#include "platform/file.h"
#include "platform/names.h"
#include "platform/report.h"
#include "update/own_files.h"

// The temporary file of a target is this prefix and the target's name: at
// least 16 bytes, so no target of a payload can have it.
inline constexpr char kTempPrefix[] = "~orvexupd-temp~";
constexpr size_t kTempNameSize = sizeof kTempPrefix + kMaxHostName;

void ReplaceFile(const RunState& run, const PatchEntry& entry);

// The post-check of a file just written for `entry`: it must be `length`
// bytes long and, with `checksum`, have newCRC. A failed read is "Error
// reading target file.", any difference "Error: File %s did not verify
// after the update!".
void PostCheck(File* written, const PatchEntry& entry, int64_t length, bool checksum);

// The temporary file's name of `target`.
void TempNameOf(const char* target, char temp[kTempNameSize]);

// True when the target may be written in place: a regular file with one
// link, so that nothing outside the folder can be reached through it.
bool MayWriteInPlace(const FileStatus& status);

// A temporary file being written: registered with the reporting channel, so
// that every failure before its rename removes it. The record and the name
// it points to belong to the caller's frame.
struct PendingTemp {
  FailureCleanup cleanup;
  const char* name;
};
// Creates the temporary file `temp` (from TempNameOf) as CreateOwnFile
// does. It becomes the pending temporary file `pending`, which every
// failure removes until ForgetPendingTemp or DiscardPendingTemp.
File* CreatePendingTemp(const char* temp, PendingTemp* pending);
// The pending temporary file is gone (renamed onto its target): nothing to
// remove any more.
void ForgetPendingTemp(PendingTemp* pending);
// Removes the pending temporary file now (closed by the caller).
void DiscardPendingTemp(PendingTemp* pending);

// Finishes the pending temporary file `file`, written and post-checked, as
// the new `target` of `entry` (`old`: the target's status, exists = false
// for a new one): the old owner and group kept where the process may set
// them, the old permission bits (set-uid and set-gid only with the old
// owner and group), the data flushed, the rename, and the check that the
// target now holds `file`. Closes `file`. Fails as the update pass does:
// "Cannot open %s for writing!" (mode, rename, a status), "Error appending target
// file." (the flush), "Error: File %s was replaced by another program
// during the update!".
void FinishTemp(File* file, PendingTemp* temp, const char* target, const FileStatus& old, const PatchEntry& entry);

// The readiness check's verdict that `file`, opened by the name `target`,
// may be written in place: the name holds it (the same device and inode,
// no link) and it is a regular file with one link. The handle is then kept
// for the update pass of `entry`, which writes through it and never opens
// the name again.
bool KeepInPlaceTarget(const PatchEntry& entry, const char* target, File* file);
// KeepInPlaceTarget's verdict alone: `file` is what the name `target` holds
// and a regular file with one link.
bool InPlaceTargetHolds(const char* target, File* file);
// The handle kept for `entry`, handed over to the caller with the name it
// was checked under; null when none.
File* TakeInPlaceTarget(const PatchEntry& entry, char target[kMaxHostName]);
// The readiness check's handle of a target that `entry` replaces by
// rename (opened OPEN_REPLACE, which proved no other program holds it),
// kept until ReplaceFile closes it just before the rename, since Windows
// replaces no file that a handle holds open.
void HoldReplacedTarget(const PatchEntry& entry, File* file);
// Closes every handle kept, held ones too (the tool, after a check that
// changes nothing).
void ReleaseInPlaceTargets();
// The target written in place through `file` is finished: flushed, and
// still what its name holds; then closed. Fails with "Error appending target
// file." or "Error: File %s was replaced by another program during the
// update!".
void FinishInPlace(File* file, const char* target, const PatchEntry& entry);
