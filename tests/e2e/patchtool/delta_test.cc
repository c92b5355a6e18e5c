// The delta of an archive target, as `patchtool build` makes it: what it
// carries and in which order, what an update cannot do, the warnings, and
// the progress line of the long work on a terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "payload/payload.h"
#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

// Fields of the packed on-disk records are passed to the assertions by value
// (unary +): the assertions bind their arguments by reference.

namespace {

// ---- the delta of an archive target ------------------------------------------------

const std::string kA = RandomBytes(3000, 21), kB = RandomBytes(2000, 22), kB2 = RandomBytes(2100, 23);
const std::string kW1 = RandomBytes(4096, 24), kW2 = RandomBytes(4096, 25), kW3 = RandomBytes(4096, 26);

TEST(PatchtoolDelta, CarriesChangedAddedAndAppendedResourcesInNewDirectoryOrder) {
  ArchiveBuild b;
  ProcessResult r = b.Run({Plain("A", kA), Bitmaps("WallBitmaps", {kW1, kW2}), Plain("B", kB)},
                          {Plain("A", kA), Bitmaps("WallBitmaps", {kW1, kW2, kW3}), Plain("b", kB2), Plain("C", "new")});
  ASSERT_EQ(r.status, 0) << r.err;
  ParsedPatch p = ParsePatch(ReadFile(b.in.out));
  ASSERT_EQ(p.entries.size(), 1u);
  const PatchEntry& e = p.entries[0];
  EXPECT_EQ(e.flags, PF_ARCHIVE);
  EXPECT_EQ(e.oldCRC, Checksum(ReadFile(b.in.oldDir + "/orvex.dat")));
  std::string delta = Block(p, e);
  ArchiveView v = ParseArchive(delta);
  EXPECT_EQ(std::string(v.header.signature, 13), std::string(kArchiveSignature, 13));
  EXPECT_EQ(+v.header.stamp, kArchiveStamp);
  ASSERT_EQ(+v.header.count, 3u);
  EXPECT_EQ(v.header.dirOffset + 3 * kResourceEntrySize, e.size);

  // The unchanged A is left out; the collection carries only the appended
  // bitmap, its positions counted from the delta block.
  EXPECT_EQ(NameOf(v.entries[0]), "WallBitmaps");
  EXPECT_EQ(+v.entries[0].offset, kResourceHeaderSize);
  EXPECT_EQ(+v.entries[0].size, 6 + 4096 + 40u);
  EXPECT_EQ(U16At(delta, 25), 1);
  EXPECT_EQ(U32At(delta, 27), 25 + 6 + 4096u);
  EXPECT_EQ(U32At(delta, 25 + 6 + 4096 + 32), 25 + 6u);
  EXPECT_EQ(delta.substr(25 + 6, 4096), kW3);
  EXPECT_EQ(delta.substr(25 + 6 + 4096, 3), "bm2");
  EXPECT_EQ(NameOf(v.entries[1]), "b");  // the new archive's spelling
  EXPECT_EQ(ContentOf(delta, v.entries[1]), kB2);
  EXPECT_EQ(+v.entries[1].offset, v.entries[0].offset + v.entries[0].size);
  EXPECT_EQ(NameOf(v.entries[2]), "C");
  EXPECT_EQ(ContentOf(delta, v.entries[2]), "new");
  EXPECT_EQ(v.entries[2].offset + v.entries[2].size, +v.header.dirOffset);
  for (const ResourceEntry& d : v.entries) {
    EXPECT_EQ(+d.aux, 0);
    EXPECT_EQ(+d.checksum, Checksum(ContentOf(delta, d))) << NameOf(d);
  }
}

TEST(PatchtoolDelta, RefusesWhatAnUpdateCannotDo) {
  struct Case {
    const char* what;
    std::vector<Resource> oldArchive, newArchive;
    std::string message;
  };
  std::vector<Resource> many;
  for (int i = 0; i < 751; ++i) many.push_back(Plain(std::string("R").append(std::to_string(i)), "x"));
  const std::vector<Case> cases = {
      {"bitmap replaced", {Bitmaps("WallBitmaps", {kW1, kW2})}, {Bitmaps("WallBitmaps", {kW1, kW3, kW2})},
       "bitmap collection WallBitmaps: changed other than by appending"},
      {"bitmap removed", {Bitmaps("ObjectBitmaps", {kW1, kW2})}, {Bitmaps("ObjectBitmaps", {kW1})},
       "bitmap collection ObjectBitmaps: changed other than by appending"},
      {"bitmap renamed", {Bitmaps("WallBitmaps", {kW1, kW2})}, {Bitmaps("WallBitmaps", {kW1, kW2, kW3}, "", "wall")},
       "bitmap collection WallBitmaps: changed other than by appending"},
      {"name twice", {Plain("A", kA)}, {Plain("A", kA), Plain("a", kB)}, "resource a appears twice"},
      {"751 resources", {Plain("R0", "x")}, many, "more than 750"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveBuild b;
    ExpectRefused(b.Run(c.oldArchive, c.newArchive), c.message, b.in.out);
  }
}

// A resource only the old archive has cannot be removed by an update: it
// stays, the proof names it, and --strict makes that a failure.
TEST(PatchtoolDelta, RemovedResourceStaysWithAWarning) {
  const std::string warning =
      "orvex.dat: resource Gone exists only in --old (an update cannot remove a resource; it stays)";
  {
    ArchiveBuild b;
    // A grows by more than Gone held: the archive does not shrink.
    ProcessResult r = b.Run({Plain("A", kA), Plain("Gone", kB)}, {Plain("A", kA + kB2)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{"patchtool: warning: " + warning}) << r.err;
    EXPECT_NE(r.out.find(", but for 1 difference the patch cannot carry (warned above)"), std::string::npos) << r.out;
    ParsedPatch p = ParsePatch(ReadFile(b.in.out));
    ASSERT_EQ(p.entries.size(), 1u);
    ArchiveView v = ParseArchive(Block(p, p.entries[0]));
    ASSERT_EQ(+v.header.count, 1u);  // only the changed A
    EXPECT_EQ(NameOf(v.entries[0]), "A");
  }
  {
    ArchiveBuild b;
    b.in.Old("orvex.dat", BuildArchive({Plain("A", kA), Plain("Gone", kB)}));
    b.in.New("orvex.dat", BuildArchive({Plain("A", kA + kB2)}, kArchiveStamp));
    ExpectRefused(b.in.Build("orvex.dat archive\n", {"--strict"}), "patchtool: " + warning + " (--strict)", b.in.out);
  }
}

TEST(PatchtoolDelta, ArchiveNocheckIsBuiltWithAWarning) {
  ArchiveBuild b;
  ProcessResult r = b.Run({Plain("A", kA)}, {Plain("A", RandomBytes(kA.size(), 27))}, "nocheck archive");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("warning"), std::string::npos);
  EXPECT_NE(lines[0].find("cannot be predicted"), std::string::npos);
  ParsedPatch p = ParsePatch(ReadFile(b.in.out));
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].flags, PF_ARCHIVE | PF_NOCHECK);
}

TEST(PatchtoolDelta, CollectionTheOldArchiveLacksGoesInWholeWithDeltaPositions) {
  ArchiveBuild b;
  ProcessResult r = b.Run({Plain("A", kA)}, {Plain("A", kA), Bitmaps("ObjectBitmaps", {kW1.substr(0, 1000), kW2.substr(0, 990)})});
  ASSERT_EQ(r.status, 0) << r.err;
  ParsedPatch p = ParsePatch(ReadFile(b.in.out));
  ASSERT_EQ(p.entries.size(), 1u);
  std::string delta = Block(p, p.entries[0]);
  ArchiveView v = ParseArchive(delta);
  ASSERT_EQ(+v.header.count, 1u);
  EXPECT_EQ(+v.entries[0].offset, 25u);
  EXPECT_EQ(+v.entries[0].size, 6 + 1990 + 80u);
  EXPECT_EQ(U16At(delta, 25), 2);
  EXPECT_EQ(U32At(delta, 27), 25 + 6 + 1990u);
  EXPECT_EQ(U32At(delta, 25 + 6 + 1990 + 32), 31u);
  EXPECT_EQ(U32At(delta, 25 + 6 + 1990 + 40 + 32), 31 + 1000u);
}

#ifndef _WIN32

TEST(PatchtoolProgress, LongWorkShowsAProgressLineOnATerminal) {
  TempDir dir;
  std::vector<Resource> resources;
  for (int i = 0; i < 40; ++i) resources.push_back(Plain(std::string("R").append(std::to_string(i)), RandomBytes(100000, i)));
  WriteFile(dir / "big.dat", BuildArchive(resources));
  std::string err = StandardErrorOnTerminal({"archive", "verify", dir / "big.dat"});
  std::string label = std::string("\r").append(dir / "big.dat").append(": verifying: ");
  EXPECT_NE(err.find(label + "  0%"), std::string::npos) << err;
  EXPECT_NE(err.find(label + "100%"), std::string::npos) << err;
  // The line is blanked at the end, so nothing of it stays on the screen.
  EXPECT_EQ(err.substr(err.rfind('\r', err.size() - 2)).find_first_not_of("\r "), std::string::npos) << err;
}
#endif

}  // namespace
