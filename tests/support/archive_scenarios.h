// Installed archives and the deltas that apply to them, one of each shape
// the patcher's tests build: growing, shrinking (a stale tail behind the
// directory), additions, merges of both bitmap collections, an added
// collection rebased, resources listed in another order than they lie, an
// empty resource replaced, the lookup rules and an empty delta. For the
// tests that compare two ways of applying a delta.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct ArchiveScenario {
  const char* what;
  std::string installed, delta;  // the delta: a delta archive as built into a patch's block
};

// The first five are the readiness check's own (index 2, "merges and long
// moves", moves many pieces of both files); the rest follow.
std::vector<ArchiveScenario> ArchiveScenarios();

}  // namespace testsupport
