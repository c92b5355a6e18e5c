// Whole-file replacement through a temporary file beside the target.
#include "update/replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "platform/report.h"

namespace {

// The temporary file of the replacement in progress; empty when none.
char g_pendingTemp[kTempNameSize];

void WriteInPlace(const char* target, const PatchEntry& entry) {
  File* file = FileOpen(target, OPEN_CREATE);
  if (file == nullptr) PatchError("Cannot open %s for writing!", entry.name);
  CopyFromPayload(file, entry);
  PostCheck(file, entry, entry.size, true);
  PrintLine("-> OK!");
  FileClose(file);
}

}  // namespace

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

bool TempNameRemovable(const FileStatus& status) { return !status.exists || status.isSymlink || status.isRegular; }

bool MayWriteInPlace(const FileStatus& status) {
  return status.exists && !status.isSymlink && status.isRegular && status.links == 1;
}

File* CreatePendingTemp(const char* temp) {
  FileStatus leftover;
  if (!g_fileSystem->Status(temp, &leftover)) return nullptr;
  if (!TempNameRemovable(leftover)) {
    errno = EEXIST;
    return nullptr;
  }
  // A leftover that cannot be removed makes the exclusive create fail.
  if (leftover.exists) g_fileSystem->Remove(temp);
  File* file = FileOpen(temp, OPEN_CREATE_NEW);
  if (file != nullptr) snprintf(g_pendingTemp, sizeof g_pendingTemp, "%s", temp);
  return file;
}

void ForgetPendingTemp() { g_pendingTemp[0] = '\0'; }

void ReplaceFile(const PatchEntry& entry) {
  PrintMessage("   - Updating %s ", entry.name);
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError("Cannot open %s for writing!", entry.name);
  FileStatus status = {};
  if (found == RESOLVE_EXISTING && !g_fileSystem->Status(target, &status))
    PatchError("Cannot open %s for writing!", entry.name);

  char temp[kTempNameSize];
  TempNameOf(target, temp);
  File* file = CreatePendingTemp(temp);
  if (file == nullptr) {
    // A folder that refuses new files may still let a plain target be
    // rewritten in place; never a link, which would write outside it.
    if (MayWriteInPlace(status) && (errno == EACCES || errno == EPERM)) return WriteInPlace(target, entry);
    PatchError("Cannot open %s for writing!", entry.name);
  }
  CopyFromPayload(file, entry);
  PostCheck(file, entry, entry.size, true);
  if (status.exists && !g_fileSystem->SetMode(file, status.mode)) PatchError("Cannot open %s for writing!", entry.name);
  if (!g_fileSystem->Rename(file, temp, target)) PatchError("Cannot open %s for writing!", entry.name);
  ForgetPendingTemp();
  FileClose(file);
  PrintLine("-> OK!");
}

void CopyFromPayload(File* target, const PatchEntry& entry) {
  File* patch = g_run.patchFile;
  FileSeek(patch, entry.dataOffset);  // a refused position fails the first read
  int32_t size = (int32_t)entry.size;
  for (int32_t done = 0; done < size;) {
    uint32_t piece = size - done <= (int32_t)kCopyBufferSize ? (uint32_t)(size - done) : kCopyBufferSize;
    if (!ReadItem(patch, g_run.copyBuffer, piece)) PatchError("Error reading source file.");
    if (!WriteItem(target, g_run.copyBuffer, piece)) PatchError("Error appending target file.");
    ReportStep();
    done += (int32_t)piece;
  }
}

void DiscardPendingTemp() {
  if (g_pendingTemp[0] == '\0') return;
  g_fileSystem->Remove(g_pendingTemp);
  g_pendingTemp[0] = '\0';
}
