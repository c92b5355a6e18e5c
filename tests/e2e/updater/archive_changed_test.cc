// An archive that another program changes after the verification proved it
// and before the readiness check. Patched in place, it is written over
// itself, so such a change must be found before its first byte is written:
// the readiness check refuses it as a result that does not match, and the
// folder is byte for byte what the other program left. The test build
// pauses at the free-space check, which lies between the two, and reports
// a drive without room for a second copy of the archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_builder.h"
#include "tests/support/demo_run.h"
#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A resource of the old archive that the new one holds unchanged under its
// name: one the delta leaves alone.
const ResourceEntry* Untouched(const ArchiveView& was, const std::string& oldBytes, const ArchiveView& is,
                               const std::string& newBytes) {
  for (const ResourceEntry& e : was.entries) {
    if (e.size < 2) continue;
    for (const ResourceEntry& n : is.entries)
      if (NameOf(n) == NameOf(e) && ContentOf(newBytes, n) == ContentOf(oldBytes, e)) return &e;
  }
  return nullptr;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ArchiveChangedAfterVerification, PatchedInPlaceItIsRefusedBeforeAnyWrite) {
  Demo& demo = GetDemo();
  const std::string& oldArchive = demo.oldFiles.at("orvex.dat");
  const ArchiveView was = ParseArchive(oldArchive);
  const ResourceEntry* untouched = Untouched(was, oldArchive, ParseArchive(demo.newFiles.at("orvex.dat")),
                                             demo.newFiles.at("orvex.dat"));
  ASSERT_NE(untouched, nullptr) << "the demo's delta leaves no resource alone";
  const int64_t changedAt = (int64_t)untouched->offset + untouched->size / 2;
  TempDir dir;
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact patch" : "classic patch");
    const std::string base = dir / (compact ? "compact" : "classic");
    fs::create_directories(base);
    const std::string patch = FaultyPatch(base, "", compact);
    const std::string game = base + "/game";
    Install(demo.oldFiles, game);
    // What the folder holds once the other program has changed one byte of
    // the untouched resource (read from the test's own copy: on Windows the
    // paused run holds its lock file in the folder unshared).
    Files changed = demo.oldFiles;
    changed["orvex.dat"][(size_t)changedAt] ^= 0x01;
    // Room for the patch (the free-space check) and its decoded delta (no
    // longer than the old archive), not for a second copy of the archive
    // (its new length and a margin of 1 MiB).
    const uintmax_t room = std::max<uintmax_t>(fs::file_size(patch), oldArchive.size());
    ASSERT_LT(room, demo.newFiles.at("orvex.dat").size() + (1u << 20)) << "the test build's patch is too long";
    const std::vector<std::string> env = {"ORVEX_PAUSE_BEFORE=freespace:1", "ORVEX_PAUSE_MS=1000",
                                          "ORVEX_FREE_SPACE=" + std::to_string(room)};
    ProcessResult r = RunProgramPausing({patch}, env, "y", game,
                                        [&] { WriteFile(game + "/orvex.dat", changed.at("orvex.dat")); });
    const std::string out = StreamAsText(r.out);
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_TRUE(EndsWith(out, "\n\n>>> Error: File orvex.dat cannot be updated by this patch (result checksum). <<<\n" +
                                  kBefore))
        << out;
    EXPECT_EQ(out.find("Upgrading"), std::string::npos) << out;
    EXPECT_TRUE(ReadFolder(game) == changed) << "the refused run changed the folder\n" << out;
  }
}

}  // namespace
