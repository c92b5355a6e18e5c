// The reporting channel of the updater's modules and the failure trap.
#include "platform/report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace {

// Sends text, names, spinner steps and failures to the sink in `g_sink` and decides where a
// failure ends up. With a trap armed, PatchError and FatalError store the message in it, run the
// cleanups registered under it and jump back into RunTrapped; with none, the sink's failure
// function takes the report and must not return. A recording swaps in a sink that stores events,
// which ReplayRecording later hands to the sink then in force. Sink, recording, trap and cleanup
// list are plain globals without locking, so all of this expects a single thread.
bool PlainText(const char* bytes, size_t n, bool) { return ConsoleWrite(bytes, n); }
void PlainStep() {}
void PlainPatchFailure(const char* format, va_list args) {
  PrintMessageList(format, args);
  PrintMessage("\n");
  // Cleanups come after the message, whose arguments may point into memory that a cleanup frees,
  // and before the flush, so output they produce still gets out.
  RunCleanups();
  ConsoleFlush();
  exit(1);
}
void PlainFatalFailure(const char* severity, const char* location, const char* message) {
  PrintMessage("%s: (%s) %s\n", severity, location, message);
  RunCleanups();
  ConsoleFlush();
  exit(1);
}

const ReportSink kPlainSink = {PlainText, PlainStep, PlainPatchFailure, PlainFatalFailure};
const ReportSink* g_sink = &kPlainSink;

// --- Recording. ---

ReportRecording* g_recording = nullptr;

void AbortOnFailure(const char*, va_list) { abort(); }  // only ever reached with no trap armed
void AbortOnFatal(const char*, const char*, const char*) { abort(); }

FailureTrap* g_trap = nullptr;
FailureCleanup* g_cleanups = nullptr;

// Runs and forgets, newest first, the cleanups registered under `trap`
// (every one for null). An inner trap's have run when it caught its failure.
void RunCleanupsOf(FailureTrap* trap) {
  for (FailureCleanup** link = &g_cleanups; *link != nullptr;) {
    FailureCleanup* cleanup = *link;
    if (trap != nullptr && cleanup->trap != trap) {
      // `link` now points into a skipped record, which is why the walk restarts at the head after
      // each Run: that record may be gone by then.
      link = &cleanup->next;
      continue;
    }
    *link = cleanup->next;
    // The record is already off the list, so a failure raised inside Run cannot run it a second
    // time.
    cleanup->Run(cleanup);
    link = &g_cleanups;  // a cleanup may have unregistered others
  }
}

[[noreturn]] void Escape(FailureTrap* trap) {
  // `g_trap` still names this trap while its cleanups run, so a failure inside one of them lands
  // here again, replaces the message and goes on with the cleanups that are left.
  RunCleanupsOf(trap);
  g_trap = trap->outer;
  longjmp(trap->resume, 1);
}

}  // namespace

enum ReportEventKind : uint8_t { EVENT_TEXT, EVENT_NAME, EVENT_STEPS };

// Defined outside the unnamed namespace because report.h declares this type for ReportRecording.
struct ReportEvent {
  uint8_t kind;
  int64_t offset;  // EVENT_TEXT, EVENT_NAME: where the bytes are in `text`
  int64_t length;  // their count; EVENT_STEPS: the number of steps
};

namespace {

// Grows a block to hold `needed` units by doubling from at least 64: capacity 64 and needed 300
// give 128, 256, then 512. When realloc refuses, block and capacity stay as they were and remain
// the caller's to free.
bool Reserve(void** block, int64_t* capacity, int64_t needed, size_t unit) {
  if (needed <= *capacity) return true;
  int64_t grown = *capacity < 64 ? 64 : *capacity * 2;
  while (grown < needed) grown *= 2;
  void* moved = realloc(*block, (size_t)grown * unit);
  if (moved == nullptr) return false;
  *block = moved;
  *capacity = grown;
  return true;
}

bool RecordEvent(uint8_t kind, const char* bytes, int64_t n) {
  ReportRecording* r = g_recording;
  // After one refused allocation everything later is dropped, so what is kept is an unbroken
  // beginning of the reports. The result is true even then; the loss shows in `outOfMemory`.
  if (r->outOfMemory) return true;
  ReportEvent* last = r->count > 0 ? &r->events[r->count - 1] : nullptr;
  if (kind == EVENT_STEPS && last != nullptr && last->kind == EVENT_STEPS) {
    // Three steps in a row become one event of length 3; text in between starts a new event.
    last->length += n;
    return true;
  }
  int64_t capacity = r->capacity;
  void* events = r->events;
  if (!Reserve(&events, &capacity, (int64_t)r->count + 1, sizeof(ReportEvent))) {
    r->outOfMemory = true;
    return true;
  }
  r->events = static_cast<ReportEvent*>(events);
  r->capacity = (int32_t)capacity;
  // The event keeps an offset and not a pointer, since growing the text block may move it.
  ReportEvent e = {kind, r->textUsed, n};
  if (kind != EVENT_STEPS) {
    void* text = r->text;
    if (!Reserve(&text, &r->textCapacity, r->textUsed + n, 1)) {
      r->outOfMemory = true;
      return true;
    }
    r->text = static_cast<char*>(text);
    memcpy(r->text + r->textUsed, bytes, (size_t)n);
    r->textUsed += n;
  }
  // Counted only once its bytes are stored, so a refused text allocation leaves no half-made event
  // behind.
  r->events[r->count++] = e;
  return true;
}

bool RecordText(const char* bytes, size_t n, bool name) {
  return RecordEvent(name ? EVENT_NAME : EVENT_TEXT, bytes, (int64_t)n);
}
void RecordStep() { RecordEvent(EVENT_STEPS, nullptr, 1); }

const ReportSink kRecordingSink = {RecordText, RecordStep, AbortOnFailure, AbortOnFatal};

}  // namespace

void StartRecording(ReportRecording* recording) {
  // This frees whatever the record holds, so a new one must be zeroed before its first use.
  ReleaseRecording(recording);
  recording->previous = g_sink;
  g_recording = recording;
  g_sink = &kRecordingSink;
}

void StopRecording(ReportRecording* recording) {
  // Stopping a recording that is not the current one does nothing. Stop before releasing:
  // ReleaseRecording clears `previous`, which is needed here.
  if (g_recording != recording) return;
  g_sink = recording->previous;
  g_recording = nullptr;
}

void ReplayRecording(const ReportRecording* recording, int32_t from, int32_t to) {
  for (int32_t i = from; i < to && i < recording->count; ++i) {
    const ReportEvent& e = recording->events[i];
    if (e.kind == EVENT_STEPS) {
      // A merged event is unfolded again, so length 3 calls Step three times.
      for (int64_t k = 0; k < e.length; ++k) g_sink->Step();
    } else {
      g_sink->Text(recording->text + e.offset, (size_t)e.length, e.kind == EVENT_NAME);
    }
  }
}

void ReleaseRecording(ReportRecording* recording) {
  free(recording->events);
  free(recording->text);
  *recording = {};
}

void SetReportSink(const ReportSink* sink) { g_sink = sink != nullptr ? sink : &kPlainSink; }

const ReportSink* CurrentReportSink() { return g_sink; }

void PrintMessageList(const char* format, va_list args) {
  // Literal text and numbers go out as the program's text, each `%s`
  // argument as a name; nothing is cut however long a name is.
  const char* literal = format;
  // "File %s: %d\n" reaches the sink as "File ", the name, ": ", the number and "\n", in separate
  // calls.
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      ++p;
      continue;
    }
    if (p > literal) g_sink->Text(literal, (size_t)(p - literal), false);
    const char* conversionStart = p++;
    while (*p != '\0' && strchr("-+ #0123456789.", *p) != nullptr) ++p;
    int longs = 0;
    bool size = false;
    for (; *p == 'l' || *p == 'z'; ++p) {
      if (*p == 'z') size = true; else ++longs;
    }
    char conversion = *p != '\0' ? *p++ : '\0';
    // Set before the switch, so the cases that `continue` also resume after the conversion.
    literal = p;
    char piece[64], form[24];
    size_t formLength = (size_t)(p - conversionStart) < sizeof form - 1 ? (size_t)(p - conversionStart) : sizeof form - 1;
    memcpy(form, conversionStart, formLength);
    form[formLength] = '\0';
    int n = 0;
    switch (conversion) {
      case 's': {
        // The text is passed whole and `form` is not used, so a width or precision on `%s` has no
        // effect.
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        g_sink->Text(text, strlen(text), true);
        continue;
      }
      case '%':
        g_sink->Text("%", 1, false);
        continue;
      case 'c':
        n = snprintf(piece, sizeof piece, form, va_arg(args, int));
        break;
      case 'd':
      case 'i':
        // The type read must match the modifier, or this and later arguments would be misread; `z`
        // wins over `l`.
        if (size) n = snprintf(piece, sizeof piece, form, va_arg(args, ptrdiff_t));
        else if (longs >= 2) n = snprintf(piece, sizeof piece, form, va_arg(args, long long));
        else if (longs == 1) n = snprintf(piece, sizeof piece, form, va_arg(args, long));
        else n = snprintf(piece, sizeof piece, form, va_arg(args, int));
        break;
      case 'u':
      case 'x':
      case 'X':
        if (size) n = snprintf(piece, sizeof piece, form, va_arg(args, size_t));
        else if (longs >= 2) n = snprintf(piece, sizeof piece, form, va_arg(args, unsigned long long));
        else if (longs == 1) n = snprintf(piece, sizeof piece, form, va_arg(args, unsigned long));
        else n = snprintf(piece, sizeof piece, form, va_arg(args, unsigned));
        break;
      default:
        continue;  // no other conversion is used
    }
    // snprintf returns the length it wanted, not what it stored: for a result of 100, the 63
    // characters that fit are sent.
    if (n > 0) g_sink->Text(piece, (size_t)n < sizeof piece ? (size_t)n : sizeof piece - 1, false);
  }
  if (*literal != '\0') g_sink->Text(literal, strlen(literal), false);
}

void PrintMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessageList(format, args);
  va_end(args);
}

int PrintLine(const char* text) {
  bool ok = g_sink->Text(text, strlen(text), false);
  // Text stands before `&& ok`, so the newline goes out even when the text failed.
  ok = g_sink->Text("\n", 1, false) && ok;
  return ok ? 10 : -1;
}

void ReportStep() { g_sink->Step(); }

void PatchError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_trap != nullptr) {
    // Formatted before Escape runs the cleanups, which may free what the arguments point to. Text
    // beyond 255 characters is cut.
    vsnprintf(g_trap->message, sizeof g_trap->message, format, args);
    va_end(args);
    g_trap->fatal = false;
    Escape(g_trap);
  }
  g_sink->PatchFailure(format, args);
  va_end(args);
  abort();  // a sink whose failure returned: nothing may go on after a failure
}

void FatalError(const char* severity, const char* location, const char* message) {
  if (g_trap != nullptr) {
    snprintf(g_trap->message, sizeof g_trap->message, "%s: (%s) %s", severity, location, message);
    g_trap->fatal = true;
    Escape(g_trap);
  }
  g_sink->FatalFailure(severity, location, message);
  abort();
}

void RegisterCleanup(FailureCleanup* cleanup, void (*run)(FailureCleanup* cleanup)) {
  cleanup->Run = run;
  // Ties the record to the innermost trap, or to none; Escape picks out its cleanups by this
  // field.
  cleanup->trap = g_trap;
  cleanup->next = g_cleanups;
  g_cleanups = cleanup;
}

void UnregisterCleanup(FailureCleanup* cleanup) {
  // A record that is not on the list, for example because its cleanup has run, is left alone.
  for (FailureCleanup** link = &g_cleanups; *link != nullptr; link = &(*link)->next) {
    if (*link == cleanup) {
      *link = cleanup->next;
      return;
    }
  }
}

void RunCleanups() { RunCleanupsOf(nullptr); }

bool RunTrapped(FailureTrap* trap, void (*body)(void* context), void* context) {
  trap->message[0] = '\0';
  trap->fatal = false;
  trap->outer = g_trap;
  bool wasQuiet = ConsoleQuiet();
  ConsoleSetQuiet(true);
  // volatile: read after longjmp
  volatile bool completed = false;
  if (setjmp(trap->resume) == 0) {
    // Armed only after setjmp has filled `resume`; Escape would otherwise jump through an unset
    // buffer.
    g_trap = trap;
    body(context);
    g_trap = trap->outer;
    // What the body still holds is held under the outer trap from here on.
    for (FailureCleanup* cleanup = g_cleanups; cleanup != nullptr; cleanup = cleanup->next) {
      // Without this, a later failure caught by the outer trap would skip these records, as their
      // `trap` would still name the finished one.
      if (cleanup->trap == trap) cleanup->trap = trap->outer;
    }
    completed = true;
  }
  // Reached on both paths: after the body returns, and after longjmp with `completed` still false.
  ConsoleSetQuiet(wasQuiet);
  return completed;
}
