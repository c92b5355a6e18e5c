// The updater's entry point. Its only options are an exact first argument
// "--help" (on Windows also "/?", as its programs answer) or "--version",
// which print to standard output and end with status 0 before anything is
// drawn, read or opened; every other argument is ignored and the run uses
// only the program's own path.
#include <cstring>

#include "driver/messages.h"
#include "driver/run.h"
#include "payload/version.h"
#include "platform/console.h"

namespace {

const char kUsage[] =
    "usage: orvexupd [--help | --version]\n"
    "A patch is orvexupd with its payload appended. Run it in the folder of an\n"
    "installed Orvex 1.00.S to update that installation to 1.10.S; it asks\n"
    "before it opens, checks or changes anything. Exit status 0 updated,\n"
    "1 declined or failed.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

void Print(const char* text) { ConsoleWrite(text, strlen(text)); }

bool AsksForHelp(const char* argument) {
#ifdef _WIN32
  if (strcmp(argument, "/?") == 0) return true;
#endif
  return strcmp(argument, "--help") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && AsksForHelp(argv[1])) {
    Print(kUsage);
    ConsoleFlush();
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    Print("orvexupd ");
    Print(kUpdaterVersion + sizeof ORVEX_VERSION_MARKER - 1);
    Print("\n");
    ConsoleFlush();
    return 0;
  }
  ProcessExit(RunPatch(argc > 0 ? argv[0] : nullptr));
}
