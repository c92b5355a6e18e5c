/*
 * Threads claim points from one shared atomic counter, so each point goes to a single thread, in
 * no fixed order, and the call returns once all are joined.
 */
#include "tests/sweep.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

void SweepPoints(long last, const std::function<void(long)>& body) {
  long step = 1;
  if (const char* s = getenv("ORVEX_SWEEP_STEP")) step = std::max(1L, std::stol(s));
  std::atomic<long> next{1};
  auto worker = [&] {
    // fetch_add returns the old value: with step 3 and last 7, the points are 1, 4 and 7.
    for (long n; (n = next.fetch_add(step)) <= last;) body(n);
  };
  std::vector<std::thread> threads;
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
}

}  // namespace testsupport
