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
  // One write of both bytes: a 200 MB archive's update makes some hundred
  // thousand steps.
  const char step[2] = {kSpinnerCharacters[g_spinnerCounter % 4], '\b'};
  ConsoleWrite(step, 2);
}
