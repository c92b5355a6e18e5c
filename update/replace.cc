// Whole-file replacement through a temporary file beside the target.
#include "update/replace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "platform/report.h"
#include "update/coded_entries.h"
#include "update/texts.h"

namespace {

// A target the readiness check verified for writing in place.
struct InPlaceTarget {
  const PatchEntry* entry;
  char target[kMaxHostName];
  File* file;
  InPlaceTarget* next;
};
InPlaceTarget* g_inPlace = nullptr;
// Targets replaced by rename, held open from the readiness check on.
InPlaceTarget* g_held = nullptr;

// The new length's room is set aside before the first byte, and the old
// bytes are written over, then cut to length: a full drive fails the run
// before anything of the old file is lost.
void WriteInPlace(const RunState& run, File* file, const char* target, const PatchEntry& entry) {
  const int64_t length = ContentLength(run, entry);
  if (!FileReserve(file, length, RESERVE_REQUIRED)) PatchError("Error appending target file.");
  FileSeek(file, 0);  // a refused position fails the first write
  WriteEntryContent(run, file, entry, nullptr);  // never a delta: the readiness check refused one here
  if (!g_fileSystem->Truncate(file, length)) PatchError("Error appending target file.");
  PostCheck(file, entry, length, true);
  FinishInPlace(file, target, entry);
  PrintLine("-> OK!");
}

// The mode (and owner) of the replacement, set on its open handle. A link
// is replaced by a file of this process: what it led to lends its
// permission bits, never its owner or a set-id bit.
void CarryAttributes(File* file, const FileStatus& old, const PatchEntry& entry) {
  uint32_t mode = old.mode;
  bool sameOwner = false;
  if (!old.isSymlink) {
    FileStatus now;
    if (!g_fileSystem->StatusOf(file, &now)) PatchError(kCannotWrite, entry.name);
    sameOwner = now.owner == old.owner && now.group == old.group;
    // Only a process with the right to give files away (root) may keep
    // another user's owner; a refusal leaves the process's own.
    if (!sameOwner) sameOwner = g_fileSystem->SetOwner(file, old.owner, old.group);
  }
  if (!sameOwner) mode &= ~06000u;
  if (!g_fileSystem->SetMode(file, mode)) PatchError(kCannotWrite, entry.name);
}

enum Holding { HOLDS_FILE, HOLDS_OTHER, HOLDING_UNKNOWN };

// What the name `target` holds: `file` itself (the same device and inode,
// no link), something else, or unknown (a status that cannot be read).
Holding WhatNameHolds(const char* target, File* file) {
  FileStatus named, open;
  if (!g_fileSystem->Status(target, &named) || !g_fileSystem->StatusOf(file, &open)) return HOLDING_UNKNOWN;
  bool same = named.exists && !named.isSymlink && named.device == open.device && named.inode == open.inode;
  return same ? HOLDS_FILE : HOLDS_OTHER;
}

// After the last step on a target, its name must hold the very file
// written: another program that swapped something in at the temporary
// name, or at the target's own name, has made the result a stranger's. A
// status that cannot be read is the failure of the step it checks.
void RequireHeld(const char* target, File* file, const PatchEntry& entry) {
  Holding holding = WhatNameHolds(target, file);
  if (holding == HOLDING_UNKNOWN) PatchError(kCannotWrite, entry.name);
  if (holding == HOLDS_OTHER) PatchError("Error: File %s was replaced by another program during the update!", entry.name);
}

}  // namespace

void FinishTemp(File* file, PendingTemp* temp, const char* target, const FileStatus& old, const PatchEntry& entry) {
  if (old.exists) CarryAttributes(file, old, entry);
  // On the drive before its name is: a power cut after the rename must not
  // find the target's name on a file without its data.
  if (!FileFlush(file)) PatchError("Error appending target file.");
  if (!g_fileSystem->Rename(file, temp->name, target)) PatchError(kCannotWrite, entry.name);
  ForgetPendingTemp(temp);
  RequireHeld(target, file, entry);
  FileClose(file);
}

void FinishInPlace(File* file, const char* target, const PatchEntry& entry) {
  if (!FileFlush(file)) PatchError("Error appending target file.");
  RequireHeld(target, file, entry);
  FileClose(file);
}

bool InPlaceTargetHolds(const char* target, File* file) {
  FileStatus open;
  return g_fileSystem->StatusOf(file, &open) && open.isRegular && open.links == 1 &&
         WhatNameHolds(target, file) == HOLDS_FILE;
}

bool KeepInPlaceTarget(const PatchEntry& entry, const char* target, File* file) {
  if (!InPlaceTargetHolds(target, file)) return false;
  InPlaceTarget* kept = static_cast<InPlaceTarget*>(calloc(1, sizeof(InPlaceTarget)));
  if (kept == nullptr) PatchError("Out of Memory.");
  kept->entry = &entry;
  snprintf(kept->target, sizeof kept->target, "%s", target);
  kept->file = file;
  kept->next = g_inPlace;
  g_inPlace = kept;
  return true;
}

namespace {

// The kept record of `entry`, unlinked from the list; null when none.
InPlaceTarget* TakeRecord(const PatchEntry& entry, InPlaceTarget** list = &g_inPlace) {
  for (InPlaceTarget** link = list; *link != nullptr; link = &(*link)->next) {
    InPlaceTarget* kept = *link;
    if (kept->entry == &entry) {
      *link = kept->next;
      return kept;
    }
  }
  return nullptr;
}

}  // namespace

File* TakeInPlaceTarget(const PatchEntry& entry, char target[kMaxHostName]) {
  InPlaceTarget* kept = TakeRecord(entry);
  if (kept == nullptr) return nullptr;
  File* file = kept->file;
  memcpy(target, kept->target, kMaxHostName);
  free(kept);
  return file;
}

void HoldReplacedTarget(const PatchEntry& entry, File* file) {
  InPlaceTarget* held = static_cast<InPlaceTarget*>(calloc(1, sizeof(InPlaceTarget)));
  if (held == nullptr) PatchError("Out of Memory.");
  held->entry = &entry;
  held->file = file;
  held->next = g_held;
  g_held = held;
}

namespace {

// The held handle of `entry`, still held; null when none.
File* HeldTarget(const PatchEntry& entry) {
  for (InPlaceTarget* held = g_held; held != nullptr; held = held->next) {
    if (held->entry == &entry) return held->file;
  }
  return nullptr;
}

void ReleaseHeldTarget(const PatchEntry& entry) {
  InPlaceTarget* held = TakeRecord(entry, &g_held);
  if (held == nullptr) return;
  FileClose(held->file);
  free(held);
}

}  // namespace

void ReleaseInPlaceTargets() {
  char target[kMaxHostName];
  while (g_inPlace != nullptr) FileClose(TakeInPlaceTarget(*g_inPlace->entry, target));
  while (g_held != nullptr) ReleaseHeldTarget(*g_held->entry);
}

void PostCheck(File* written, const PatchEntry& entry, int64_t length, bool checksum) {
  uint32_t crc = 0;
  int64_t found = FileLength(written);
  if (found < 0 || (checksum && !RangeCRC(written, 0, found, &crc))) PatchError("Error reading target file.");
  if (found != length || (checksum && crc != entry.newCRC))
    PatchError("Error: File %s did not verify after the update!", entry.name);
}

void TempNameOf(const char* target, char temp[kTempNameSize]) {
  snprintf(temp, kTempNameSize, "%s%s", kTempPrefix, target);
}

bool MayWriteInPlace(const FileStatus& status) {
  return status.exists && !status.isSymlink && status.isRegular && status.links == 1;
}

namespace {

void RemovePendingTemp(FailureCleanup* cleanup) {
  g_fileSystem->Remove(reinterpret_cast<PendingTemp*>(cleanup)->name);
}

}  // namespace

File* CreatePendingTemp(const char* temp, PendingTemp* pending) {
  File* file = CreateOwnFile(temp);
  if (file == nullptr) return nullptr;
  pending->name = temp;
  RegisterCleanup(&pending->cleanup, RemovePendingTemp);
  return file;
}

void ForgetPendingTemp(PendingTemp* pending) { UnregisterCleanup(&pending->cleanup); }

void DiscardPendingTemp(PendingTemp* pending) {
  UnregisterCleanup(&pending->cleanup);
  g_fileSystem->Remove(pending->name);
}

void ReplaceFile(const RunState& run, const PatchEntry& entry) {
  PrintMessage("   - Updating %s ", entry.name);
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError(kCannotWrite, entry.name);
  FileStatus status = {};
  if (found == RESOLVE_EXISTING && !g_fileSystem->Status(target, &status))
    PatchError(kCannotWrite, entry.name);

  // A folder that refuses new files may still let a plain target be
  // rewritten in place, through the handle the readiness check verified;
  // never a link, which would write outside it.
  if (File* inPlace = TakeInPlaceTarget(entry, target)) return WriteInPlace(run, inPlace, target, entry);
  char temp[kTempNameSize];
  TempNameOf(target, temp);
  PendingTemp pending;
  File* file = CreatePendingTemp(temp, &pending);
  if (file == nullptr) PatchError(kCannotWrite, entry.name);
  // A delta reads the installed target, through the handle the readiness
  // check verified and held, while the new content is written beside it.
  File* base = nullptr;
  if (IsDeltaFromTarget(run, entry)) {
    base = HeldTarget(entry);
    if (base == nullptr) PatchError(kCannotRead, entry.name);
  }
  WriteEntryContent(run, file, entry, base);
  PostCheck(file, entry, ContentLength(run, entry), true);
  ReleaseHeldTarget(entry);
  FinishTemp(file, &pending, target, status, entry);
  PrintLine("-> OK!");
}
