// The sweeps' shards: together they take every point of the sample exactly
// once, whatever the number of shards and the sample's step.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/sweep.h"

using namespace testsupport;

namespace {

TEST(SweepShards, TogetherTakeEveryPointOfTheSampleOnce) {
  struct Case {
    long last, step;
    int shards;
  } cases[] = {{1804, 1, 6}, {1804, 25, 6}, {4096, 1, 6}, {91, 1, 1}, {10, 3, 4}, {3, 1, 4}, {0, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " points, step " + std::to_string(c.step) + ", " +
                 std::to_string(c.shards) + " shards");
    std::map<long, int> taken;
    size_t most = 0, fewest = SIZE_MAX;
    for (int shard = 0; shard < c.shards; ++shard) {
      std::vector<long> points = ShardPoints(c.last, c.step, shard, c.shards);
      for (long n : points) ++taken[n];
      most = std::max(most, points.size());
      fewest = std::min(fewest, points.size());
    }
    std::map<long, int> sample;
    for (long n = 1; n <= c.last; n += c.step) sample[n] = 1;
    EXPECT_EQ(taken, sample);
    EXPECT_LE(most - fewest, 1u) << "the shards' shares differ by at most one point";
  }
}

// The nested sweeps' sample: in every shard, of its points from `from` on,
// the first and then every `every`-th, at the step the sweep runs with.
TEST(SweepShards, SampleTakesEveryNthPointOfEachShardFromTheFirstAsked) {
  struct Case {
    long last, from;
    int shards;
    long every;
  } cases[] = {{193, 59, 8, 8}, {136, 34, 6, 12}, {30, 1, 1, 1}, {30, 1, 1, 4}, {7, 1, 4, 2}, {10, 20, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " points from " + std::to_string(c.from) + ", " + std::to_string(c.shards) +
                 " shards, every " + std::to_string(c.every));
    for (int shard = 0; shard < c.shards; ++shard) {
      // The sweep's own step: the sample follows it.
      std::vector<long> points = ShardPoints(c.last, SweepStep(), shard, c.shards), sample, expected;
      size_t seen = 0;
      for (long n : points) {
        if (InShardSample(n, c.from, c.shards, c.every)) sample.push_back(n);
        if (n >= c.from && seen++ % (size_t)c.every == 0) expected.push_back(n);
      }
      EXPECT_EQ(sample, expected) << "shard " << shard;
    }
  }
}

}  // namespace
