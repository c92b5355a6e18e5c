// The parallel loop of the tests that run the built updater over many
// points (a failing operation, a crash, a damaged byte): every point on its
// own, spread over the cores.
#pragma once

#include <functional>
#include <vector>

namespace testsupport {

// Runs body(n) for n = 1, 1 + step, ... up to `last`, where step is
// ORVEX_SWEEP_STEP (1 when unset: every point). A long sweep runs in
// `shards` tests of its own that ctest runs side by side: shard `shard`
// (0 to shards - 1) runs its share of those points (ShardPoints), and takes
// its share of the cores. `body` is called from several threads at once.
void SweepPoints(long last, const std::function<void(long)>& body, int shard = 0, int shards = 1);

// ORVEX_SWEEP_STEP, 1 when unset: a sweep runs every step-th point (the
// sanitizers' and the Windows suite's runs take a sample).
long SweepStep();

// The points of shard `shard` of `shards` among 1, 1 + step, ... up to
// `last`: every shards-th of them, starting at the shard's own, so the
// shards together take each point exactly once.
std::vector<long> ShardPoints(long last, long step, int shard, int shards);

// Whether point `n` of a sweep in `shards` shards is one of the sample
// that takes, of each shard's points from `from` on, every `every`-th,
// starting with the first: for a nested sweep (a second fault in the run
// that follows) on a sample that every shard shares in.
bool InShardSample(long n, long from, int shards, long every);

}  // namespace testsupport
