// The build's proof and its warnings, run as the maker runs the tool: random
// old and new installations always prove (and the updater, run on the old
// one, gives the new); each difference the patch format cannot carry is
// named; what it can carry (a changed aux, a name's spelling) is carried;
// the manifest's gaps are warned about, and --strict makes every one of
// these a failure that writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "tests/support/archive_builder.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// An old and a new installation, a manifest and the patch built from them on
// the real updater.
struct Folders {
  // The directory has to be declared first: members are initialised in the order of their
  // declaration, and the paths below are made from it.
  TempDir dir;
  std::string oldDir = dir / "old", newDir = dir / "new", manifest = dir / "manifest",
              out = dir / testsupport::kDemoPatch;  // a patch on a Windows stub is a .exe
  // The stub and the manifest path are plain members so that a test can point them elsewhere
  // before Build reads them, as the manifest tests do when they move both into the installation
  // folders.
  std::string stub = ORVEXUPD_PATH;
  Folders() {
    fs::create_directory(oldDir);
    fs::create_directory(newDir);
  }
  void Old(const std::string& name, const std::string& bytes) { WriteFile(oldDir + "/" + name, bytes); }
  void New(const std::string& name, const std::string& bytes) { WriteFile(newDir + "/" + name, bytes); }
  // Writes the manifest anew on each call and returns the result unchecked, because many callers
  // expect warnings or a failure. The files of both folders must be in place before the call.
  // Extra options go at the end of the command line.
  ProcessResult Build(const std::string& manifestText, const std::vector<std::string>& extra = {}) {
    WriteFile(manifest, manifestText);
    std::vector<std::string> args{"build", "--stub", stub, "--old", oldDir, "--new", newDir, "--manifest",
                                  manifest, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  // The patch run on a copy of the old installation: the folder afterwards.
  std::map<std::string, std::string> RunOnOld() {
    // The updater changes this copy, so oldDir remains what the patch was built from. The caller
    // gets the folder's files by name; looking up a missing one with the map's index operator
    // gives an empty string, which fails a comparison with real content instead of throwing.
    const std::string game = dir / "game";
    fs::create_directory(game);
    for (const auto& [name, content] : ReadFolder(oldDir)) WriteFile(game + "/" + name, content);
    ProcessResult r = RunProgram({out}, "y", game);
    EXPECT_EQ(r.status, 0) << r.out;
    return ReadFolder(game);
  }
  // The sentence has no line end on purpose: callers add one to demand a proof without
  // reservations, or go on with ", but for" where differences were warned about.
  std::string Proven() const { return "proven: applying the patch to " + oldDir + " gives " + newDir; }
};

// The warning lines of a run, without their "patchtool: warning: ".
std::vector<std::string> Warnings(const ProcessResult& r) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(r.err)) {
    const std::string prefix = "patchtool: warning: ";
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix. A line on standard error that is not a warning fails here.
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// A random pair: the new archive is the old one with resources changed in
// bytes, size, aux or spelling, bitmaps appended to a collection and
// resources added, laid out as the updater lays out what it patches.
struct RandomPair {
  std::vector<Resource> oldArchive, newArchive;
};

RandomPair MakePair(uint32_t seed) {
  // All choices come from this generator and the seed, so a seed named in a failure can be run
  // again to get the same pair.
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return (uint32_t)(random() % n); };
  RandomPair pair;
  const uint32_t count = 1 + below(10);
  // Each piece of content takes the next number from here. One pair uses far fewer than 1000 of
  // them, so the numbers of neighbouring seeds do not meet: seed 1 starts at 1001, seed 2 at 2001.
  uint32_t bytesSeed = seed * 1000;
  for (uint32_t i = 0; i < count; ++i) {
    // This gives each archive exactly one collection, whatever the count: with 1 resource it is
    // number 0, with 10 it is number 5. It may hold no bitmaps at all, since below(4) can be 0.
    if (i == count / 2) {
      std::vector<std::string> bitmaps;
      for (uint32_t k = 0, n = below(4); k < n; ++k) bitmaps.push_back(RandomBytes(256, ++bytesSeed));
      pair.oldArchive.push_back(Bitmaps("WallBitmaps", bitmaps));
      continue;
    }
    // A size of 0 is possible, so empty resources are tried as well.
    pair.oldArchive.push_back(Plain("Res" + std::to_string(i), RandomBytes(below(3000), ++bytesSeed), (uint16_t)below(3)));
  }
  for (const Resource& was : pair.oldArchive) {
    Resource is = was;
    // Some draws leave the resource as it was: cases 0 and 1 pass over the collection, case 4
    // passes over plain resources, and case 0 on an empty resource gives an empty one again. Case
    // 2 adds 1 to 100, so there the aux does change.
    switch (below(6)) {
      case 0: if (!is.collection) is.bytes = RandomBytes(is.bytes.size(), ++bytesSeed); break;
      case 1: if (!is.collection) is.bytes = RandomBytes(below(3000), ++bytesSeed); break;
      case 2: is.aux = (uint16_t)(is.aux + 1 + below(100)); break;
      case 3: for (char& c : is.name) c = (char)tolower((unsigned char)c); break;
      case 4: if (is.collection) is.bitmaps.push_back(RandomBytes(256, ++bytesSeed)); break;
      default: break;  // unchanged
    }
    pair.newArchive.push_back(is);
  }
  // Up to two new resources go behind all the old ones. The updater adds at the end, so any other
  // place would be a difference in file order that it cannot reproduce.
  for (uint32_t k = 0, n = below(3); k < n; ++k)
    pair.newArchive.push_back(Plain("Added" + std::to_string(k), RandomBytes(below(2000), ++bytesSeed), (uint16_t)k));
  return pair;
}

TEST(BuildProof, RandomPairsAlwaysProveAndTheUpdaterGivesTheNewInstallation) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Folders f;
    RandomPair pair = MakePair(seed);
    // The new archive gets kArchiveStamp, the stamp an updated archive ends up with. Any other
    // stamp would bring a warning and spoil the expectation of an empty standard error below.
    const std::string oldArchive = BuildArchive(pair.oldArchive), newArchive = BuildArchive(pair.newArchive, kArchiveStamp);
    f.Old("orvex.dat", oldArchive);
    f.New("orvex.dat", newArchive);
    // The program shrinks with each seed, from 5001 to 4007 bytes at seed 1 and from 5016 to 4112
    // at seed 16. A plain file may do so without a warning, unlike the archive. The third file
    // exists only in the new folder, so the updater has to create it.
    f.Old("orvex.exe", RandomBytes(5000 + seed, seed));
    f.New("orvex.exe", RandomBytes(4000 + 7 * seed, seed + 100));
    f.New("fresh.txt", RandomBytes(seed, seed + 200));
    ProcessResult r = f.Build("orvex.exe\nfresh.txt\norvex.dat archive\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> game = f.RunOnOld();
    EXPECT_EQ(game["orvex.exe"], ReadFile(f.newDir + "/orvex.exe"));
    EXPECT_EQ(game["fresh.txt"], ReadFile(f.newDir + "/fresh.txt"));
    // Which branch applies depends on the random sizes, and equal lengths count as the case
    // without leftovers.
    if (newArchive.size() >= oldArchive.size()) {
      // Nothing the patch cannot carry: the updater makes the new archive itself.
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(f.Proven() + "\n"), std::string::npos) << r.out;
      EXPECT_TRUE(game["orvex.dat"] == newArchive);
    } else {
      // A shorter archive keeps its length: the bytes behind its directory.
      std::vector<std::string> warnings = Warnings(r);
      ASSERT_EQ(warnings.size(), 1u) << r.err;
      // The leftover starts where the new archive ends: an old archive of 1000 bytes and a new one
      // of 900 would be reported as 100 bytes at 900.
      EXPECT_EQ(warnings[0], "orvex.dat: " + std::to_string(oldArchive.size() - newArchive.size()) + " bytes at " +
                                 std::to_string(newArchive.size()) +
                                 " behind the directory (the archive shrank; the updater keeps its length)");
      EXPECT_NE(r.out.find(f.Proven() + ", but for 1 difference the patch cannot carry (warned above)\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(game["orvex.dat"].size(), oldArchive.size());
      // Only the part up to the new archive's end is compared. Behind it the old length is kept,
      // and the line above checks just that length.
      EXPECT_TRUE(game["orvex.dat"].substr(0, newArchive.size()) == newArchive);
    }
  }
}

TEST(BuildProof, WhatOnlyTheEntryCarriesIsCarried) {
  struct Case {
    const char* what;
    Resource was, is;
  };
  // The resource's bytes are the same on both sides of each case, so the aux or the spelling in
  // the directory entry is the whole difference.
  const std::string bytes = RandomBytes(500, 7);
  const std::vector<Case> cases = {
      {"aux", Plain("Palette", bytes, 2), Plain("Palette", bytes, 5)},
      {"spelling", Plain("Palette", bytes, 2), Plain("PALETTE", bytes, 2)},
      {"a collection's aux", Bitmaps("WallBitmaps", {bytes}), [&] {
         Resource r = Bitmaps("WallBitmaps", {bytes});
         r.aux = 9;
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folders f;
    // Both archives carry the same stamp and the same unchanged first resource. The build must
    // therefore count exactly 1 resource, and a difference of the entry alone must not be taken
    // for no difference.
    f.Old("orvex.dat", BuildArchive({Plain("Before", "b"), c.was}, kArchiveStamp));
    const std::string newArchive = BuildArchive({Plain("Before", "b"), c.is}, kArchiveStamp);
    f.New("orvex.dat", newArchive);
    ProcessResult r = f.Build("orvex.dat archive\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no "no target differs"
    EXPECT_NE(r.out.find("(1 resource)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(f.Proven() + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(f.RunOnOld()["orvex.dat"] == newArchive);
  }
}

// The old and new archive of a case, as files.
struct ArchivePair {
  std::string oldArchive, newArchive;
};

// Header, then the resources at the positions given (gaps filled with
// `fill`), then the directory.
std::string LaidOut(const std::vector<std::pair<Resource, uint32_t>>& placed, uint32_t stamp = kArchiveStamp) {
  // The header's bytes are reserved as zeros first, so that positions count from the start of the
  // file and the first resource can lie at 25.
  std::string data(kResourceHeaderSize, '\0');
  std::vector<ResourceEntry> entries;
  for (const auto& [r, at] : placed) {
    // Growing the data first is what makes a gap, and it keeps the position within the string, as
    // replace throws beyond its end. With A of 300 bytes at 25 the data ends at 325; placing B at
    // 341 fills 325 to 340 with the letter g, the 16 bytes that the gap cases name.
    if (data.size() < at) data.resize(at, 'g');
    data.replace(at, r.bytes.size(), r.bytes);
    entries.push_back(Entry(r.name, at, (uint32_t)r.bytes.size(), r.aux, Checksum(r.bytes)));
  }
  return AssembleArchive(data, entries, stamp);
}

TEST(BuildProof, NamesEveryDifferenceThePatchCannotCarry) {
  struct Case {
    const char* what;
    ArchivePair archives;
    std::vector<std::string> warnings;  // each a part of one warning line, in order
  };
  // The sizes give the numbers in the messages. Shrinking A from 300 to 100 bytes leaves 200
  // behind an archive of 25 + 100 + 200 + 2 * 46 = 417 bytes. In the case of a gap in the old
  // archive, the new B has 216 bytes, 200 plus the 16 of the gap, so both archives are equally
  // long.
  const Resource a = Plain("A", RandomBytes(300, 1)), b = Plain("B", RandomBytes(200, 2));
  const Resource a2 = Plain("A", RandomBytes(100, 3));
  std::string otherSignature = BuildArchive({a, b}, kArchiveStamp);
  // Changing the first byte alters the signature alone and leaves the stamp, the directory and the
  // resources alike.
  otherSignature[0] = 'X';
  const std::vector<Case> cases = {
      {"the stamp",
       {BuildArchive({a, b}, 0x0A0B0C0D), BuildArchive({a, b}, 0x01020304)},
       {"orvex.dat: the updater stamps the archive 0xFD3964AC, --new has 0x01020304 (the stamp is not carried)"}},
      {"the signature",
       {BuildArchive({a, b}, kArchiveStamp), otherSignature},
       {"orvex.dat: the archive keeps the signature of --old, --new has another"}},
      {"bytes left behind a shrunk archive's directory",
       {BuildArchive({a, b}, kArchiveStamp), BuildArchive({a2, b}, kArchiveStamp)},
       {"orvex.dat: 200 bytes at " + std::to_string(25 + 100 + 200 + 2 * 46) +
        " behind the directory (the archive shrank; the updater keeps its length)"}},
      {"a gap between resources in --new",
       {BuildArchive({a, b}, kArchiveStamp), LaidOut({{a, 25}, {b, 25 + 300 + 16}})},
       {"orvex.dat: 16 bytes at 325 before B in --new hold no resource (gaps are not carried)"}},
      {"a gap of --old kept by the update",
       {LaidOut({{a, 25}, {b, 25 + 300 + 16}}), BuildArchive({a, Plain("B", RandomBytes(216, 4))}, kArchiveStamp)},
       {"orvex.dat: 16 bytes at 325 before B hold no resource after the update (from --old)"}},
      {"another file order",
       {BuildArchive({a, b}, kArchiveStamp), LaidOut({{b, 25}, {a, 225}})},
       {"orvex.dat: the resources lie in another file order in --new (the updater keeps the old order and adds at "
        "the end): the file order differs from A on (B comes there)"}},
      {"a resource only in --old",
       {BuildArchive({a, Plain("Gone", "gone"), b}, kArchiveStamp), BuildArchive({a, b}, kArchiveStamp)},
       {"orvex.dat: resource Gone exists only in --old (an update cannot remove a resource; it stays)"}},
      {"a resource only in --old (a later twin the updater never finds)",
       {BuildArchive({a, b, Plain("a", "twin")}, kArchiveStamp), BuildArchive({a, b}, kArchiveStamp)},
       {"orvex.dat: resource a exists only in --old (an update cannot remove a resource; it stays)"}},
  };
  for (const Case& c : cases) {
    // Each difference is built twice from new folders: by default it is a warning and the patch is
    // written, under --strict the same text is an error.
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (strict ? ", --strict" : ""));
      Folders f;
      f.Old("orvex.dat", c.archives.oldArchive);
      f.New("orvex.dat", c.archives.newArchive);
      f.Old("a.txt", "old");
      f.New("a.txt", "new");  // so that something differs
      ProcessResult r = f.Build("a.txt\norvex.dat archive\n", strict ? std::vector<std::string>{"--strict"}
                                                                   : std::vector<std::string>{});
      std::vector<std::string> lines = Lines(r.err);
      ASSERT_EQ(lines.size(), c.warnings.size()) << r.err;
      for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(strict ? "patchtool: orvex.dat: " : "patchtool: warning: orvex.dat: ", 0), 0u)
            << lines[i];
        EXPECT_NE(lines[i].find(c.warnings[i]), std::string::npos) << lines[i];
        if (strict) {
          // The suffix is 11 characters long, the blank and both brackets included.
          EXPECT_EQ(lines[i].substr(lines[i].size() - 11), " (--strict)");
        }
      }
      if (strict) {
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(FileExists(f.out));
        // The temporary file is looked for too, since a build that fails under --strict must leave
        // neither the patch nor a partial one.
        EXPECT_FALSE(FileExists(f.out + ".partial~"));
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(f.Proven() + ", but for "), std::string::npos) << r.out;
      }
    }
  }
}

TEST(BuildProof, NoProofSkipsIt) {
  Folders f;
  f.Old("orvex.dat", BuildArchive({Plain("A", "a")}));
  // The new stamp is one the updater does not write, which the proof would report and --strict
  // would turn into a failure. Status 0 with an empty standard error thus shows that the proof was
  // not run at all.
  f.New("orvex.dat", BuildArchive({Plain("A", "b")}, 0x01020304));
  ProcessResult r = f.Build("orvex.dat archive\n", {"--no-proof", "--strict"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("proven"), std::string::npos) << r.out;
}

TEST(BuildManifest, WarnsOfItsGaps) {
  struct Case {
    const char* what;
    // Runs on new folders that already hold a changed a.txt, before the build. It may also move
    // the manifest or the stub, as these are read only when Build is called.
    std::function<void(Folders&)> fill;
    std::string manifest;
    std::vector<std::string> warnings;  // with OLD and NEW for the folders
  };
  // The two archives differ in the one byte of their only resource and share the stamp, so the
  // proof has nothing to add to the manifest's warnings.
  const std::string arch = BuildArchive({Plain("A", "a")}, kArchiveStamp);
  const std::string arch2 = BuildArchive({Plain("A", "b")}, kArchiveStamp);
  const std::vector<Case> cases = {
      {"a changed file not listed",
       [](Folders& f) { f.Old("notes.txt", "1"); f.New("notes.txt", "2"); },
       "a.txt\n",
       {"NEW/notes.txt: differs from OLD/notes.txt but is not in the manifest; the patch leaves it as it is"}},
      {"a changed archive not listed",
       [&](Folders& f) { f.Old("orvex.dat", arch); f.New("ORVEX.DAT", arch2); },
       "a.txt\n",
       {"NEW/ORVEX.DAT: differs from OLD/orvex.dat but is not in the manifest; the patch leaves it as it is (a "
        "resource archive: list it as 'ORVEX.DAT archive')"}},
      {"a new file not listed",
       [](Folders& f) { f.New("my notes.txt", "new"); },
       "a.txt\n",
       {"NEW/my notes.txt: only in --new and not in the manifest; the patch does not create it"}},
      {"a file only in --old",
       [](Folders& f) { f.Old("gone.txt", "old"); f.Old("order_de.doc", "the updater deletes it"); },
       "a.txt\n",
       {"OLD/gone.txt: only in --old; the patch cannot remove it"}},
      {"a listed file that did not change",
       [](Folders& f) { f.Old("same.txt", "12345"); f.New("SAME.TXT", "12345"); },
       "a.txt\n\"same.txt\" nocheck\n",
       {"same.txt: listed, but the same in --old and --new: the patch carries its 5 bytes for nothing (the "
        "updater finds it current)"}},
      {"a listed archive that did not change",
       [&](Folders& f) { f.Old("orvex.dat", arch); f.New("orvex.dat", arch); },
       "a.txt\norvex.dat archive\n",
       {"orvex.dat: listed, but the same in --old and --new: the patch carries an empty delta for it"}},
      {"the manifest and the stub inside the folders are no gaps",
       [](Folders& f) {
         // Build writes the manifest to this path afterwards, so by the time the folders are
         // compared both extra files lie in them. They exist on one side only and would each bring
         // a warning if they were not left out.
         f.manifest = f.newDir + "/manifest";
         f.stub = f.oldDir + "/stub";
         WriteFile(f.stub, ReadFile(ORVEXUPD_PATH));
       },
       "a.txt\n",
       {}},
      {"a quoted name with a blank, listed",
       [](Folders& f) { f.Old("my notes.txt", "1"); f.New("my notes.txt", "2"); },
       "a.txt # the first\n\"my notes.txt\" nocheck # with a blank\n",
       {}},
  };
  for (const Case& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (strict ? ", --strict" : ""));
      Folders f;
      f.Old("a.txt", "old");
      f.New("a.txt", "new");
      c.fill(f);
      ProcessResult r = f.Build(c.manifest, strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
      std::string expected;
      // The text is taken by value because the folder names are put into it. Only the first place
      // of each is replaced, so a warning may hold OLD/ and NEW/ once each; the slash is searched
      // for but stays in the text.
      for (std::string w : c.warnings) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"OLD", f.oldDir}, {"NEW", f.newDir}}) {
          size_t at = w.find(from + "/");
          if (at != std::string::npos) w.replace(at, from.size(), to);
        }
        expected += strict ? "patchtool: " + w + " (--strict)\n" : "patchtool: warning: " + w + "\n";
      }
      std::string err = r.err;
#ifdef _WIN32
      std::replace(err.begin(), err.end(), '\\', '/');  // the host's separator between folder and file
      std::replace(expected.begin(), expected.end(), '\\', '/');
#endif
      // The whole of standard error is compared, so a warning too many, or one in another order,
      // fails as well as a missing one. The cases without gaps expect it to be empty.
      EXPECT_EQ(err, expected);
      EXPECT_EQ(r.status, strict && !c.warnings.empty() ? 1 : 0);
      // The patch is missing only when --strict met at least one warning. A strict build without
      // gaps writes it as usual.
      EXPECT_EQ(FileExists(f.out), !strict || c.warnings.empty());
    }
  }
}

}  // namespace
