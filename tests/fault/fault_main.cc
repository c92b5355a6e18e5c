// The test build of the updater: the shipped program with the fault layer
// installed before the run begins.
#include "driver/messages.h"
#include "driver/run.h"
#include "tests/fault/fault_layer.h"

int main(int argc, char** argv) {
  InstallFaultLayer();
  ProcessExit(RunPatch(argc > 0 ? argv[0] : nullptr));
}
