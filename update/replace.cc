// Whole-file replacement through a temporary file beside the target.
#include "update/replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"

namespace {

// The temporary file of the replacement in progress; empty when none.
char g_pendingTemp[sizeof kTempPrefix + kMaxHostName];

// The new content must be exactly the block: its length and its checksum.
void PostCheck(File* written, const PatchEntry& entry) {
  uint32_t checksum = 0;
  int64_t length = FileLength(written);
  if (length < 0 || !RangeCRC(written, 0, length, &checksum)) PatchError("Error reading target file.");
  if (length != (int64_t)entry.size || checksum != entry.newCRC)
    PatchError("Error: File %s did not verify after the update!", entry.name);
}

// Where a rename would change more than the content, the target is written
// in place: a symbolic link, a file with other hard links, not a plain file.
bool MustWriteInPlace(const FileStatus& status) {
  return status.isSymlink || status.links > 1 || !status.isRegular;
}

void WriteInPlace(const char* target, const PatchEntry& entry) {
  File* file = FileOpen(target, OPEN_CREATE);
  if (file == nullptr) PatchError("Cannot open %s for writing!", entry.name);
  CopyFromPayload(file, entry);
  PostCheck(file, entry);
  PrintLine("-> OK!");
  FileClose(file);
}

}  // namespace

void ReplaceFile(const PatchEntry& entry) {
  PrintMessage("   - Updating %s ", entry.name);
  char target[kMaxHostName];
  ResolveResult found = ResolveTarget(entry.name, target);
  if (found == RESOLVE_FAILED) PatchError("Cannot open %s for writing!", entry.name);
  FileStatus status = {};
  if (found == RESOLVE_EXISTING) {
    if (!g_fileSystem->Status(target, &status)) PatchError("Cannot open %s for writing!", entry.name);
    if (MustWriteInPlace(status)) return WriteInPlace(target, entry);
  }

  char temp[sizeof g_pendingTemp];
  snprintf(temp, sizeof temp, "%s%s", kTempPrefix, target);
  File* file = FileOpen(temp, OPEN_CREATE);
  if (file == nullptr) {
    // A folder that refuses new files may still let the target be rewritten.
    if (found == RESOLVE_EXISTING && (errno == EACCES || errno == EPERM)) return WriteInPlace(target, entry);
    PatchError("Cannot open %s for writing!", entry.name);
  }
  strcpy(g_pendingTemp, temp);
  CopyFromPayload(file, entry);
  PostCheck(file, entry);
  FileClose(file);
  if (found == RESOLVE_EXISTING && !g_fileSystem->SetMode(temp, status.mode))
    PatchError("Cannot open %s for writing!", entry.name);
  if (!g_fileSystem->Rename(temp, target)) PatchError("Cannot open %s for writing!", entry.name);
  g_pendingTemp[0] = '\0';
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
