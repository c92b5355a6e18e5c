// The patch driver: one update run from the banner to the closing lines.
#include <cctype>
#include <cerrno>

#include "checksum/crc.h"
#include "driver/banner.h"
#include "driver/diskspace.h"
#include "driver/messages.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/names.h"
#include "platform/system.h"
#include "update/archive.h"
#include "update/coded_entries.h"
#include "update/readiness.h"
#include "update/replace.h"

namespace {

bool Confirmed() {
  PrintMessage(
      "\n\nThis patch updates Orvex version 1.00.S to version 1.10.S.\n"
      "You must run this program in your Orvex directory.\n"
      "Do you wish to continue? [y/N] ");
  int key = ReadKeystroke();
  return key >= 0 && toupper(key) == 'Y';
}

// A target that could not be read because another program holds it
// without sharing it (Windows): not missing, and not changed either.
bool HeldByAnotherProgram(const char* name) {
  File* file = OpenTarget(name, OPEN_READ);
  if (file != nullptr) {
    FileClose(file);
    return false;
  }
  return errno == EBUSY;
}

void VerificationPass() {
  for (int32_t i = 0; i < (int32_t)g_run.trailer.entryCount; ++i) {
    PatchEntry& entry = g_run.directory[i];
    PrintMessage("   - Verifying %s ", entry.name);
    // A target that is there but cannot be read is no missing one; nor is
    // it taken unread when the patch does not check it: whether it is
    // current, and the archive's own content, are read from it.
    uint32_t checksum = 0;
    if (!TargetCRC(entry.name, &checksum)) {
      PrintLine("-> FAILED!");
      // Held by another program that shares nothing (Windows): in use, not
      // unreadable.
      if (HeldByAnotherProgram(entry.name)) PatchError(kFileInUse, entry.name);
      PatchError("Cannot open %s for reading!", entry.name);
    }
    switch (VerifyEntry(entry, checksum)) {
      case VERDICT_CURRENT:
        PrintLine("-> ALREADY VERSION 1.10.S!");
        entry.flags |= PF_CURRENT;
        break;
      case VERDICT_ACCEPT:
        PrintLine("-> OK!");
        break;
      case VERDICT_FAILED:
        PrintLine("-> FAILED!");
        if (HeldByAnotherProgram(entry.name)) PatchError(kFileInUse, entry.name);
        // An archive an earlier pass left torn: the original is not intact,
        // and the advice says so.
        if ((entry.flags & PF_ARCHIVE) && ArchiveLooksPatched(entry.name)) g_patchPhase = 1;
        PatchError("Error: File %s is missing or has changed!", entry.name);
    }
  }
}

void UpdatePass() {
  for (int32_t i = 0; i < (int32_t)g_run.trailer.entryCount; ++i) {
    const PatchEntry& entry = g_run.directory[i];
    if (entry.flags & PF_CURRENT) continue;
    if (entry.flags & PF_ARCHIVE) PatchArchive(entry); else ReplaceFile(entry);
  }
}

}  // namespace

int RunPatch(const char* argv0) {
  SetReportSink(RunReportSink());
  InitSignals();
  ConsoleInit();
  ShowBanner();
  if (!Confirmed()) {
    PrintLine("");
    return 1;
  }

  // Every later step works relative to this handle of the folder, opened
  // once the player has answered (nothing is opened before).
  OpenRunFolder();
  // One run at a time in a folder: a second one would patch what the first
  // is patching.
  if (g_fileSystem->LockFolder() == FOLDER_BUSY) PatchError("Another update is running in this folder.");
  g_run.copyBuffer = static_cast<uint8_t*>(BlockAlloc(kCopyBufferSize));
  if (g_run.copyBuffer == nullptr) PatchError("Out of Memory.");
  PrintLine("\n\n*** Checking Existing Version. ***");
  LoadPayload(SelfPath(argv0), SelfImage(argv0));
  VerificationPass();

  PrintLine("\n*** Checking Disk Space. ***");
  int64_t patchLength = FileLength(g_run.patchFile);
  if (patchLength < 0) PatchError("Error Reading Patch Header");
  CheckDiskSpace((uint64_t)patchLength);
  for (int32_t i = 0; i < (int32_t)g_run.trailer.entryCount; ++i) {
    if (!(g_run.directory[i].flags & PF_CURRENT)) CheckEntryReady(g_run.directory[i]);
  }

  PrintLine("\n*** Upgrading Game Version. ***");
  PrintLine("   +++ This may take up to 20 minutes");
  g_patchPhase = 1;
  HoldSignals(true);
  UpdatePass();
  DiscardStagedDeltas();
  RemoveStagingLeftovers();
  HoldSignals(false);

  char oldDocument[kMaxHostName];
  if (ResolveTarget("ORDER_DE.DOC", oldDocument) == RESOLVE_EXISTING) g_fileSystem->Remove(oldDocument);
  // The new names on the drive before the run says it is complete; the
  // files' data went there before each rename.
  if (!g_fileSystem->FlushFolder()) PatchError("Error appending target file.");
  PrintLine("\nThe upgrade from version 1.00.S to version 1.10.S is now complete.");
  if (CurrentDrive() >= 2) PrintMessage("You can now delete the patch file %s\n", g_run.patchPath);
  PrintLine("Enjoy the new version!");
  return 0;
}
