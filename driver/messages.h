// Messages, failure reports and the end of the process: the driver's side of
// the reporting channel (platform/report.h).
//
// Every text of the program goes out through PrintMessage and PrintLine.
// Every failure ends the run at once through PatchError (the framed report
// with the advice of the current phase) or FatalError (the checksum engine's
// one-line report); the run's sink prints them, then ends the process with
// status 1.
#pragma once

#include <cstdint>

#include "platform/report.h"

// 0 until the update pass begins, 1 from then on; it selects the advice.
extern int32_t g_patchPhase;

// The run's reports: text and names to the console, the spinner, the framed
// failure with its advice, the checksum engine's line.
const ReportSink* RunReportSink();

// Whether a run that ends waits for a key first, so its window stays: when
// the program is the only process of its console (ConsoleProcessCount), as
// it is when it was double-clicked, the console closes with it. Started
// from a shell or a script it shares the console and ends as it is.
bool WaitsBeforeClosing(unsigned consoleProcesses);
// The end of every run with that many processes in the console: when
// WaitsBeforeClosing, a blank line, "Press any key to close this window."
// and one keystroke (or the end of input), then the line's end.
void CloseWindowPrompt(unsigned consoleProcesses);

// Ends the process with a status: the cleanups registered with the reporting
// channel run (a temporary file or a staged delta a failure left), the
// window's prompt (CloseWindowPrompt), standard
// output flushed.
[[noreturn]] void ProcessExit(int status);
