// An archive taken apart and put back together, run as the maker runs the
// tool: `archive extract` and its listing, `archive pack` with and without
// one, the same bytes back for every sound archive without unused bytes
// (the demo's and generated ones), bitmap collections rebased when a
// resource in front of them changes size, the limits of the format, the
// files pack and extract refuse to overwrite, and the modder's round trip
// through a built patch and the updater. Archives are read back with the
// archive records, never through the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "tests/support/archive_builder.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A file of a folder as the tool names it: the host's separator between.
std::string In(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// A failed command: status 1 and one line on standard error holding `message`.
void ExpectFailure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
}

// The resource files of an extraction folder, the listing left out.
std::map<std::string, std::string> Resources(const std::string& dir) {
  std::map<std::string, std::string> files = ReadFolder(dir);
  files.erase(".listing");
  return files;
}

// Extracts `archive` and packs the folder again; the packed bytes.
std::string ExtractAndPack(const TempDir& dir, const std::string& archive) {
  WriteFile(dir / "in.dat", archive);
  ProcessResult r = Tool({"archive", "extract", dir / "in.dat", dir / "res"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return FileExists(dir / "out.dat") ? ReadFile(dir / "out.dat") : "";
}

// ---- the same bytes back -------------------------------------------------------

// ASCII case folding, as the archive's names compare.
bool NamesEqualIgnoringCase(const std::string& a, const std::string& b) {
  std::string x(a.c_str()), y(b.c_str());  // up to the NUL that ends a name
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (tolower((unsigned char)x[i]) != tolower((unsigned char)y[i])) return false;
  return true;
}

TEST(ArchivePack, ExtractThenPackGivesTheDemoArchiveBack) {
  TempDir dir;
  ProcessResult r = Tool({"demo", dir / "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string old = ReadFile(dir / "demo/old/orvex.dat");
  std::string packed = ExtractAndPack(dir, old);
  EXPECT_EQ(packed.size(), old.size());
  EXPECT_TRUE(packed == old) << "the packed archive differs from the demo's";
}

// A sound archive without unused bytes, drawn from `seed`: names with every
// kind of byte a file name cannot carry as it is (separators, a leading
// dot, control and high bytes, quotes, bytes behind the NUL, a full 32-byte
// field, none at all), names that fold to the same file, bitmap collections
// with and without bytes behind their tables, empty resources (some lying
// inside another resource), a file order unlike the directory's, any aux,
// stamp and signature.
std::string GeneratedArchive(uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&rng](uint32_t n) { return n == 0 ? 0u : (uint32_t)(rng() % n); };
  const std::vector<std::string> names = {"Palette",
                                          "Sky Day",
                                          "Tab\tName",
                                          "Esc\x1B[2J",
                                          "\xE9t\xE9",
                                          "quote\"back\\slash",
                                          "a/b",
                                          "a_b",
                                          "c\\d",
                                          ".hidden",
                                          "..",
                                          "",
                                          "WallBitmaps",
                                          "objectbitmaps",
                                          "Dup",
                                          "DUP",
                                          "Dup",
                                          std::string("Junk\0behind", 11),
                                          std::string(32, 'L'),
                                          "x~2",
                                          "x",
                                          "X",
                                          "#comment",
                                          "resource 1 2 3"};
  struct Item {
    std::string name;
    bool collection;
    std::vector<std::string> bitmaps;
    std::string trailing, bytes;
    uint32_t offset = 0;
  };
  std::vector<Item> items(below(24));
  for (size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    item.name = below(3) == 0 ? std::string("R") + std::to_string(i) : names[below((uint32_t)names.size())];
    // Names equal ignoring letter case make an archive that verify and pack
    // refuse (the updater would only find the first): another name then.
    bool twin = false;
    for (size_t k = 0; k < i; ++k) twin = twin || NamesEqualIgnoringCase(items[k].name, item.name);
    if (twin) item.name = std::string("R").append(std::to_string(i));
    item.collection = IsBitmapCollection(Entry(item.name, 0, 0).name);
    if (item.collection) {
      for (uint32_t k = below(4); k > 0; --k) item.bitmaps.push_back(RandomBytes(1 + below(500), rng()));
      if (below(3) == 0) item.trailing = RandomBytes(below(20), rng());
    } else if (below(4) != 0) {
      item.bytes = RandomBytes(1 + below(3000), rng());
    }
  }
  std::vector<size_t> fileOrder(items.size());
  for (size_t i = 0; i < fileOrder.size(); ++i) fileOrder[i] = i;
  std::shuffle(fileOrder.begin(), fileOrder.end(), rng);
  std::string data(kResourceHeaderSize, '\0');
  const Item* last = nullptr;  // the last resource laid out with bytes
  for (size_t index : fileOrder) {
    Item& item = items[index];
    if (item.collection) item.bytes = CollectionBytes((int64_t)data.size(), item.bitmaps, item.trailing);
    if (item.bytes.empty() && last != nullptr && last->bytes.size() >= 2 && below(2) == 0) {
      item.offset = last->offset + 1 + below((uint32_t)last->bytes.size() - 1);
      continue;
    }
    item.offset = (uint32_t)data.size();
    data += item.bytes;
    if (!item.bytes.empty()) last = &item;
  }
  std::vector<ResourceEntry> entries;
  for (const Item& item : items)
    entries.push_back(
        Entry(item.name, item.offset, (uint32_t)item.bytes.size(), (uint16_t)rng(), Checksum(item.bytes)));
  std::string archive = AssembleArchive(data, entries, rng());
  if (below(2) == 0) archive.replace(0, 13, RandomBytes(13, rng()));
  return archive;
}

TEST(ArchivePack, ExtractThenPackGivesGeneratedArchivesBack) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    std::string archive = GeneratedArchive(seed);
    WriteFile(dir / "archive.dat", archive);
    // Only archives that verify accepts are promised back.
    ProcessResult verified = Tool({"archive", "verify", dir / "archive.dat"});
    ASSERT_EQ(verified.out, "ok\n") << verified.err;
    std::string packed = ExtractAndPack(dir, archive);
    EXPECT_EQ(packed.size(), archive.size());
    EXPECT_TRUE(packed == archive) << "the packed archive differs";
  }
}

// One rule on every host: the file names are those Linux and Windows can
// both write and a terminal shows as they are.
TEST(ArchivePack, FileNamesAreTheSameOnEveryHostAndNamesComeBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sky Day", "Sky Day"},
      {"Esc\x1B[2J", "Esc_[2J"},
      {"Tab\tName\x7F", "Tab_Name_"},
      {"a:b*c?d", "a_b_c_d"},
      {"<\"|>", "____"},
      {"dot.", "dot_"},
      {"blank ", "blank_"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"COM1.bin", "_COM1.bin"},
      {"COM10", "COM10"},
      {"", "_"},
      {".hidden", "_hidden"},
      {"back\\slash/", "back_slash_"},
#ifndef _WIN32  // the tests' own folder reading sees such names in another encoding there
      {"\xE9t\xE9", "\xE9t\xE9"},
#endif
  };
  std::vector<Resource> resources;
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    resources.push_back(Plain(cases[i].first, "content " + std::to_string(i)));
    expected[cases[i].second] = "content " + std::to_string(i);
  }
  TempDir dir;
  const std::string archive = BuildArchive(resources);
  WriteFile(dir / "odd.dat", archive);
  ProcessResult r = Tool({"archive", "extract", dir / "odd.dat", dir / "res"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Resources(dir / "res"), expected);
  ASSERT_EQ(Tool({"archive", "pack", dir / "res", "-o", dir / "packed.dat"}).status, 0);
  EXPECT_TRUE(ReadFile(dir / "packed.dat") == archive);
}

TEST(ArchivePack, NamesThatWouldGiveTheSameFileGetASuffixAndComeBack) {
  TempDir dir;
  std::string archive = BuildArchive({Plain("a/b", "1"), Plain("a_b", "2"), Plain("a:b", "3"), Plain("a_b~2", "4")});
  WriteFile(dir / "clash.dat", archive);
  ProcessResult r = Tool({"archive", "extract", dir / "clash.dat", dir / "res"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> expected = {{"a_b", "1"}, {"a_b~3", "2"}, {"a_b~4", "3"}, {"a_b~2", "4"}};
  EXPECT_EQ(Resources(dir / "res"), expected);
  r = Tool({"archive", "pack", dir / "res", "-o", dir / "packed.dat"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir / "packed.dat") == archive);

  // Names that differ only in letter case give different files too (as a
  // case-insensitive folder needs), but pack refuses such twins.
  std::string twins = BuildArchive({Plain("a/b", "1"), Plain("a_b", "2"), Plain("A_B", "3"), Plain("a_b~2", "4")});
  WriteFile(dir / "twins.dat", twins);
  r = Tool({"archive", "extract", dir / "twins.dat", dir / "twins"});
  ASSERT_EQ(r.status, 0) << r.err;
  expected = {{"a_b", "1"}, {"a_b~3", "2"}, {"A_B~4", "3"}, {"a_b~2", "4"}};
  EXPECT_EQ(Resources(dir / "twins"), expected);
  ExpectFailure(Tool({"archive", "pack", dir / "twins", "-o", dir / "twins.out"}),
                "resource A_B has the name of resource a_b on line");
}

// ---- changed resources and bitmap collections -----------------------------------------

const std::string kW1 = RandomBytes(4096, 31), kW2 = RandomBytes(4096, 32), kO1 = RandomBytes(1000, 33);

// Resources in front of both collections change size (or none does); the
// packed archive verifies, holds the new bytes, and each collection's table
// finds its bitmaps where they now lie.
TEST(ArchivePack, ChangedResourcesInFrontOfCollectionsLeaveThemSound) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> changed;  // file -> new content
  };
  const std::vector<Case> cases = {
      {"unchanged", {}},
      {"grown", {{"Palette", RandomBytes(9000, 41)}}},
      {"shrunk", {{"Palette", "p"}}},
      {"emptied", {{"Palette", ""}}},
      {"empty one filled", {{"Empty", RandomBytes(300, 42)}}},
      {"between the collections", {{"Middle", RandomBytes(50, 43)}}},
      {"both", {{"Palette", RandomBytes(7, 44)}, {"Middle", RandomBytes(12345, 45)}}},
  };
  const std::string archive = BuildArchive(
      {Plain("Palette", RandomBytes(768, 40), 7), Plain("Empty", ""), Bitmaps("WallBitmaps", {kW1, kW2}, "tail"),
       Plain("Middle", "middle"), Bitmaps("ObjectBitmaps", {kO1})},
      0x11223344);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "in.dat", archive);
    ASSERT_EQ(Tool({"archive", "extract", dir / "in.dat", dir / "res"}).status, 0);
    for (const auto& [file, content] : c.changed) WriteFile(dir / "res" + "/" + file, content);
    ProcessResult r = Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tool({"archive", "verify", dir / "out.dat"}).out, "ok\n");

    std::string packed = ReadFile(dir / "out.dat");
    ArchiveView v = ParseArchive(packed);
    ASSERT_EQ(+v.header.count, 5u);
    EXPECT_EQ(std::string(v.header.signature, 13), std::string(kArchiveSignature, 13));
    EXPECT_EQ(+v.header.stamp, 0x11223344u);
    EXPECT_EQ(+v.entries[0].aux, 7u);
    for (const ResourceEntry& e : v.entries) {
      if (IsBitmapCollection(e.name)) continue;  // rebased: compared through their bitmaps below
      EXPECT_TRUE(ContentOf(packed, e) == ReadFile(dir / "res" + "/" + NameOf(e))) << NameOf(e);
    }
    EXPECT_EQ(BitmapsOf(packed, v.entries[2], {4096, 4096}), (std::vector<std::string>{kW1, kW2}));
    EXPECT_EQ(packed.substr(v.entries[2].offset + v.entries[2].size - 4, 4), "tail");
    EXPECT_EQ(BitmapsOf(packed, v.entries[4], {1000}), std::vector<std::string>{kO1});
    // Rebased exactly where the collection moved, and only there.
    bool moved = v.entries[2].offset != ParseArchive(archive).entries[2].offset;
    EXPECT_EQ(r.out.find("bitmap collection WallBitmaps") != std::string::npos, moved) << r.out;
  }
}

// A collection whose table does not fit where the listing says it lay is
// refused, naming its file; nothing is written.
TEST(ArchivePack, RefusesACollectionOfTheWrongShape) {
  TempDir dir;
  WriteFile(dir / "in.dat", BuildArchive({Plain("A", "aaaa"), Bitmaps("WallBitmaps", {kW1})}));
  ASSERT_EQ(Tool({"archive", "extract", dir / "in.dat", dir / "res"}).status, 0);
  std::string walls = ReadFile(dir / "res/WallBitmaps");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"too short", walls.substr(0, 5)},
      {"table cut off", walls.substr(0, walls.size() - 1)},
      {"table before the data", walls.substr(0, 2) + std::string("\x01\0\0\0", 4) + walls.substr(6)},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    WriteFile(dir / "res/WallBitmaps", content);
    ExpectFailure(Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"}),
                  In(dir / "res", "WallBitmaps: bitmap collection"));
    EXPECT_FALSE(FileExists(dir / "out.dat"));
    EXPECT_FALSE(FileExists(dir / "out.dat.partial~"));
  }
}

// ---- without a listing ------------------------------------------------------------------

TEST(ArchivePack, WithoutAListingTakesEveryFileInNameOrder) {
  TempDir dir;
  fs::create_directory(dir / "res");
  WriteFile(dir / "res/b", "bee");
  WriteFile(dir / "res/A", "ay");
  WriteFile(dir / "res/c", "");
  WriteFile(dir / "res/.hidden", "left out");
  // A collection's positions count from its own first byte.
  WriteFile(dir / "res/WallBitmaps", CollectionBytes(0, {kW1, kW2}));
  ProcessResult r = Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("no listing"), std::string::npos) << r.out;
  EXPECT_EQ(Tool({"archive", "verify", dir / "out.dat"}).out, "ok\n");

  std::string packed = ReadFile(dir / "out.dat");
  ArchiveView v = ParseArchive(packed);
  EXPECT_EQ(std::string(v.header.signature, 13), std::string(kArchiveSignature, 13));
  EXPECT_EQ(+v.header.stamp, kArchiveStamp);
  std::vector<std::string> names;
  for (const ResourceEntry& e : v.entries) names.push_back(NameOf(e));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "WallBitmaps", "b", "c"}));
  uint32_t at = kResourceHeaderSize;
  for (const ResourceEntry& e : v.entries) {
    EXPECT_EQ(+e.offset, at) << NameOf(e);  // in directory order, back to back
    EXPECT_EQ(+e.aux, 0u);
    at += e.size;
  }
  EXPECT_EQ(+v.header.dirOffset, at);
  EXPECT_EQ(packed.size(), at + 4 * kResourceEntrySize);
  EXPECT_EQ(ContentOf(packed, v.entries[2]), "bee");
  EXPECT_EQ(BitmapsOf(packed, v.entries[1], {4096, 4096}), (std::vector<std::string>{kW1, kW2}));
}

// ---- what pack refuses ----------------------------------------------------------------

struct ListingCase {
  const char* what;
  std::string listing;
  std::string message;  // after "DIR/res/"
};

TEST(ArchivePack, RefusesListingMistakesNamingTheLine) {
  const std::string head = "archive-listing 1\n";
  const std::string ok = "resource 0 25 1 0 \"A\" \"A\"\n";
  std::string many = head;
  for (int i = 0; i < 751; ++i) many += ok;
  const std::vector<ListingCase> cases = {
      {"not a listing", "hello\n", ".listing:1: not an archive listing"},
      {"empty", "# nothing\n", ".listing: empty; not an archive listing"},
      {"another version", "archive-listing 2\n", ".listing:1: a listing of version '2'"},
      {"unknown line with a control byte", head + "\x1B[2J 1\n", ".listing:2: unknown line \"\\x1B[2J\""},
      {"unknown line", head + "# fine\n\nresourse 0 25 1 0 A A\n", ".listing:4: unknown line 'resourse'"},
      {"fields missing", head + "resource 0 25 1 \"A\" \"A\"\n",
       ".listing:2: expected: resource ORDER OFFSET SIZE AUX NAME FILE"},
      {"bad number", head + "resource 0 2x5 1 0 A A\n", ".listing:2: OFFSET: expected a number below 2^31"},
      {"offset of 2^31", head + "resource 0 0x80000000 1 0 A A\n", ".listing:2: OFFSET: expected a number below 2^31"},
      {"aux of 17 bits", head + "resource 0 25 1 65536 A A\n", ".listing:2: AUX: expected a number of 16 bits"},
      {"name of 33 bytes", head + "resource 0 25 1 0 \"" + std::string(33, 'n') + "\" A\n",
       ".listing:2: a name of 33 bytes, longer than the 32"},
      {"file in a folder", head + "resource 0 25 1 0 A \"../A\"\n", ".listing:2: a file name with a folder separator"},
      {"file ..", head + "resource 0 25 1 0 A ..\n", ".listing:2: the file name '..'"},
      {"open quote", head + "resource 0 25 1 0 \"A A\n", ".listing:2: a quoted name is not closed"},
      {"unknown escape", head + "resource 0 25 1 0 \"A\\n\" A\n", ".listing:2: an unknown escape"},
      {"short signature", head + "signature \"Tarqs:Orvex\"\n",
       ".listing:2: a signature of 11 bytes; the header holds 13"},
      {"second stamp", head + "stamp 1\nstamp 2\n", ".listing:3: a second stamp"},
      {"751 resources", many, ".listing:752: more than 750 resources"},
      {"missing file", head + "resource 0 25 1 0 A Gone\n", "Gone: missing ("},
      {"a code page's byte", head + "# caf\xE9\n", ".listing:2: not UTF-8 text (save the listing as UTF-8)"},
      // A mark is no part of the text: the first line is read without it.
      {"a byte order mark first", "\xEF\xBB\xBF" + head + "resource 0 25 1 0 A Gone\n", "Gone: missing ("},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "res");
    WriteFile(dir / "res/A", "a");
    WriteFile(dir / "res/.listing", c.listing);
    ExpectFailure(Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"}), In(dir / "res", c.message));
    EXPECT_FALSE(FileExists(dir / "out.dat"));
  }
}

TEST(ArchivePack, RefusesTwoResourcesOfTheSameNameNamingBoth) {
  const std::string head = "archive-listing 1\n";
  const std::vector<ListingCase> cases = {
      {"letter case", head + "resource 0 25 1 0 \"Music\" A\nresource 1 26 1 0 \"MUSIC\" B\n",
       ".listing:3: resource MUSIC has the name of resource Music on line 2 ignoring letter case"},
      {"the same spelling", head + "resource 0 25 1 0 X A\nresource 1 26 1 0 Y B\nresource 2 27 1 0 X B\n",
       ".listing:4: resource X has the name of resource X on line 2 ignoring letter case"},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "res");
    WriteFile(dir / "res/A", "a");
    WriteFile(dir / "res/B", "b");
    WriteFile(dir / "res/.listing", c.listing);
    ExpectFailure(Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"}), In(dir / "res", c.message));
    EXPECT_FALSE(FileExists(dir / "out.dat"));
  }
#ifndef _WIN32
  // Without a listing, on a folder that tells letter case apart.
  TempDir dir;
  fs::create_directory(dir / "res");
  WriteFile(dir / "res/Music", "a");
  WriteFile(dir / "res/music", "b");
  ExpectFailure(Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"}),
                In(dir / "res", "music") + ": the same resource name as " + In(dir / "res", "Music") +
                    " ignoring letter case");
  EXPECT_FALSE(FileExists(dir / "out.dat"));
#endif
}

#ifndef _WIN32
TEST(ArchivePack, RefusesWhatTheFormatCannotHoldNamingTheFile) {
  TempDir dir;
  {
    SCOPED_TRACE("751 files");
    fs::create_directory(dir / "many");
    for (int i = 0; i < 751; ++i) WriteFile(dir / "many/R" + std::to_string(i), "x");
    ExpectFailure(Tool({"archive", "pack", dir / "many", "-o", dir / "out.dat"}),
                  dir / "many: 751 files, more than the 750 resources");
  }
  {
    SCOPED_TRACE("a name longer than the field");
    fs::create_directory(dir / "long");
    WriteFile(dir / "long/" + std::string(33, 'n'), "x");
    ExpectFailure(Tool({"archive", "pack", dir / "long", "-o", dir / "out.dat"}),
                  In(dir / "long", std::string(33, 'n') + ": a name of 33 bytes"));
  }
  // Sparse files: their length counts, not the disk they take.
  {
    SCOPED_TRACE("a resource of 2^31 bytes");
    fs::create_directory(dir / "huge");
    WriteFile(dir / "huge/Big", "");
    fs::resize_file(dir / "huge/Big", 1ull << 31);
    ExpectFailure(Tool({"archive", "pack", dir / "huge", "-o", dir / "out.dat"}),
                  In(dir / "huge", "Big: 2147483648 bytes, 2^31 or more"));
  }
  {
    SCOPED_TRACE("an archive of 2^31 bytes");
    fs::create_directory(dir / "sum");
    for (const char* name : {"One", "Two"}) {
      WriteFile(dir / "sum/" + name, "");
      fs::resize_file(dir / "sum/" + name, 1ull << 30);
    }
    ExpectFailure(Tool({"archive", "pack", dir / "sum", "-o", dir / "out.dat"}),
                  dir / "out.dat: the archive would be 2147483765 bytes, 2^31 or more");
  }
  EXPECT_FALSE(FileExists(dir / "out.dat"));
  EXPECT_FALSE(FileExists(dir / "out.dat.partial~"));
}

// The output: an archive is replaced, anything else only with --force, an
// input never; it is written beside and renamed, so a failure leaves it as
// it was, and a leftover temporary file or link is replaced, not written
// through.
TEST(ArchivePack, WritesOnlyWhereItMay) {
  TempDir dir;
  const std::string archive = BuildArchive({Plain("A", "aaaa"), Plain("B", "bb")});
  WriteFile(dir / "in.dat", archive);
  ASSERT_EQ(Tool({"archive", "extract", dir / "in.dat", dir / "res"}).status, 0);
  auto pack = [&dir](const std::string& out, bool force = false) {
    std::vector<std::string> args = {"archive", "pack", dir / "res", "-o", out};
    if (force) args.push_back("--force");
    return Tool(args);
  };

  WriteFile(dir / "notes.txt", "my notes");
  ExpectFailure(pack(dir / "notes.txt"), dir / "notes.txt: exists and is not a resource archive (--force");
  EXPECT_EQ(ReadFile(dir / "notes.txt"), "my notes");
  EXPECT_EQ(pack(dir / "notes.txt", true).status, 0);
  EXPECT_TRUE(ReadFile(dir / "notes.txt") == archive);

  // An archive is replaced without asking, and keeps its mode.
  WriteFile(dir / "old.dat", BuildArchive({Plain("Old", "x")}));
  chmod((dir / "old.dat").c_str(), 0640);
  EXPECT_EQ(pack(dir / "old.dat").status, 0);
  EXPECT_TRUE(ReadFile(dir / "old.dat") == archive);
  struct stat st;
  ASSERT_EQ(stat((dir / "old.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An input, under its own name, a hard link or a symbolic link.
  ASSERT_EQ(link((dir / "res/A").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink((dir / "res/.listing").c_str(), (dir / "soft").c_str()), 0);
  for (const std::string& input : {dir / "res/B", dir / "hard", dir / "soft"}) {
    SCOPED_TRACE(input);
    std::string before = ReadFile(input);
    ExpectFailure(pack(input, true), input + ": is ");
    EXPECT_EQ(ReadFile(input), before);
  }
  EXPECT_EQ(ReadFile(dir / "res/A"), "aaaa");

  // A leftover temporary name that links elsewhere is replaced, not followed.
  WriteFile(dir / "elsewhere", "keep me");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "new.dat.partial~").c_str()), 0);
  EXPECT_EQ(pack(dir / "new.dat").status, 0);
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "keep me");
  EXPECT_TRUE(ReadFile(dir / "new.dat") == archive);
  EXPECT_FALSE(FileExists(dir / "new.dat.partial~"));

  // A folder, and a folder that is not there.
  ExpectFailure(pack(dir / "res"), dir / "res: is a folder");
  ExpectFailure(pack(dir / "nowhere/out.dat"), dir / "nowhere/out.dat.partial~: cannot create");
  EXPECT_FALSE(FileExists(dir / "nowhere"));
}
#endif

TEST(ArchivePack, WarnsOfFilesTheListingDoesNotName) {
  TempDir dir;
  WriteFile(dir / "in.dat", BuildArchive({Plain("A", "aaaa")}));
  ASSERT_EQ(Tool({"archive", "extract", dir / "in.dat", dir / "res"}).status, 0);
  WriteFile(dir / "res/NewThing", "not listed");
  ProcessResult r = Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "patchtool: warning: " + In(dir / "res", "NewThing") + ": not in the listing " +
                       In(dir / "res", ".listing") + "; not packed\n");
  EXPECT_EQ(+ParseArchive(ReadFile(dir / "out.dat")).header.count, 1u);
}

// ---- extract refuses to overwrite ----------------------------------------------------

TEST(ArchiveExtract, RefusesFilesItWouldOverwriteUnlessForced) {
  const std::string archive = BuildArchive({Plain("Palette", "new palette"), Plain("Sky", "new sky")});
  struct Case {
    const char* what;
    std::string existing;  // a file of the folder before the extraction
  };
  const std::vector<Case> cases = {{"same name", "Palette"}, {"other case", "SKY"}, {"the listing", ".listing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "in.dat", archive);
    fs::create_directory(dir / "res");
    WriteFile(dir / "res/" + c.existing, "mine");
    WriteFile(dir / "res/unrelated", "stays");
    const std::map<std::string, std::string> before = ReadFolder(dir / "res");
    ExpectFailure(Tool({"archive", "extract", dir / "in.dat", dir / "res"}),
                  In(dir / "res", c.existing + ": exists; extract would overwrite it"));
    EXPECT_EQ(ReadFolder(dir / "res"), before);  // nothing written

    ProcessResult r = Tool({"archive", "extract", "--force", dir / "in.dat", dir / "res"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> after = Resources(dir / "res");
    std::map<std::string, std::string> expected = {
        {"Palette", "new palette"}, {"Sky", "new sky"}, {"unrelated", "stays"}};
    EXPECT_EQ(after, expected);
  }
}

#ifndef _WIN32
TEST(ArchiveExtract, ReplacesLinksRatherThanWritingThroughThem) {
  TempDir dir;
  WriteFile(dir / "in.dat", BuildArchive({Plain("Palette", "new palette"), Plain("Sky", "new sky")}));
  fs::create_directory(dir / "res");
  WriteFile(dir / "outside", "keep me");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "res/Palette").c_str()), 0);
  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "res/Sky").c_str()), 0);  // dangling: still in the way
  ExpectFailure(Tool({"archive", "extract", dir / "in.dat", dir / "res"}), In(dir / "res", "Palette: exists"));
  ProcessResult r = Tool({"archive", "extract", "--force", dir / "in.dat", dir / "res"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "outside"), "keep me");
  EXPECT_FALSE(FileExists(dir / "gone"));
  EXPECT_FALSE(fs::is_symlink(dir / "res/Palette"));
  EXPECT_EQ(ReadFile(dir / "res/Palette"), "new palette");
  EXPECT_EQ(ReadFile(dir / "res/Sky"), "new sky");

  // A folder in the way is refused even with --force, before anything is written.
  TempDir other;
  WriteFile(other / "in.dat", BuildArchive({Plain("Palette", "p"), Plain("Sky", "s")}));
  fs::create_directories(other / "res/Sky");
  ExpectFailure(Tool({"archive", "extract", "--force", other / "in.dat", other / "res"}),
                In(other / "res", "Sky: a folder where extract would write a file"));
  EXPECT_FALSE(FileExists(other / "res/Palette"));
}
#endif

TEST(ArchiveExtract, WarnsOfBytesNoResourceHolds) {
  TempDir dir;
  // A gap of 3 bytes between the resources and 4 behind the directory.
  std::string gapped = AssembleArchive(std::string(25, '\0') + "aaaa" + "---" + "bb",
                                       {Entry("A", 25, 4, 0, Checksum("aaaa")), Entry("B", 32, 2, 0, Checksum("bb"))},
                                       0x01020304, "tail");
  WriteFile(dir / "in.dat", gapped);
  ProcessResult r = Tool({"archive", "extract", dir / "in.dat", dir / "res"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "patchtool: warning: " + (dir / "in.dat") +
                       ": 7 bytes that no resource holds are left out; pack does not give them back\n");
  ASSERT_EQ(Tool({"archive", "pack", dir / "res", "-o", dir / "out.dat"}).status, 0);
  std::string packed = ReadFile(dir / "out.dat");
  EXPECT_EQ(packed.size(), gapped.size() - 7);
  EXPECT_EQ(Tool({"archive", "verify", dir / "out.dat"}).out, "ok\n");
}

// ---- the modder's round trip ------------------------------------------------------------

void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = (char)(value >> (8 * i));
}

// A collection's bytes with its positions counted from its own first byte,
// so that the same collection compares equal wherever it lies.
std::string Normalized(const std::string& archive, const ResourceEntry& e) {
  std::string bytes = ContentOf(archive, e);
  uint16_t count = U16At(bytes, 0);
  uint32_t table = U32At(bytes, 2) - e.offset;
  Put32(bytes, 2, table);
  for (uint32_t i = 0; i < count; ++i) Put32(bytes, table + 40 * i + 32, U32At(bytes, table + 40 * i + 32) - e.offset);
  return bytes;
}

const ResourceEntry* Find(const ArchiveView& view, const std::string& name) {
  for (const ResourceEntry& e : view.entries)
    if (NameOf(e) == name) return &e;
  return nullptr;
}

// Extract the demo's old archive, change resources in front of both bitmap
// collections (one grows, one shrinks), pack, build a patch from the old
// installation to one with the packed archive, and run the updater on a
// copy of the old installation: it completes, and the archive it leaves
// holds the changed resources and every other one as it was.
TEST(ArchivePack, ModdersRoundTripUpdatesAnInstallation) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", dir / "demo"}).status, 0);
  const std::string old = dir / "demo/old";
  ASSERT_EQ(Tool({"archive", "extract", old + "/orvex.dat", dir / "res"}).status, 0);
  const std::string engine = RandomBytes(60000, 51), music = RandomBytes(1000, 52);
  WriteFile(dir / "res/EngineTables", engine);  // in front of WallBitmaps in the file
  WriteFile(dir / "res/Music[1]", music);       // between the collections
  fs::create_directory(dir / "new");
  for (const auto& [name, content] : ReadFolder(old))
    if (name != "orvex.dat") WriteFile(dir / "new/" + name, content);
  ProcessResult r = Tool({"archive", "pack", dir / "res", "-o", dir / "new/orvex.dat"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("bitmap collection WallBitmaps"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bitmap collection ObjectBitmaps"), std::string::npos) << r.out;

  WriteFile(dir / "manifest", "orvex.dat archive\n");
  r = Tool({"build", "--stub", ORVEXUPD_PATH, "--old", old, "--new", dir / "new", "--manifest", dir / "manifest", "-o",
            dir / "mod"});
  ASSERT_EQ(r.status, 0) << r.err;

  fs::create_directory(dir / "game");
  for (const auto& [name, content] : ReadFolder(old)) WriteFile(dir / "game/" + name, content);
  r = RunProgram({dir / "mod"}, "y", dir / "game");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(StreamAsText(r.out).find("is now complete."), std::string::npos) << r.out;

  EXPECT_EQ(Tool({"archive", "verify", dir / "game/orvex.dat"}).out, "ok\n");
  ASSERT_EQ(Tool({"archive", "extract", dir / "game/orvex.dat", dir / "after"}).status, 0);
  std::map<std::string, std::string> expected = Resources(dir / "res");
  std::map<std::string, std::string> after = Resources(dir / "after");
  EXPECT_EQ(after["EngineTables"], engine);
  EXPECT_EQ(after["Music[1]"], music);
  // The collections moved: their bitmaps and tables are the old ones.
  const std::string before = ReadFile(old + "/orvex.dat"), patched = ReadFile(dir / "game/orvex.dat");
  const ArchiveView beforeView = ParseArchive(before), patchedView = ParseArchive(patched);
  for (const char* collection : {"WallBitmaps", "ObjectBitmaps"}) {
    SCOPED_TRACE(collection);
    const ResourceEntry* was = Find(beforeView, collection);
    const ResourceEntry* is = Find(patchedView, collection);
    ASSERT_TRUE(was != nullptr && is != nullptr);
    EXPECT_NE(+was->offset, +is->offset);
    EXPECT_TRUE(Normalized(before, *was) == Normalized(patched, *is));
    after.erase(collection);
    expected.erase(collection);
  }
  EXPECT_TRUE(after == expected) << "a resource other than the changed ones differs";
}

}  // namespace
