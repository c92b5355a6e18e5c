// How the updater's modules report while they work: text (a name shown as
// text, never obeyed), a spinner step, and the two failure reports. The
// modules below the driver (checksum/, payload/, update/) report only through
// these functions; whoever runs them supplies the ReportSink: the driver for
// a run, patchtool for its own use, a test to capture.
//
// A failure ends the work at once. While a FailureTrap is armed the report
// is caught instead: nothing is printed, its text is kept in the trap, and
// control returns to the point where the trap was armed (the readiness
// check's dry run, the tool).
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ReportSink {
  // Bytes of the program's own text (`name` false) or of a name it shows
  // (`name` true: every control byte shown as a glyph). False when the
  // stream dropped bytes.
  bool (*Text)(const char* bytes, size_t n, bool name);
  // One step of the progress spinner.
  void (*Step)();
  // The framed failure report of PatchError and FatalError's one line; each
  // must end the process. The message's `%s` arguments are names.
  void (*PatchFailure)(const char* format, va_list args);
  void (*FatalFailure)(const char* severity, const char* location, const char* message);
};

// The sink in force; null restores the plain one (text to the console, no
// spinner, a failure printed as one line and exit status 1).
void SetReportSink(const ReportSink* sink);
const ReportSink* CurrentReportSink();

// printf-style output; adds nothing. Every `%s` argument is shown as a name.
// Conversions: %s %c %d %i %u %x with the l, ll and z modifiers, and %%.
void PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintMessageList(const char* format, va_list args);
// The text and one newline; 10 on success, -1 when a write failed.
int PrintLine(const char* text);
// One step of the progress spinner.
void ReportStep();

[[noreturn]] void PatchError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// PatchError's text for a target that another program holds (on Windows):
// the run's report adds a line of advice to close it and try again.
inline constexpr char kFileInUse[] = "Error: File %s is in use by another program!";
inline constexpr char kFileInUseAdvice[] = "Close the game and any program using its files, then try again.";
// PatchError's text for a journal of an interrupted update in place that
// this run cannot finish (another patch's, or one that does not read): the
// run's report gives this advice instead of saying the original is intact.
inline constexpr char kInterruptedUpdate[] = "Error: An interrupted update of %s must be finished first!";
inline constexpr char kInterruptedAdvice[] = "Run the patch that was interrupted again.";
[[noreturn]] void FatalError(const char* severity, const char* location, const char* message);

// A recording of reports: text, names and spinner steps, kept in memory in
// order (a run of steps as one event, so its size grows with the lines, not
// with the work) so that they can be given to the sink in force later, as
// if they happened then. Failures are not recorded: a trap catches them.
struct ReportEvent;
struct ReportRecording {
  ReportEvent* events;
  int32_t count;
  int32_t capacity;
  char* text;
  int64_t textUsed;
  int64_t textCapacity;
  bool outOfMemory;  // an allocation was refused: the recording is incomplete
  const ReportSink* previous;
};

// Installs a sink that records into `recording` (emptied first); the sink
// in force before comes back with StopRecording.
void StartRecording(ReportRecording* recording);
void StopRecording(ReportRecording* recording);
// Gives events [from, to) of the recording to the sink in force.
void ReplayRecording(const ReportRecording* recording, int32_t from, int32_t to);
void ReleaseRecording(ReportRecording* recording);

// Something a failure must not leave behind (a temporary file, a buffer of
// an application caught by a trap), registered by its holder while it holds
// it, with the function that lets it go. A failure runs the cleanups
// registered since the innermost trap was armed (every one when the process
// ends), newest first, while the frames that registered them still stand;
// so a record may live on its holder's stack, and the holder unregisters it
// before that frame returns.
struct FailureTrap;
struct FailureCleanup {
  void (*Run)(FailureCleanup* cleanup);
  FailureTrap* trap;  // the innermost trap armed when it was registered
  FailureCleanup* next;
};
void RegisterCleanup(FailureCleanup* cleanup, void (*run)(FailureCleanup* cleanup));
void UnregisterCleanup(FailureCleanup* cleanup);
// Runs every registered cleanup, newest first, and forgets it (the end of
// the process, after a failure's report).
void RunCleanups();

struct FailureTrap {
  jmp_buf resume;
  char message[256];  // the report's text: PatchError's message, or FatalError's line
  bool fatal;         // true when FatalError made the report
  FailureTrap* outer;
};

// Runs body(context) with a trap armed and the console quiet. Returns true
// when the body returned; false when a report was caught, with its text in
// trap->message, after the cleanups the body registered were run. The body must not own anything that needs a destructor.
bool RunTrapped(FailureTrap* trap, void (*body)(void* context), void* context);
