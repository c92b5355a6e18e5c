/*
 * Makes the list of named cases for archive patching, each an installed archive paired with the
 * delta to apply to it. The archives come from the builder, and where a case needs something
 * BuildArchive does not produce, the entries are placed by hand or bytes of the finished archive
 * are overwritten. The contents are pseudo-random with fixed seeds, so each call returns the same
 * cases. No expected result is stored here.
 */
#include "tests/support/archive_scenarios.h"

#include "tests/support/archive_builder.h"
#include "tests/support/support.h"

namespace testsupport {

namespace {

// Blob i takes seed + i, so Blobs(2, 457, 3) uses the seeds 3 and 4.
std::vector<std::string> Blobs(size_t n, size_t length, uint32_t seed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(RandomBytes(length, seed + (uint32_t)i));
  return out;
}

// A delta has the form of an archive, and the positions in its collections count from the delta's
// own first byte.
std::string Delta(const std::vector<Resource>& resources) { return BuildArchive(resources, kArchiveStamp); }

}  // namespace

std::vector<ArchiveScenario> ArchiveScenarios() {
  std::vector<ArchiveScenario> out;
  std::vector<Resource> base = {Plain("A", RandomBytes(100, 1)), Plain("B", RandomBytes(50, 2)),
                                Bitmaps("WallBitmaps", Blobs(2, 457, 3))};
  // A grows by 20 bytes while B at 125 and the collection at 175 lie behind it.
  out.push_back({"grow and add", BuildArchive(base), Delta({Plain("A", RandomBytes(120, 4)), Plain("C", RandomBytes(30, 5))})});
  out.push_back({"shrink", BuildArchive(base), Delta({Plain("A", RandomBytes(60, 6))})});
  std::vector<Resource> big = {Bitmaps("WallBitmaps", Blobs(30, 4096, 10)), Plain("Level[1]", RandomBytes(300000, 11)),
                               Plain("Level[2]", RandomBytes(150001, 12)),
                               Bitmaps("ObjectBitmaps", Blobs(40, 1000, 13), "TAIL"), Plain("Music", RandomBytes(90000, 14))};
  // Level[1] grows by 64001 bytes, level[2] shrinks and differs in letter case from the installed
  // name, and the new object bitmaps are 990 bytes long against 1000.
  out.push_back({"merges and long moves", BuildArchive(big),
                 Delta({Plain("level[2]", RandomBytes(20000, 15)), Bitmaps("WallBitmaps", Blobs(2, 4096, 16)),
                        Plain("Level[1]", RandomBytes(364001, 17)), Bitmaps("ObjectBitmaps", Blobs(3, 990, 18)),
                        Plain("New", RandomBytes(70000, 19))})});
  // X and x are one name but for letter case, and the second is far longer than the first.
  out.push_back({"added collection, replaced twice", BuildArchive({Plain("A", RandomBytes(1000, 20))}),
                 Delta({Bitmaps("ObjectBitmaps", Blobs(5, 1000, 21)), Plain("A", RandomBytes(10, 22)),
                        Plain("X", RandomBytes(5, 23)), Plain("x", RandomBytes(64001, 24))})});
  // A delta without resources is just the 25-byte header, with its directory position at 25 and a
  // count of 0.
  out.push_back({"empty delta", BuildArchive(base, 0, "STALE"), Delta({})});
  // An empty resource shares no byte, wherever it lies: sorted by position
  // it may come behind the resource that begins where it does, or lie
  // inside one.
  std::string spaced = std::string(25, '\0') + RandomBytes(110, 25);
  // A covers 25 to 124 and B 125 to 134; Empty shares B's position but has no bytes.
  out.push_back({"an empty resource listed behind one at its position",
                 AssembleArchive(spaced, {Entry("B", 125, 10), Entry("A", 25, 100), Entry("Empty", 125, 0)}),
                 Delta({Plain("A", RandomBytes(120, 26)), Plain("C", RandomBytes(30, 27))})});
  out.push_back({"an empty resource inside another",
                 AssembleArchive(spaced, {Entry("A", 25, 100), Entry("Empty", 60, 0), Entry("B", 125, 10)}),
                 Delta({Plain("B", RandomBytes(20, 28))})});

  // The worked example: its own signature, aux values, a collection behind.
  std::string worked = BuildArchive({Plain("A", RandomBytes(100, 30), 5), Plain("B", RandomBytes(50, 31), 7),
                                     Bitmaps("WallBitmaps", Blobs(2, 457, 32))});
  // The length is given because the literal holds zeros; 13 bytes replace 13, so the stamp behind
  // them stays in place.
  worked.replace(0, 13, "Other:Sig\x1A\0\0\0", 13);
  out.push_back({"worked example, grow and add", worked,
                 Delta({Plain("A", RandomBytes(120, 33)), Plain("C", RandomBytes(30, 34))})});
  out.push_back({"worked example, shrink", worked, Delta({Plain("A", RandomBytes(60, 35))})});

  // Listed in another order than they lie, both collections, stale
  // checksums in the installed directory.
  std::string data(25, '\0');
  std::vector<ResourceEntry> entries;
  // Notes the entry before appending, while the data's size is still the position where the
  // resource will begin.
  auto place = [&](const std::string& name, const std::string& bytes, uint16_t aux) {
    entries.push_back(Entry(name, (uint32_t)data.size(), (uint32_t)bytes.size(), aux, 0xDEADBEEF));
    data += bytes;
  };
  // The literal 25 is right only while this is the first resource placed. It takes 6 + 2100 + 120
  // + 11 = 2237 bytes, so A begins at 2262.
  place("WallBitmaps", CollectionBytes(25, Blobs(3, 700, 40), "AFTER-TABLE"), 1);
  place("A", RandomBytes(500, 41), 2);
  place("ObjectBitmaps", CollectionBytes((int64_t)data.size(), Blobs(2, 948, 45)), 3);
  place("B", RandomBytes(600, 42), 4);
  std::string listed = AssembleArchive(data, {entries[3], entries[2], entries[1], entries[0]});
  // A goes from 500 to 64623 bytes, and its aux from 2 to 9.
  out.push_back({"listed out of order, grown past a piece", listed, Delta({Plain("A", RandomBytes(500 + 64123, 43), 9)})});
  out.push_back({"listed out of order, shrunk", listed, Delta({Plain("A", RandomBytes(17, 44), 9)})});

  std::string merged = Delta({Bitmaps("WALLBITMAPS", Blobs(2, 4096, 60), "", "nw"),
                              Bitmaps("ObjectBitmaps", Blobs(1, 990, 65), "", "no")});
  // Bitmaps() takes no aux, so the first entry's field, 40 bytes into the directory, is set to 5
  // afterwards. The checksum covers only the content and still holds.
  merged.replace(ParseArchive(merged).header.dirOffset + 40, 2, "\x05\x00", 2);
  out.push_back({"both collections merged",
                 BuildArchive({Bitmaps("WallBitmaps", Blobs(2, 4096, 50), "WALL-TAIL", "w"),
                               Plain("A", RandomBytes(3000, 51)), Bitmaps("ObjectBitmaps", Blobs(3, 1000, 55), "", "o")}),
                 merged});
  // Behind Pad the collection lies at 802 in the delta, so its first bitmap's stored position,
  // 808, holds only there.
  out.push_back({"added collection rebased", BuildArchive({Plain("A", RandomBytes(1000, 71))}),
                 Delta({Plain("Pad", RandomBytes(777, 72)), Bitmaps("WallBitmaps", Blobs(3, 4096, 70))})});

  std::string around(25, '\0');
  around += RandomBytes(300, 80);
  // Empty shares its position with B, and End lies at 325, where the directory begins.
  out.push_back({"an empty resource replaced",
                 AssembleArchive(around, {Entry("Empty", 25, 0), Entry("B", 25, 200), Entry("C", 225, 100),
                                          Entry("End", 325, 0)}),
                 Delta({Plain("Empty", RandomBytes(64, 82))})});

  std::string wrongChecksum =
      BuildArchive({Plain("A", RandomBytes(100, 90)), Plain("B", RandomBytes(10, 91))}, 0, "TAIL");
  // Counts back over the 4-byte tail and the last 46-byte entry, then 42 on to the low byte of B's
  // checksum; the XOR with a nonzero value is sure to change it.
  wrongChecksum[wrongChecksum.size() - 4 - 46 + 42] ^= 0x55;
  out.push_back({"empty delta, a stored checksum wrong", wrongChecksum, Delta({})});

  std::string p = RandomBytes(40, 100), q = RandomBytes(50, 101);
  out.push_back({"a later delta entry replaces one added earlier", BuildArchive({Plain("P", p)}),
                 Delta({Plain("N", RandomBytes(10, 102)), Plain("n", RandomBytes(20, 103))})});
  out.push_back({"a name in other letter case", BuildArchive({Plain("Sound[1]", p)}), Delta({Plain("SOUND[1]", q)})});
  // The brackets and braces differ by 0x20, just as upper and lower case letters do, so folding
  // case by that bit alone would wrongly match these names.
  out.push_back({"a name differing in another byte", BuildArchive({Plain("Sound[1]", p)}), Delta({Plain("Sound{1}", q)})});
  // The delta's d matches both installed entries when case is ignored.
  out.push_back({"two installed entries of one name", BuildArchive({Plain("D", p), Plain("D", q)}),
                 Delta({Plain("d", RandomBytes(10, 104))})});
  return out;
}

}  // namespace testsupport
