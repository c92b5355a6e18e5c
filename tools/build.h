// Building a patch: the manifest of targets, and the payload laid out behind
// the updater's program as the updater reads it, sealed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tools/delta.h"
#include "tools/manifest.h"

namespace tool {

struct BuildRequest {
  std::string stub;
  std::string oldDir;
  std::string newDir;
  std::string manifest;
  std::string output;
  bool force = false;   // replace an output that is not a patch
  bool strict = false;  // a warning fails the build, before anything is written
  bool classic = false; // every block as it is (no coded blocks), as older builds wrote
  // The old archives' resource table for check --dir, in a compact patch
  // (a classic one always carries it, as older builds wrote it).
  bool resourceTable = false;
  bool proof = true;    // the written patch applied to a virtual copy of --old must give --new
  // Warn of a listed target that is the same in both folders (the demo
  // carries such a document on purpose).
  bool warnUnchanged = true;
};

struct BuildResult {
  std::vector<PatchEntry> entries;
  std::vector<Delta> deltas;  // per entry; empty for whole-file entries
  uint64_t stubLength = 0;
  uint64_t length = 0;
  uint64_t sharedSize = 0;   // the shared block's size (0: none), besides the entries
  size_t sharedJoined = 0;   // the entries whose blocks take bytes from it
  bool proven = false;  // the proof ran
  size_t differences = 0;  // what the proof named that the patch cannot carry
};

// Writes the patch (mode 0755), replacing `output` only when it is complete.
// Refused before any work (ToolError naming `output`): an output that is one
// of the inputs (tools/outputs.h), an existing one that is not a patch unless
// `force`, one whose folder is missing. Warnings (a wrong folder, the
// manifest's gaps, what the proof names) go to standard error, or fail the
// build when `strict`. With `proof` the written patch is applied to a
// virtual copy of the old folder (tools/proof.h) before it is put in place.
// Behind the last block a classic patch, or a compact one asked for it with
// `resourceTable`, carries the old archives' resource checksums
// (tools/resource_table.h).
BuildResult BuildPatch(const BuildRequest& request);

int RunBuild(const std::vector<std::string>& args);

}  // namespace tool
