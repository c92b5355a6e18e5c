// Messages, failure reports and the end of the process.
//
// Every text of the program goes out through PrintMessage and PrintLine.
// Every failure ends the run at once through PatchError (the framed report
// with the advice of the current phase) or FatalError (the checksum engine's
// one-line report); both print, then end the process with status 1.
//
// A caller that must survive a failure (the readiness check's dry run, the
// tool) runs the code under a FailureTrap: while one is armed, a report is
// not printed and does not end the process; it is kept in the trap and
// control returns to the point where the trap was armed.
#pragma once

#include <csetjmp>
#include <cstdint>

// 0 until the update pass begins, 1 from then on; it selects the advice.
extern int32_t g_patchPhase;

// printf-style output; adds nothing.
void PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text and one newline; 10 on success, -1 when a write failed.
int PrintLine(const char* text);

[[noreturn]] void PatchError(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void FatalError(const char* severity, const char* location, const char* message);

// Ends the process with a status: standard output flushed, any temporary
// file of a whole-file replacement removed.
[[noreturn]] void ProcessExit(int status);

struct FailureTrap {
  jmp_buf resume;
  char message[256];  // the report's text: PatchError's message, or FatalError's line
  bool fatal;         // true when FatalError made the report
  FailureTrap* outer;
};

// Runs body(context) with a trap armed and standard output quiet. Returns
// true when the body returned; false when a report was caught, with its text
// in trap->message. The body must not own anything that needs a destructor.
bool RunTrapped(FailureTrap* trap, void (*body)(void* context), void* context);
