// `patchtool build`, run as the maker runs it: the manifest and what it
// refuses, naming the line; the patch's layout read back with the payload
// module's decoders; an output that never replaces an input; and the
// warnings that catch a wrong folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "payload/payload.h"
#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// ---- build: the manifest ----------------------------------------------------

struct ManifestCase {
  // Printed by SCOPED_TRACE, so a failing row is told from the others, which all fail at the same
  // source line.
  const char* what;
  std::string manifest;
  std::string message;  // with the line, as "manifest:N: ..."
};

TEST(PatchtoolBuild, RefusesBadManifestsNamingTheLine) {
  const std::vector<ManifestCase> cases = {
      {"unknown word", "a.txt nocheck bogus\n", "manifest:1: unknown word 'bogus'"},
      {"word twice", "a.txt\n\nb.txt archive nocheck nocheck\n", "manifest:3: word 'nocheck' given twice"},
      {"flags in upper case", "a.txt NOCHECK\n", "manifest:1: unknown word 'NOCHECK'"},
      {"same name in other case", "# docs\na.txt\nA.TXT nocheck\n",
       "manifest:3: target 'A.TXT' is already listed on line 2"},
      {"path", "a.txt\nsub/b.txt\n", "manifest:2: target name 'sub/b.txt' is not a plain file name"},
      {"backslash", "a\\b\n", "manifest:1: target name 'a\\b' is not a plain file name"},
      {"drive", "c:a.txt\n", "manifest:1: target name 'c:a.txt' is not a plain file name"},
      {"dot dot", "a.txt\n..\n", "manifest:2: target name '..' is not a plain file name"},
      {"device", "CON\n", "manifest:1: target name 'CON' is not a plain file name"},
      {"device with extension", "a.txt\nlpt1.doc nocheck\n", "manifest:2: target name 'lpt1.doc' is not a plain file name"},
      {"16 bytes", "abcdefghijkl.txt\n", "manifest:1: target name 'abcdefghijkl.txt' is longer than 15 bytes"},
      {"no targets", "# nothing\n\n   \n", "manifest: no targets"},
      {"missing in new", "a.txt\n# later\ngone.txt nocheck\n", "manifest:3: gone.txt: not found in the new installation"},
      {"archive missing in old", "b.txt archive\n", "manifest:1: b.txt: not found in the old installation"},
      {"quote not closed", "a.txt\n\"my notes.txt nocheck\n", "manifest:2: a quoted name is not closed"},
      {"quote closed inside a word", "\"a\".txt\n", "manifest:1: a blank must follow a quoted name"},
      {"empty quoted name", "\"\" nocheck\n", "manifest:1: target name '' is not a plain file name"},
      {"a quote inside a word", "a\"b.txt\n", "manifest:1: a '\"' inside a word"},
      {"quoted name of 16 bytes", "\"abcdefgh ijk.txt\"\n",
       "manifest:1: target name 'abcdefgh ijk.txt' is longer than 15 bytes"},
      // Saved in a code page, not UTF-8: its names would never be found.
      {"a code page's byte", "a.txt\n\xC4rger.txt\n", "manifest:2: not UTF-8 text (save the manifest as UTF-8)"},
      {"an invalid byte in a comment", "a.txt # caf\xE9\n", "manifest:1: not UTF-8 text"},
      {"a mark past the start", "a.txt\n\xEF\xBB\xBF\xFF\n", "manifest:2: not UTF-8 text"},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so no row can see a file that an earlier one left.
    Installations in;
    in.Old("a.txt", "old a");
    in.New("a.txt", "new a");
    // b.txt has no old copy on purpose: the row "archive missing in old" is refused for just that
    // reason. With an old b.txt it would fail for another reason or not at all.
    in.New("b.txt", "new b");
    ExpectRefused(in.Build(c.manifest), c.message, in.out);
  }
}

// A manifest saved by an editor that puts a byte order mark first builds
// the same patch as without it, and names it holds are UTF-8.
TEST(PatchtoolBuild, AManifestWithAByteOrderMarkBuildsTheSamePatch) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  in.New("b.txt", "new b");
  ProcessResult plain = in.Build("a.txt\nb.txt nocheck\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string expected = ReadFile(in.out);
  // Without this, a second build that wrote nothing would still pass, since the first build's
  // patch would be read again.
  fs::remove(in.out);
  // The literal is split behind the mark because a hex escape takes every hex digit that follows
  // it, and the "a" of a.txt is one. The line ends are CR LF here as well, so equal patches also
  // show that the CR does not become part of a name or of the word nocheck.
  ProcessResult marked = in.Build("\xEF\xBB\xBF" "a.txt\r\nb.txt nocheck\r\n");
  ASSERT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(ReadFile(in.out), expected);
}

// Tries both sides of the limit with one manifest: 1821 targets are refused, then the last line is
// cut off and the remaining 1820 must build.
TEST(PatchtoolBuild, TakesUpTo1820TargetsAndRefusesMore) {
  Installations in;
  std::string manifest;
  for (int i = 0; i < 1821; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    // Each file holds its own name, so the block read back below proves which file an entry
    // carries.
    in.New(name, name);
    manifest += name + " nocheck\n";
  }
  ExpectRefused(in.Build(manifest), "manifest:1821: more than 1820 targets", in.out);

  // Erases from the start of the last line to the end of the text, "f1820 nocheck\n", and so
  // leaves f0 to f1819.
  manifest.erase(manifest.rfind("f1820"));
  ProcessResult r = in.Build(manifest);
  ASSERT_EQ(r.status, 0) << r.err;
  ParsedPatch p = ParsePatch(ReadFile(in.out));
  // An ASSERT, because the lines below index entry 1819, which does not exist in a shorter
  // directory.
  ASSERT_EQ(p.entries.size(), 1820u);
  EXPECT_EQ(EntryNameOf(p.entries[1819]), "f1819");
  EXPECT_EQ(Block(p, p.entries[1819]), "f1819");
}

// Two limits are tried apart: one file that is too large by itself, and files that are each small
// enough but too large together.
TEST(PatchtoolBuild, RefusesFilesAndPatchesOf2GiB) {
  {
    Installations in;
    in.New("big.dat", "");
    // 0x80000000 is 2^31, the smallest size that is refused. The file is created empty first,
    // since resize_file needs one that exists.
    fs::resize_file(in.newDir + "/big.dat", 0x80000000ull);  // sparse
    ExpectRefused(in.Build("big.dat\n"), "big.dat: 2^31 bytes or more", in.out);
  }
  {
    Installations in;
    in.Old("a.dat", "old a");
    in.New("a.dat", "");
    in.New("b.dat", "");
    // 0x40000000 is 2^30, so each file passes the limit for a single file, while the two blocks
    // add up to 2^31 before the stub and the directory are counted.
    fs::resize_file(in.newDir + "/a.dat", 0x40000000ull);
    fs::resize_file(in.newDir + "/b.dat", 0x40000000ull);
    ExpectRefused(in.Build("a.dat nocheck\nb.dat nocheck\n"), "2^31 or more", in.out);
  }
}

// The first build's output is itself a stub with a payload behind it. The rename puts it in the
// stub's place and also clears the output path, so the refused build starts with no file there.
TEST(PatchtoolBuild, RefusesAStubThatAlreadyCarriesAPayload) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  ASSERT_EQ(in.Build("a.txt\n").status, 0);
  fs::rename(in.out, in.stub);
  ExpectRefused(in.Build("a.txt\n"), "already carries a payload", in.out);
}

// ---- build: the layout -------------------------------------------------------

TEST(PatchtoolBuild, LaysOutStubBlocksDirectorySealAndTrailer) {
  Installations in;
  // The contents have unequal sizes, none a multiple of four, so a block that is padded or out of
  // order shifts the offsets checked below.
  const std::string newDoc = RandomBytes(70001, 1), oldDoc = RandomBytes(5000, 2);
  const std::string same = RandomBytes(999, 3), program = RandomBytes(4321, 4), oldProgram = RandomBytes(4000, 5);
  in.Old("readme.doc", oldDoc);
  in.New("readme.doc", newDoc);
  in.Old("same.faq", same);
  in.New("same.faq", same);
  in.New("fresh.txt", "only in the new version");
  in.Old("GAME.EXE", oldProgram);  // found with case folding, as the updater finds it
  in.New("game.exe", program);
  // In the old folder only and not in the manifest: it must give neither an entry nor a warning,
  // which the count of four and the exact text of standard error show.
  in.Old("ORDER_DE.DOC", "obsolete");
  ProcessResult r = in.Build("# work order\nreadme.doc nocheck\nsame.faq nocheck   # equal\n\nfresh.txt\ngame.exe\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole of standard error is compared, so this also shows that fresh.txt, one target of four
  // missing in --old, brings no warning about the folder.
  EXPECT_EQ(r.err,
            "patchtool: warning: same.faq: listed, but the same in --old and --new: the patch carries its 999 bytes "
            "for nothing (the updater finds it current)\n");

#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(in.out.c_str(), &st), 0);
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
#endif

  ParsedPatch p = ParsePatch(ReadFile(in.out));
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.bytes.substr(0, kStub.size()), kStub);
  struct Expected {
    const char* name;
    uint32_t flags;
    // A reference, to spare copies of the contents. The row of fresh.txt binds it to a temporary
    // string, which lives as long as the array only because the rows are aggregates; with a
    // constructor in this struct the reference would dangle.
    const std::string& block;
    // 0 for a target that the old installation does not have.
    uint32_t oldCRC;
  };
  const Expected expected[] = {
      {"readme.doc", PF_NOCHECK, newDoc, Checksum(oldDoc)},
      {"same.faq", PF_NOCHECK, same, Checksum(same)},
      {"fresh.txt", 0, "only in the new version", 0},
      {"game.exe", 0, program, Checksum(oldProgram)},
  };
  // The offset where the next block must start. Blocks follow the stub in manifest order without
  // gaps: same.faq starts at kStub.size() + 70001, and fresh.txt 999 bytes behind that.
  uint64_t at = kStub.size();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    const PatchEntry& e = p.entries[i];
    EXPECT_EQ(EntryNameOf(e), expected[i].name);
    // The rest of the name field, from the terminator on, must be zeros, so no stray bytes get
    // into the patch.
    EXPECT_EQ(std::string(e.name + strlen(e.name), kNameField - strlen(e.name)),
              std::string(kNameField - strlen(e.name), '\0'));
    EXPECT_EQ(e.flags, expected[i].flags);
    EXPECT_EQ(e.dataOffset, at);
    EXPECT_EQ(Block(p, e), expected[i].block);
    EXPECT_EQ(e.newCRC, Checksum(expected[i].block));
    EXPECT_EQ(e.oldCRC, expected[i].oldCRC);
    at += e.size;
  }
  // The loop has moved past the last block, which is where the directory must begin.
  EXPECT_EQ(p.trailer.dirOffset, at);
  EXPECT_EQ(p.trailer.entryCount, 4u);
  uint64_t dirEnd = at + 4 * kEntrySize;
  // An exact size: nothing may stand between the parts or behind the trailer. The substr calls
  // below rely on it to find the trailer.
  ASSERT_EQ(p.bytes.size(), dirEnd + kSealSize + kTrailerSize);
  // The seal covers the whole file in front of it, the updater included.
  EXPECT_EQ(p.seal.magic, SEAL_MAGIC);
  EXPECT_EQ(p.seal.covered, dirEnd);
  // The checksum takes in the trailer behind the seal too. Only the seal is left out, as it cannot
  // hold a checksum of itself.
  std::string covered = p.bytes.substr(0, dirEnd) + p.bytes.substr(p.bytes.size() - kTrailerSize);
  EXPECT_EQ(p.seal.checksum, Checksum(covered));
}

// ---- build: the output never replaces an input ----------------------------------

// Every input of a build, byte for byte: the stub, the manifest, both folders
// (and the subfolder of the new one).
std::map<std::string, std::string> InputsOf(const Installations& in) {
  // The keys carry the folder, so a.txt of the old and of the new installation stay two entries.
  // Comparing two such maps also finds a file that was added or removed.
  std::map<std::string, std::string> all = {{"stub", ReadFile(in.stub)}, {"manifest", ReadFile(in.manifest)}};
  for (const auto& [name, bytes] : ReadFolder(in.oldDir)) all["old/" + name] = bytes;
  for (const auto& [name, bytes] : ReadFolder(in.newDir)) all["new/" + name] = bytes;
  for (const auto& [name, bytes] : ReadFolder(in.newDir + "/docs")) all["new/docs/" + name] = bytes;
  return all;
}

// What a case's make function returns. The paths differ with each Installations, so they cannot
// stand in the table as plain text.
struct Clobber {
  std::string output;   // as given to -o; empty when the host cannot make the case (no links)
  std::string message;  // the one line on standard error; empty when the build succeeds
};

// make runs when the inputs are in place and may add links, files or an earlier patch; extra holds
// the further options of the build under test.
struct ClobberCase {
  const char* what;
  std::function<Clobber(Installations&)> make;
  std::vector<std::string> extra;
};

// Three rules are told apart: an input is refused under whatever path it is reached, and --force
// does not change that; another file that is no patch needs --force; an earlier patch is replaced
// without it.
TEST(PatchtoolBuild, NeverWritesOverAnInputAndAFileThatIsNoPatchOnlyWithForce) {
  const std::string never = "; an output never replaces an input";
  const std::vector<ClobberCase> cases = {
      {"the stub", [&](Installations& in) { return Clobber{in.stub, in.stub + ": is the stub" + never}; }, {}},
      {"the stub, with --force",
       [&](Installations& in) { return Clobber{in.stub, in.stub + ": is the stub" + never}; },
       {"--force"}},
      {"the manifest",
       [&](Installations& in) { return Clobber{in.manifest, in.manifest + ": is the manifest" + never}; },
       {}},
      {"a file under --old",
       [&](Installations& in) {
         return Clobber{in.oldDir + "/a.txt", in.oldDir + "/a.txt: is a file under --old" + never};
       },
       {}},
      {"a file under --new",
       [&](Installations& in) {
         return Clobber{in.newDir + "/a.txt", in.newDir + "/a.txt: is a file under --new" + never};
       },
       {}},
      {"a file in a subfolder of --new, no target",
       [&](Installations& in) {
         // The manifest does not list this file, and it lies one level down: the rule covers the
         // whole tree, not just the targets.
         return Clobber{in.newDir + "/docs/notes.txt", in.newDir + "/docs/notes.txt: is a file under --new" + never};
       },
       {}},
      {"a hard link to an input",
       [&](Installations& in) {
         // With an error code the call reports a failure instead of throwing, so a host without
         // links skips the row and goes on.
         std::error_code ec;
         // A hard link has a path of its own and is no link to look at, so only comparing the
         // files' identity can find it.
         fs::create_hard_link(in.oldDir + "/a.txt", in.dir / "hard", ec);
         if (ec) return Clobber{};
         return Clobber{in.dir / "hard",
                        in.dir / "hard" + ": is the same file as " + Under(in.oldDir, {"a.txt"}) +
                            ", a file under --old" + never};
       },
       {}},
      {"a symbolic link to an input",
       [&](Installations& in) {
         std::error_code ec;
         fs::create_symlink(in.stub, in.dir / "link", ec);
         if (ec) return Clobber{};
         return Clobber{in.dir / "link", in.dir / "link" + ": is the same file as " + in.stub + ", the stub" + never};
       },
       {}},
      {"an input through a linked folder",
       [&](Installations& in) {
         std::error_code ec;
         // Here the output's last part, a.txt, is an ordinary file and only the folder above it is
         // a link.
         fs::create_directory_symlink(in.newDir, in.dir / "alias", ec);
         if (ec) return Clobber{};
         return Clobber{in.dir / "alias/a.txt", in.dir / "alias/a.txt" + ": is the same file as " +
                                                    Under(in.newDir, {"a.txt"}) + ", a file under --new" + never};
       },
       {}},
      {"an existing file that is not a patch",
       [&](Installations& in) {
         WriteFile(in.dir / "notes.txt", "my notes");
         return Clobber{in.dir / "notes.txt",
                        in.dir / "notes.txt" + ": exists and is not a patch (no trailer at its end); --force replaces it"};
       },
       {}},
      {"an existing file that is not a patch, with --force",
       [&](Installations& in) {
         WriteFile(in.dir / "notes.txt", "my notes");
         return Clobber{in.dir / "notes.txt", ""};
       },
       {"--force"}},
      {"an earlier patch",
       [&](Installations& in) {
         // EXPECT and not ASSERT: ASSERT leaves the function with a plain return, which does not
         // compile in a lambda that returns a value.
         EXPECT_EQ(in.Build("a.txt\n").status, 0);
         return Clobber{in.out, ""};
       },
       {}},
      {"an output in a missing folder",
       [&](Installations& in) {
         return Clobber{in.dir / "missing/out110",
                        in.dir / "missing/out110" + ": cannot be written: the folder " + in.dir / "missing" +
                            " does not exist"};
       },
       {}},
  };
  for (const ClobberCase& c : cases) {
    SCOPED_TRACE(c.what);
    Installations in;
    in.Old("a.txt", "old a");
    // Must differ from the old a.txt: equal contents would bring a warning, and the rows that
    // succeed expect standard error to be empty.
    in.New("a.txt", "new a, longer");
    fs::create_directory(in.newDir + "/docs");
    in.New("docs/notes.txt", "not a target");
    // The same text as Build gets below, so the manifest is there for the first InputsOf and reads
    // the same in the second.
    WriteFile(in.manifest, "a.txt\n");
    Clobber clobber = c.make(in);
    if (clobber.output.empty()) {
      // Printed by hand because GTEST_SKIP would return from the test and drop the rows behind
      // this one.
      printf("[ SKIPPED  ] %s: this host cannot make the link\n", c.what);
      continue;
    }
    // Taken after make, which may itself run a build, and before the build under test, so a
    // difference can only come from the latter.
    const auto inputs = InputsOf(in);
    const bool existed = FileExists(clobber.output);
    const std::string before = existed ? ReadFile(clobber.output) : "";
    // Set only now, since the row "an earlier patch" builds to the original output path inside
    // make.
    in.out = clobber.output;
    ProcessResult r = in.Build("a.txt\n", c.extra);
    EXPECT_EQ(InputsOf(in), inputs) << "an input changed";
    EXPECT_EQ(LeftoverPartial(in.dir.path()), "");
    if (clobber.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // Shows that the file was really replaced: "my notes" does not end this way.
      EXPECT_TRUE(EndsWithPatchMagic(ReadFile(clobber.output)));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "patchtool: " + clobber.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("partial~"), std::string::npos) << "the message names the temporary file";
    // A refused build neither creates the output nor removes one that was there.
    EXPECT_EQ(FileExists(clobber.output), existed);
    if (existed) {
      EXPECT_EQ(ReadFile(clobber.output), before);
    }
  }
}

// ---- build: warnings that catch a wrong folder ---------------------------------

struct WarningCase {
  const char* what;
  std::function<void(Installations&)> fill;
  std::string manifest;
  // The warnings, in order, with the folders as the case names them.
  std::function<std::vector<std::string>(const Installations&)> warnings;
};

// Each case runs twice on the same input. Without --strict the warnings are printed and the patch
// is still written; with it the same texts become errors and no output may remain. A case without
// warnings must succeed either way.
TEST(PatchtoolBuild, WarnsOfAWrongFolderAndStrictMakesItAFailure) {
  const std::string missing = " missing in --old; the patch will create them, and a checked one must then be absent";
  // Built once and written to both folders, so the two archives are equal to the byte.
  const std::string arch = BuildArchive({Plain("A", RandomBytes(300, 1)), Plain("B", "bee")}, kArchiveStamp);
  const std::vector<WarningCase> cases = {
      {"most targets missing in --old",
       [](Installations& in) {
         // One old file for three targets leaves 2 of 3 missing, more than half.
         in.Old("a.txt", "old a");
         for (const char* name : {"a.txt", "b.txt", "c.txt"}) in.New(name, "new");
       },
       "a.txt\nb.txt nocheck\nc.txt\n",
       [&](const Installations& in) { return std::vector<std::string>{in.oldDir + ": 2 of 3 targets are" + missing}; }},
      {"the only target missing in --old",
       [](Installations& in) { in.New("a.txt", "new"); },
       "a.txt\n",
       [](const Installations& in) {
         // Spelled out because a single target takes the singular, "target is" and "create it",
         // where the shared text has the plural.
         return std::vector<std::string>{
             in.oldDir + ": 1 of 1 target is missing in --old; the patch will create it, and a checked one must then "
                         "be absent"};
       }},
      {"half of the targets missing: no warning",
       [](Installations& in) {
         // 1 of 2 is exactly half, the largest share that brings no warning. The a.txt contents
         // differ so that no other warning appears.
         in.Old("a.txt", "old a");
         in.New("a.txt", "new");
         in.New("b.txt", "new");
       },
       "a.txt\nb.txt\n",
       [](const Installations&) { return std::vector<std::string>{}; }},
      {"no target differs",
       [&](Installations& in) {
         // With the archive, one target of each kind: nocheck, checked and archive. When all are
         // unchanged, one warning stands for the three that would name them singly.
         for (const char* name : {"a.txt", "b.exe"}) {
           in.Old(name, std::string("same ") + name);
           in.New(name, std::string("same ") + name);
         }
         in.Old("orvex.dat", arch);
         in.New("orvex.dat", arch);
       },
       "a.txt nocheck\nb.exe\norvex.dat archive\n",
       [](const Installations& in) {
         return std::vector<std::string>{"no target differs between --old " + in.oldDir + " and --new " + in.newDir +
                                         "; the patch would change nothing"};
       }},
      {"one target of two differs, by its last byte: only the unchanged one is named",
       [](Installations& in) {
         in.Old("a.txt", "same");
         in.New("a.txt", "same");
         // Both versions are 5 bytes long, so a comparison of sizes, or of all but the last byte,
         // would wrongly call b.txt unchanged.
         in.Old("b.txt", "old b");
         in.New("b.txt", "old c");
       },
       "a.txt\nb.txt\n",
       [](const Installations&) {
         return std::vector<std::string>{
             "a.txt: listed, but the same in --old and --new: the patch carries its 4 bytes for nothing (the "
             "updater finds it current)"};
       }},
      {"--old and --new the same folder, by another path",
       [](Installations& in) {
         in.Old("a.txt", "a");
         // The same folder spelled differently, which comparing the two texts would miss. Every
         // target is then unchanged too, yet only the warning about the folders is expected.
         in.newDir = in.oldDir + "/.";
       },
       "a.txt\n",
       [](const Installations& in) {
         return std::vector<std::string>{"--old " + in.oldDir + " and --new " + in.oldDir + "/. are the same folder"};
       }},
      {"two warnings",
       [](Installations& in) {
         // Nothing is put in the old folder, so both targets are missing there, and the second
         // also has a warning of its own. The one tied to a manifest line comes first.
         in.New("a.txt", "new");
         in.New("ORDER_DE.DOC", "new");
       },
       "a.txt\nORDER_DE.DOC nocheck\n",
       [&](const Installations& in) {
         return std::vector<std::string>{
             in.manifest + ":2: ORDER_DE.DOC: the updater deletes this file after the update",
             in.oldDir + ": 2 of 2 targets are" + missing};
       }},
  };
  for (const WarningCase& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (strict ? ", --strict" : ""));
      // Made anew for each run, as the patch written without --strict would otherwise still be
      // there when the strict run checks that no output exists.
      Installations in;
      c.fill(in);
      // Asked for after fill, which may change the folders that the texts name.
      std::vector<std::string> warnings = c.warnings(in);
      ProcessResult r = in.Build(c.manifest, strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
      std::string expected;
      // With --strict the word "warning: " goes and " (--strict)" is added at the end. Every
      // warning is still printed, not just the first.
      for (const std::string& w : warnings) expected += strict ? "patchtool: " + w + " (--strict)\n" : "patchtool: warning: " + w + "\n";
      EXPECT_EQ(r.err, expected);
      if (strict && !warnings.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(FileExists(in.out));
        EXPECT_EQ(LeftoverPartial(in.dir.path()), "");
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(EndsWithPatchMagic(ReadFile(in.out)));
      }
    }
  }
}

}  // namespace
