// Messages, the two failure reports and the end of the process.
#include "driver/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "driver/spinner.h"
#include "platform/console.h"
#include "platform/system.h"

int32_t g_patchPhase = 0;

namespace {

bool RunText(const char* bytes, size_t n, bool name) { return name ? ConsoleWriteName(bytes, n) : ConsoleWrite(bytes, n); }

void RunPatchFailure(const char* format, va_list args) {
  PrintMessage("\n\n>>> ");
  PrintMessageList(format, args);
  PrintMessage(" <<<\n");
  // Compares addresses, not text: this branch needs the kInterruptedUpdate constant itself passed
  // as the format. It is tested first, so its advice is chosen whatever g_patchPhase holds.
  if (format == kInterruptedUpdate) {
    PrintLine("The above error was encountered before the patch process.");
    PrintLine(kInterruptedAdvice);
  } else if (g_patchPhase != 0) {
    PrintLine("The above error was encountered during the patch process.");
    PrintLine("Once you remedy the problem, you may have to re-install");
    PrintLine("The original version to procede with the patch.");
  } else {
    PrintLine("The above error was encountered before the patch process.");
    PrintLine("Your original version is still intact.");
  }
  // Follows whichever advice was printed above, in either phase.
  if (format == kFileInUse) PrintLine(kFileInUseAdvice);
  ProcessExit(1);
}

void RunFatalFailure(const char* severity, const char* location, const char* message) {
  PrintMessage("%s: (%s) %s\n", severity, location, message);
  ProcessExit(1);
}

const ReportSink kRunSink = {RunText, SpinProgress, RunPatchFailure, RunFatalFailure};

}  // namespace

const ReportSink* RunReportSink() { return &kRunSink; }

bool WaitsBeforeClosing(unsigned consoleProcesses) { return consoleProcesses == 1; }

void CloseWindowPrompt(unsigned consoleProcesses) {
  // Just a count of 1 prompts; 0 returns at once, as 2 or more do.
  if (!WaitsBeforeClosing(consoleProcesses)) return;
  PrintLine("\nPress any key to close this window.");
  ReadKeystroke();
  PrintLine("");  // after the key's echo, as after the prompt's
}

// Cleanups run before the prompt, so what a failed run left behind is dealt with even while the
// window still waits for a key. The flush comes last because the prompt writes output too.
void ProcessExit(int status) {
  RunCleanups();
  CloseWindowPrompt(ConsoleProcessCount());
  ConsoleFlush();
  exit(status);
}
