// The patch driver: one update run from the banner to the closing lines.
#include <cctype>
#include <cinttypes>

#include "driver/banner.h"
#include "driver/messages.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/names.h"
#include "platform/system.h"
#include "update/passes.h"

namespace {

bool Confirmed() {
  PrintMessage(
      "\n\nThis patch updates Orvex version 1.00.S to version 1.10.S.\n"
      "You must run this program in your Orvex directory.\n"
      "Do you wish to continue? [y/N] ");
  int key = ReadKeystroke();
  return key >= 0 && toupper(key) == 'Y';
}

// The run's lines, printed from what the passes tell.
void PrintPassBegins(void*, PassKind pass) {
  switch (pass) {
    case PASS_LOAD:
      PrintLine("\n\n*** Checking Existing Version. ***");
      break;
    case PASS_SPACE:
      PrintLine("\n*** Checking Disk Space. ***");
      break;
    case PASS_UPDATE:
      PrintLine("\n*** Upgrading Game Version. ***");
      PrintLine("   +++ This may take up to 20 minutes");
      // From here on a failure may leave the installation part old, part
      // new, and an interruption waits for the pass to end.
      g_patchPhase = 1;
      HoldSignals(true);
      break;
    default:
      break;
  }
}

// An interrupted update of this patch is finished first: from here on the
// installation is no longer the original, and the work is not interrupted.
bool g_resuming = false;

void PrintJournalFound(void*, const JournalSummary& found) {
  if (found.finding != JOURNAL_OURS) return;
  PrintLine("\n*** Resuming the interrupted update. ***");
  g_patchPhase = 1;
  HoldSignals(true);
  g_resuming = true;
}

void PrintPassEnds(void*, PassKind pass) {
  if (pass == PASS_UPDATE || (pass == PASS_RESUME && g_resuming)) HoldSignals(false);
  if (pass == PASS_RESUME) g_resuming = false;
}

void PrintEntryBegins(void*, PassKind pass, const PatchEntry& entry) {
  if (pass == PASS_VERIFY) PrintMessage("   - Verifying %s ", entry.name);
}

void PrintVerified(void*, const PatchEntry&, Verdict verdict, bool) {
  switch (verdict) {
    case VERDICT_CURRENT:
      PrintLine("-> ALREADY VERSION 1.10.S!");
      break;
    case VERDICT_ACCEPT:
      PrintLine("-> OK!");
      break;
    case VERDICT_FAILED:
      PrintLine("-> FAILED!");
      break;
  }
}

// A torn archive: the original is not intact, and the advice says so.
void NoteTorn(void*, const PatchEntry&) { g_patchPhase = 1; }

void PrintSpaceFound(void*, int drive, uint64_t free, uint64_t required) {
  PrintMessage("   - %c: %" PRIu64 " bytes ", 'A' + drive, free);
  PrintMessage(free >= required ? "-> OK!\n" : "-> FAILED!\n");
}

const PassObserver kPrinter = {
    nullptr,       false,    PrintPassBegins, PrintPassEnds, PrintEntryBegins, nullptr,
    PrintVerified, NoteTorn, PrintSpaceFound, nullptr,       PrintJournalFound,
};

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
  // Kept until the process ends, which a failure makes from inside the
  // passes: static, so that what it holds stays the program's own memory.
  static RunState run = {};
  run.copyBuffer = static_cast<uint8_t*>(BlockAlloc(kCopyBufferSize));
  if (run.copyBuffer == nullptr) PatchError("Out of Memory.");
  UpdateRun passes = {&run, &kPrinter, nullptr, nullptr, SelfPath(argv0), SelfImage(argv0)};
  for (int32_t pass = 0; pass < PASS_COUNT; ++pass) RunPass(&passes, (PassKind)pass);

  char oldDocument[kMaxHostName];
  if (ResolveTarget("ORDER_DE.DOC", oldDocument) == RESOLVE_EXISTING) g_fileSystem->Remove(oldDocument);
  // The new names on the drive before the run says it is complete; the
  // files' data went there before each rename.
  if (!g_fileSystem->FlushFolder()) PatchError("Error appending target file.");
  PrintLine("\nThe upgrade from version 1.00.S to version 1.10.S is now complete.");
  if (CurrentDrive() >= 2) PrintMessage("You can now delete the patch file %s\n", run.patchPath);
  PrintLine("Enjoy the new version!");
  return 0;
}
