// Messages, the two failure reports and the end of the process.
#include "driver/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "update/replace.h"

int32_t g_patchPhase = 0;

namespace {

FailureTrap* g_trap = nullptr;

void WriteFormatted(const char* format, va_list args) {
  char text[1024];
  int n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  ConsoleWrite(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

[[noreturn]] void Escape(FailureTrap* trap) {
  g_trap = trap->outer;
  longjmp(trap->resume, 1);
}

}  // namespace

void PrintMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(format, args);
  va_end(args);
}

int PrintLine(const char* text) {
  bool ok = ConsoleWrite(text, strlen(text));
  ok = ConsoleWrite("\n", 1) && ok;
  return ok ? 10 : -1;
}

void PatchError(const char* format, ...) {
  va_list args;
  if (g_trap != nullptr) {
    va_start(args, format);
    vsnprintf(g_trap->message, sizeof g_trap->message, format, args);
    va_end(args);
    g_trap->fatal = false;
    Escape(g_trap);
  }
  PrintMessage("\n\n>>> ");
  va_start(args, format);
  WriteFormatted(format, args);
  va_end(args);
  PrintMessage(" <<<\n");
  if (g_patchPhase != 0) {
    PrintLine("The above error was encountered during the patch process.");
    PrintLine("Once you remedy the problem, you may have to re-install");
    PrintLine("The original version to procede with the patch.");
  } else {
    PrintLine("The above error was encountered before the patch process.");
    PrintLine("Your original version is still intact.");
  }
  ProcessExit(1);
}

void FatalError(const char* severity, const char* location, const char* message) {
  if (g_trap != nullptr) {
    snprintf(g_trap->message, sizeof g_trap->message, "%s: (%s) %s", severity, location, message);
    g_trap->fatal = true;
    Escape(g_trap);
  }
  PrintMessage("%s: (%s) %s\n", severity, location, message);
  ProcessExit(1);
}

void ProcessExit(int status) {
  DiscardPendingTemp();
  ConsoleFlush();
  exit(status);
}

bool RunTrapped(FailureTrap* trap, void (*body)(void* context), void* context) {
  trap->message[0] = '\0';
  trap->fatal = false;
  trap->outer = g_trap;
  bool wasQuiet = ConsoleQuiet();
  ConsoleSetQuiet(true);
  // volatile: read after longjmp
  volatile bool completed = false;
  if (setjmp(trap->resume) == 0) {
    g_trap = trap;
    body(context);
    g_trap = trap->outer;
    completed = true;
  }
  ConsoleSetQuiet(wasQuiet);
  return completed;
}
