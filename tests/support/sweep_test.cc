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

// The nested sweeps' sample: in every shard, its first point and then
// every `every`-th of its own, whatever the step.
TEST(SweepShards, SampleTakesEveryNthPointOfEachShard) {
  struct Case {
    long last;
    int shards;
    long every;
  } cases[] = {{193, 4, 8}, {136, 6, 16}, {30, 1, 1}, {30, 1, 4}, {7, 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " points, " + std::to_string(c.shards) + " shards, every " +
                 std::to_string(c.every));
    for (int shard = 0; shard < c.shards; ++shard) {
      std::vector<long> points = ShardPoints(c.last, 1, shard, c.shards), sample, expected;
      for (long n : points)
        if (InShardSample(n, c.shards, c.every)) sample.push_back(n);
      for (size_t i = 0; i < points.size(); i += (size_t)c.every) expected.push_back(points[i]);
      EXPECT_EQ(sample, expected) << "shard " << shard;
    }
  }
}

}  // namespace
