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

// Ends the process with a status: standard output flushed, any temporary
// file of a whole-file replacement removed.
[[noreturn]] void ProcessExit(int status);
