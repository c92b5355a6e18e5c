// The updater's entry point: only the program's own path is used; further
// arguments are ignored.
#include "driver/messages.h"
#include "driver/run.h"

int main(int argc, char** argv) { ProcessExit(RunPatch(argc > 0 ? argv[0] : nullptr)); }
