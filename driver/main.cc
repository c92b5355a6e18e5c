// The updater's entry point. Its only options are an exact first argument
// "--help" (on Windows also "/?", as its programs answer) or "--version",
// which print to standard output and end with status 0 before anything is
// drawn or a game file opened (they read only the program's own file, for
// the name and payload a patch shows); every other argument is ignored and
// the run uses only the program's own path.
#include <cstdio>
#include <cstring>

#include "driver/identity.h"
#include "driver/messages.h"
#include "driver/run.h"
#include "payload/version.h"
#include "platform/console.h"

namespace {

// Behind the usage line, for the updater built alone and for a patch.
const char kAlone[] =
    "A patch is orvexupd with its payload appended. Run it in the folder of an\n"
    "installed Orvex 1.00.S to update that installation to 1.10.S; it asks\n"
    "before it opens, checks or changes anything. Exit status 0 updated,\n"
    "1 declined or failed.\n";
const char kPatch[] =
    " updates Orvex 1.00.S to 1.10.S in the current folder: run it in\n"
    "the folder of the installed game. It asks before it opens, checks or\n"
    "changes anything. Exit status 0 updated, 1 declined or failed.\n";
const char kOptions[] =
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

void Print(const char* text) { ConsoleWrite(text, strlen(text)); }
void PrintName(const char* name) { ConsoleWriteName(name, strlen(name)); }

// The usage with the program's own name; a patch says what it updates.
void PrintHelp(const char* argv0) {
  char name[256];
  ProgramName(argv0, name, sizeof name);
  Print("usage: ");
  PrintName(name);
  Print(" [--help | --version]\n");
  if (ReadPayloadIdentity(argv0).present) {
    PrintName(name);
    Print(kPatch);
  } else {
    Print(kAlone);
  }
  Print(kOptions);
}

// The updater's version, and a patch's payload: its seal and targets.
void PrintVersion(const char* argv0) {
  Print("orvexupd ");
  Print(kUpdaterVersion + sizeof ORVEX_VERSION_MARKER - 1);
  Print("\n");
  PayloadIdentity identity = ReadPayloadIdentity(argv0);
  if (!identity.present) return;
  char line[96];
  if (identity.sealed)
    snprintf(line, sizeof line, "payload: seal 0x%08X, %u %s\n", identity.seal, identity.targets,
             identity.targets == 1 ? "target" : "targets");
  else
    snprintf(line, sizeof line, "payload: not sealed, %u %s\n", identity.targets,
             identity.targets == 1 ? "target" : "targets");
  Print(line);
}

bool AsksForHelp(const char* argument) {
#ifdef _WIN32
  if (strcmp(argument, "/?") == 0) return true;
#endif
  return strcmp(argument, "--help") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  if (argc > 1 && AsksForHelp(argv[1])) {
    PrintHelp(argv0);
    ConsoleFlush();
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    PrintVersion(argv0);
    ConsoleFlush();
    return 0;
  }
  ProcessExit(RunPatch(argv0));
}
