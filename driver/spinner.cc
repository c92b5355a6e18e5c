// The progress spinner.
#include "driver/spinner.h"

#include "platform/console.h"

uint16_t g_spinnerCounter = 0;

namespace {

// The four spinner characters, in the order the counter walks them.
const char kSpinnerCharacters[4] = {'-', '\\', '|', '/'};

}  // namespace

void SpinProgress() {
  if (ConsoleQuiet()) return;
  ++g_spinnerCounter;
  const char step = kSpinnerCharacters[g_spinnerCounter % 4];
  ConsoleWrite(&step, 1);
  ConsoleWrite("\b", 1);
}
