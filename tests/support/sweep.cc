/*
 * Splits a sweep's points among shards by index, then lets a pool of threads claim one shard's
 * points from a shared counter.
 */
#include "tests/support/sweep.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace testsupport {

std::vector<long> ShardPoints(long last, long step, int shard, int shards) {
  std::vector<long> points;
  for (long k = shard; k * step + 1 <= last; k += shards) points.push_back(k * step + 1);
  return points;
}

long SweepStep() {
  const char* s = getenv("ORVEX_SWEEP_STEP");
  // Zero or a negative value becomes 1, because InShardSample divides by the step.
  return s != nullptr ? std::max(1L, std::stol(s)) : 1;
}

bool InShardSample(long n, long from, int shards, long every) {
  const long step = SweepStep();
  if (n < from) return false;
  // The index of n among the sweep's points, and of the first at `from`.
  const long k = (n - 1) / step, first = (std::max(from, 1L) - 1 + step - 1) / step;
  // Any `shards` consecutive indices hold one point per shard: at step 1, from 59, with 8 shards
  // and every 8, points 59 to 66 are taken, then 123 to 130.
  return ((k - first) / shards) % every == 0;
}

void SweepPoints(long last, const std::function<void(long)>& body, int shard, int shards) {
  const std::vector<long> points = ShardPoints(last, SweepStep(), shard, shards);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < points.size();) body(points[i]);
  };
  std::vector<std::thread> threads;
  // Integer division gives 0 when shards outnumber cores, hence the floor of two.
  unsigned workers = std::max(2u, std::thread::hardware_concurrency() / (unsigned)shards);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
}

}  // namespace testsupport
