// The tool's texts across its commands: a file that is no patch or no
// archive says why, counts take the number they need, control bytes in
// names are shown escaped; and bad usage is status 2 with one line.
#include <gtest/gtest.h>

#include <filesystem>

#include "payload/payload.h"
#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The delta tests' first resource.
const std::string kA = RandomBytes(3000, 21);

// ---- texts -------------------------------------------------------------------------------

TEST(PatchtoolTexts, AFileCutShortOrForeignIsNotAPatch) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  ASSERT_EQ(in.Build("a.txt\n").status, 0);
  const std::string patch = ReadFile(in.out);
  // The trailer is looked for at the very end of the file, so losing a single byte is enough to
  // lose it. Five bytes are fewer than a trailer has, and the empty file has none to read; both
  // must give the same message as the others.
  const std::map<std::string, std::string> files = {
      {"cut short by one byte", patch.substr(0, patch.size() - 1)},
      {"cut to five bytes", patch.substr(0, 5)},
      {"the updater alone", kStub},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    WriteFile(in.dir / "file", bytes);
    // All the commands that read a patch have to refuse it in the same words. The file's name is
    // added last, so check gets its folder option before it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"info", "--json"}, {"verify"},
                                                 {"check", "--dir", in.oldDir}}) {
      SCOPED_TRACE(args.front());
      std::vector<std::string> command = args;
      command.push_back(in.dir / "file");
      ProcessResult r = Tool(command);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "patchtool: " + in.dir / "file" + ": not a patch, or cut short (no trailer at its end)\n");
    }
  }
}

TEST(PatchtoolTexts, AFileThatIsNoArchiveSaysWhy) {
  TempDir dir;
  // Makes a header of 25 bytes with the resource count at 17 and the directory's offset at 21,
  // copied in the host's byte order. The letters in the rest are filler, so the reasons below rest
  // on these two numbers and the file's length.
  auto header = [](uint32_t count, uint32_t dirOffset) {
    std::string h(25, 'x');
    memcpy(h.data() + 17, &count, 4);
    memcpy(h.data() + 21, &dirOffset, 4);
    return h;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  // An offset of 3 lies inside the 25-byte header. In the last case the directory starts where it
  // may, but 16793088 entries of 46 bytes need about 772 million bytes and the file has 4025.
  const Case cases[] = {
      {"shorter than a header", "# notes\n", "shorter than the 25-byte header"},
      {"a directory over the header", header(1, 3) + std::string(100, '\0'), "its directory would overlap its header"},
      {"a count that means nothing", header(16793088, 25) + RandomBytes(4000, 5),
       "its directory would reach past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "file", c.bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"archive", "list", dir / "file"}, {"archive", "list", "--json", dir / "file"},
          {"archive", "verify", dir / "file"}, {"archive", "extract", dir / "file", dir / "out"}}) {
      SCOPED_TRACE(args[1]);
      ProcessResult r = Tool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "patchtool: " + dir / "file" + ": not a resource archive (" + c.reason + ")\n");
      EXPECT_EQ(r.out, "");
      // Extraction must judge the archive before it makes its target folder, so a refused file
      // leaves nothing behind.
      EXPECT_FALSE(FileExists(dir / "out"));
    }
  }
}

TEST(PatchtoolTexts, CountsTakeTheNumberTheyNeed) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  ProcessResult r = in.Build("a.txt\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(in.out + ": 1 target, "), std::string::npos) << r.out;
  in.New("b.txt", "b");
  r = in.Build("a.txt\nb.txt nocheck\n");
  EXPECT_NE(r.out.find(in.out + ": 2 targets, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  b.txt           nocheck                  1 byte   old"), std::string::npos) << r.out;
  // Building again with one target overwrites the patch of two, so that the info and check calls
  // below meet the singular.
  in.Build("a.txt\n");

  r = Tool({"info", in.out});
  EXPECT_NE(r.out.find(", 1 entry, directory at "), std::string::npos) << r.out;
  r = Tool({"check", "--dir", in.oldDir, in.out});
  EXPECT_EQ(Lines(r.out).back(), "the update would succeed: 1 of 1 target to write") << r.out;

  WriteFile(in.dir / "one.dat", BuildArchive({Plain("Only", "x")}));
  r = Tool({"archive", "list", in.dir / "one.dat"});
  EXPECT_NE(r.out.find(", 1 resource, directory at "), std::string::npos) << r.out;
  r = Tool({"archive", "extract", in.dir / "one.dat", in.dir / "out"});
  EXPECT_EQ(Lines(r.out).front(), "1 resource extracted to " + in.dir / "out") << r.out;
}

// True when `text` holds a control byte other than the line ends.
bool HasRawControlBytes(const std::string& text) {
  // The bytes are read as unsigned because a signed char holds those from 0x80 as negative
  // numbers, and they would pass for control bytes. DEL, 0x7F, lies outside the low range and
  // needs its own test.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
  return false;
}

TEST(PatchtoolTexts, ControlBytesInNamesAreShownEscaped) {
  // The name holds the terminal sequence that clears the screen and a bell, so printing it raw
  // would act on the terminal. The second string is the same name as visible text, with a
  // backslash, an x and two hex digits for each control byte.
  const std::string evil = "Evil\x1b[2J\x07", shown = "Evil\\x1b[2J\\x07";
  // An archive that holds the name, and a patch whose delta adds it.
  ArchiveBuild b;
  ProcessResult r = b.Run({Plain("A", kA)}, {Plain("A", kA), Plain(evil, "boo"), Plain("Del\x7f", "d")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string archive = b.in.newDir + "/orvex.dat", patch = b.in.out;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // in standard output or error
  };
  const std::vector<Case> cases = {
      {"archive list", {"archive", "list", archive}, shown},
      {"archive list, DEL", {"archive", "list", archive}, "Del\\x7f"},
      {"build", {"build", "--stub", b.in.stub, "--old", b.in.oldDir, "--new", b.in.newDir, "--manifest", b.in.manifest,
                 "-o", b.in.out}, ""},
      {"info", {"info", patch}, shown},
      {"check", {"check", "--dir", b.in.oldDir, patch}, "    add " + shown},
      {"a missing file named so", {"info", b.in.dir / evil}, b.in.dir / shown + ": cannot open for reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult run = Tool(c.args);
    EXPECT_FALSE(HasRawControlBytes(run.out)) << run.out;
    EXPECT_FALSE(HasRawControlBytes(run.err)) << run.err;
    // Listings go to standard output and errors to standard error, so both are searched together.
    // The build case expects an empty text, which is found in anything; for that one only the two
    // checks above count.
    EXPECT_NE((run.out + run.err).find(c.expected), std::string::npos) << run.out << run.err;
  }

  // A damaged resource of that name, and a manifest line with one.
  std::string damaged = ReadFile(archive);
  ArchiveView view = ParseArchive(damaged);
  // Entry 1 is the resource with the control bytes, as A comes first. Flipping a bit of its first
  // data byte leaves the directory intact, so verify can still read the name it has to report.
  damaged[view.entries[1].offset] ^= 1;
  WriteFile(b.in.dir / "damaged.dat", damaged);
  r = Tool({"archive", "verify", b.in.dir / "damaged.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(HasRawControlBytes(r.err)) << r.err;
  EXPECT_NE(r.err.find("resource " + shown + ": checksum"), std::string::npos) << r.err;
  r = b.in.Build("a\x1b[31m.txt\n");
  EXPECT_EQ(r.err, "patchtool: " + b.in.manifest +
                       ":1: target name 'a\\x1b[31m.txt' is not a plain file name (the updater refuses it)\n");

  // A patch of another builder whose entry name holds one.
  std::string foreign = BuildPatch(kStub, {{"a\x1b" "b", 0, Checksum("x"), PF_NOCHECK, "x"}}, false);
  // The entry's name is the three bytes a, 0x1B and b. Its literal is written in two pieces
  // because a hex escape takes in all hex digits that follow, and the letter b is one.
  WriteFile(b.in.dir / "foreign", foreign);
  r = Tool({"info", b.in.dir / "foreign"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(HasRawControlBytes(r.out)) << r.out;
  EXPECT_NE(r.out.find("  a\\x1bb  "), std::string::npos) << r.out;

  // JSON escapes them as JSON does, and reads back to the name.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"archive", "list", "--json", archive},
                                               {"info", "--json", patch}}) {
    SCOPED_TRACE(args[1]);
    r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(HasRawControlBytes(r.out)) << r.out;
    // JSON has its own escape of four hex digits, so the form differs from the one in the text
    // output. Reading the listing back below has to give the raw name again.
    EXPECT_NE(r.out.find("\"Evil\\u001b[2J\\u0007\""), std::string::npos) << r.out;
  }
  Json listed = ParseJson(Tool({"archive", "list", "--json", archive}).out);
  EXPECT_EQ(listed["resources"][1]["name"].text, evil);

  // Names in JSON are UTF-8: a UTF-8 name as it is (a character beyond
  // U+FFFF too, never as two escaped halves), a byte of no UTF-8 sequence
  // as the lone surrogate U+DC00 + the byte.
  std::string named = BuildPatch(kStub, {{"\xC3\x9C" "ber.txt", 0, Checksum("x"), PF_NOCHECK, "x"},
                                         {"caf\xE9.txt", 0, Checksum("y"), PF_NOCHECK, "y"},
                                         {"\xF0\x9F\x98\x80.txt", 0, Checksum("z"), PF_NOCHECK, "z"}}, false);
  // The byte 0xE9 would begin a sequence of three, but a full stop follows it, so it stands alone
  // and becomes U+DC00 + 0xE9 = U+DCE9. The third name begins with U+1F600, which has to appear as
  // its four UTF-8 bytes.
  WriteFile(b.in.dir / "named", named);
  r = Tool({"info", "--json", b.in.dir / "named"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"\xC3\x9C" "ber.txt\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"caf\\udce9.txt\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"\xF0\x9F\x98\x80.txt\""), std::string::npos) << r.out;
}

// ---- usage -------------------------------------------------------------------------------

TEST(PatchtoolUsage, BadUsageIsStatus2WithOneLine) {
  // Each line breaks one rule of usage: no command or an unknown one, an option without its value,
  // an unknown option, or too few or too many names.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"build", "--stub", "s", "--old", "o", "--new", "n", "--manifest", "m"},  // no -o
      {"build", "--stub"},
      {"info"},
      {"info", "--bogus", "x"},
      {"verify", "a", "b"},
      {"check", "patch"},
      {"archive"},
      {"archive", "pack", "x"},
      {"archive", "pack", "-o", "out.dat"},
      {"archive", "pack", "x", "y", "-o", "out.dat"},
      {"archive", "extract", "--force"},
      {"archive", "extract", "only-one"},
      {"demo"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    ProcessResult r = Tool(args);
    // Status 2 sets a wrong command line apart from status 1, which the tests above expect for a
    // file that cannot be used. The single line on standard error also rules out a long help text.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
