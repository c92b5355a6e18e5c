// The archive commands of `patchtool`: list (as JSON), verify, extract,
// which keeps every file inside its folder and never writes over the
// archive.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

// Fields of the packed on-disk records are passed to the assertions by value
// (unary +): the assertions bind their arguments by reference.

namespace {

// ---- archive list / verify / extract ---------------------------------------------

std::string SampleArchive() {
  // The tests below rely on this order: entry 1 is the only collection, entry 3 is
  // WorldData[1][1], and Palette is entry 0. The empty resource covers a size of zero.
  return BuildArchive({Plain("Palette", RandomBytes(768, 1), 7), Bitmaps("WallBitmaps", {RandomBytes(4096, 2), RandomBytes(4096, 3)}),
                       Plain("Empty", ""), Plain("WorldData[1][1]", RandomBytes(5000, 4), 2)},
                      0x11223344, "stale tail");
}

TEST(PatchtoolArchive, ListJsonGivesHeaderAndEveryEntry) {
  TempDir dir;
  const std::string archive = SampleArchive();
  WriteFile(dir / "orvex.dat", archive);
  // The expected offsets, sizes and checksums are read from the same bytes through ParseArchive,
  // so the test holds whatever layout the builder chooses.
  ArchiveView view = ParseArchive(archive);
  ProcessResult r = Tool({"archive", "list", "--json", dir / "orvex.dat"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseJson(r.out);
  EXPECT_EQ(j["stamp"].number, 0x11223344);
  EXPECT_EQ(j["count"].number, 4);
  EXPECT_EQ(j["dirOffset"].number, +view.header.dirOffset);
  ASSERT_EQ(j["resources"].items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Json& e = j["resources"][i];
    const ResourceEntry& v = view.entries[i];
    EXPECT_EQ(e["name"].text, NameOf(v));
    EXPECT_EQ(e["offset"].number, +v.offset);
    EXPECT_EQ(e["size"].number, +v.size);
    EXPECT_EQ(e["aux"].number, +v.aux);
    EXPECT_EQ(e["checksum"].number, +v.checksum);
    EXPECT_EQ(e["collection"].boolean, i == 1);
  }
  // The collection was built from two bitmaps.
  EXPECT_EQ(j["resources"][1]["bitmaps"].number, 2);
}

TEST(PatchtoolArchive, VerifyRefusesTwoResourcesOfTheSameNameNamingBoth) {
  TempDir dir;
  // The twins differ in content and have B between them, so the clash has to be found by name
  // alone and between entries that are not neighbours.
  WriteFile(dir / "twins.dat", BuildArchive({Plain("Music", "a"), Plain("B", "b"), Plain("MUSIC", "c")}));
  ProcessResult r = Tool({"archive", "verify", dir / "twins.dat"});
  EXPECT_EQ(r.status, 1);
  // A refused archive gets no "ok" on standard output; the reason goes to standard error alone.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "patchtool: " + (dir / "twins.dat") +
                       ": resource MUSIC (entry 2) has the name of resource Music (entry 0) ignoring letter case (the "
                       "updater only ever finds the first)\n");
}

TEST(PatchtoolArchive, VerifyChecksEveryResourceAgainstItsEntry) {
  TempDir dir;
  const std::string archive = SampleArchive();
  ArchiveView view = ParseArchive(archive);
  WriteFile(dir / "sound.dat", archive);
  ProcessResult r = Tool({"archive", "verify", dir / "sound.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");  // no progress line when standard error is no terminal

  // One changed byte: `position` counts from the start of the archive, and `resource` is the one
  // verify has to blame for it.
  struct Damage {
    const char* what;
    uint64_t position;
    const char* resource;
  };
  // The first two cases change a resource's own bytes near its end, the third its directory entry:
  // byte 42 of entry 0, which is Palette's. Either side of the comparison can thus be the wrong
  // one, and the message names the resource both times.
  const Damage cases[] = {
      {"a resource's last byte", view.entries[3].offset + view.entries[3].size - 1, "WorldData[1][1]"},
      {"a collection's table", view.entries[1].offset + view.entries[1].size - 3, "WallBitmaps"},
      {"a directory checksum", view.header.dirOffset + 0 * kResourceEntrySize + 42, "Palette"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::string bytes = archive;
    // Flipping a bit changes the byte whatever its value was, where storing a fixed value might
    // leave it as it is. Each case starts from a fresh copy, so no damage carries over to the
    // next.
    bytes[d.position] ^= 0x10;
    WriteFile(dir / "damaged.dat", bytes);
    r = Tool({"archive", "verify", dir / "damaged.dat"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = Lines(r.err);
    // Exactly one line: the three undamaged resources must not be reported along with the damaged
    // one. The assertion also guards the use of lines[0].
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(std::string("resource ") + d.resource + ": checksum"), std::string::npos) << lines[0];
  }

  // Layout faults the patcher would refuse are reported too.
  std::string overlapping = AssembleArchive(std::string(25, '\0') + "0123456789",
                                            {Entry("A", 25, 6, 0, Checksum("012345")), Entry("B", 30, 5, 0, Checksum("56789"))});
  // A takes bytes 25 to 30 and B bytes 30 to 34, so both hold the "5" at byte 30. Their checksums
  // are given for just those bytes, which leaves the overlap as the thing to report.
  WriteFile(dir / "overlap.dat", overlapping);
  r = Tool({"archive", "verify", dir / "overlap.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("resources A and B share bytes"), std::string::npos) << r.err;
}

TEST(PatchtoolArchive, ExtractKeepsEveryFileInsideTheFolder) {
  TempDir dir;
  // The names try a parent folder, both kinds of slash and a leading dot. As expected below, a
  // slash or a leading dot becomes an underscore while a later dot stays, so "../escape" turns
  // into "_._escape".
  const std::vector<Resource> resources = {Plain("Palette", "palette bytes"), Plain("../escape", "up"),
                                           Plain("a/b\\c", "slashes"), Plain(".hidden", "dot"), Plain("Empty", "")};
  WriteFile(dir / "orvex.dat", BuildArchive(resources));
  ProcessResult r = Tool({"archive", "extract", dir / "orvex.dat", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> expected = {{"Palette", "palette bytes"}, {"_._escape", "up"},
                                                 {"a_b_c", "slashes"},         {"_hidden", "dot"},
                                                 {"Empty", ""}};
  // Beside them the listing that `archive pack` reads (archive_pack_test.cc;
  // there too the names that would land on the same file).
  std::map<std::string, std::string> written = ReadFolder(dir / "out");
  // Erasing the listing checks that it was written and also takes it out of the map, which then
  // has to match the resources alone.
  EXPECT_EQ(written.erase(".listing"), 1u);
  EXPECT_EQ(written, expected);
  // This is where "../escape" would land if its name were used as it stands, one level above the
  // output folder.
  EXPECT_FALSE(FileExists(dir / "escape"));
}

TEST(PatchtoolArchive, ExtractNeverWritesOverTheArchive) {
  TempDir dir;
  // The second resource bears the archive's own file name, so extracting into the same folder
  // would write it over the archive being read.
  const std::string archive = BuildArchive({Plain("Palette", "palette bytes"), Plain("orvex.dat", "a resource")});
  WriteFile(dir / "orvex.dat", archive);
  // Into the archive's own folder, by its path and through a linked folder.
  std::vector<std::string> folders = {dir.path()};
  // With an error code the call does not throw where links cannot be made; the test then runs with
  // the plain folder only.
  std::error_code ec;
  fs::create_directory_symlink(dir.path(), dir / "alias", ec);
  if (!ec) folders.push_back(dir / "alias");
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    ProcessResult r = Tool({"archive", "extract", dir / "orvex.dat", folder});
    EXPECT_EQ(r.status, 1);
    std::string target = (fs::path(folder) / "orvex.dat").string();
    // Through the alias the target's path is spelled differently from the archive's, so the clash
    // shows only by comparing the files themselves, and the message names both paths.
    std::string expected = folder == dir.path() ? target + ": is the archive"
                                                : target + ": is the same file as " + dir / "orvex.dat" + ", the archive";
    EXPECT_EQ(r.err, "patchtool: " + expected + "; an output never replaces an input\n");
    EXPECT_EQ(ReadFile(dir / "orvex.dat"), archive);
    // Palette comes before orvex.dat in the archive, so a clash noticed only on reaching the
    // second resource would have left this file behind.
    EXPECT_FALSE(FileExists(dir / "Palette"));  // refused before anything is written
  }
}

}  // namespace
