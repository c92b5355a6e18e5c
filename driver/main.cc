// The updater's entry point: only the program's own path is used; further
// arguments are ignored.
#include "driver/messages.h"
#include "driver/run.h"
#include "payload/version.h"

int main(int argc, char** argv) {
  // Nothing else refers to the version text, and the linker drops what
  // nothing refers to; this read keeps it in the image. It changes nothing.
  volatile char versionMark = kUpdaterVersion[0];
  (void)versionMark;
  ProcessExit(RunPatch(argc > 0 ? argv[0] : nullptr));
}
