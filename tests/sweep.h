// The parallel loop of the tests that run the built updater over many
// points (a failing operation, a crash, a damaged byte): every point on its
// own, spread over every core.
#pragma once

#include <functional>

namespace testsupport {

// Runs body(n) for n = 1, 1 + step, ... up to `last` on every core, where
// step is ORVEX_SWEEP_STEP (1 when unset: every point). `body` is called
// from several threads at once.
void SweepPoints(long last, const std::function<void(long)>& body);

}  // namespace testsupport
