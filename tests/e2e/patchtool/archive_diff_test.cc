// `patchtool archive diff` on a table of archive pairs: every kind of
// difference named on its own line, equal archives by content (also when
// laid out otherwise), the exit status and the JSON form.
#include <gtest/gtest.h>

#include "tests/support/archive_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;

namespace {

TEST(ArchiveDiff, NamesEveryDifferenceAndExitsByContent) {
  struct Case {
    const char* what;
    std::string a, b;
    std::vector<std::string> lines;  // standard output, the count line included
  };
  // x and y are equally long, so putting one in place of the other leaves the size alone and shows
  // in the checksum; z is shorter, which gives the "size 400 -> 300" line.
  const std::string x = RandomBytes(400, 1), y = RandomBytes(400, 2), z = RandomBytes(300, 3);
  const std::string w1 = RandomBytes(256, 4), w2 = RandomBytes(256, 5);
  // B and A again, but laid out with a gap between them and bytes behind the
  // directory: the same content.
  std::string spaced = AssembleArchive(std::string(25, '\0') + x + "gap!" + y,
                                       {Entry("A", 25, 400, 0, 0), Entry("B", 429, 400, 0, 0)}, 0x01020304, "tail");
  // Only the first byte of the file changes, so the signature is the one thing that differs from
  // the archive built from the same resource.
  std::string otherSignature = BuildArchive({Plain("A", x)});
  otherSignature[0] = 'X';
  // The expected sizes of the bitmap case follow from w1 and w2: appending w2 takes the collection
  // from 302 to 598 bytes, which is 296 more, the bitmap's 256 and 40 beside them.
  const std::vector<Case> cases = {
      {"equal", BuildArchive({Plain("A", x), Plain("B", y)}), BuildArchive({Plain("A", x), Plain("B", y)}),
       {"equal by content"}},
      {"equal, laid out otherwise", BuildArchive({Plain("A", x), Plain("B", y)}), spaced, {"equal by content"}},
      {"a collection that moved is equal", BuildArchive({Plain("A", x), Bitmaps("WallBitmaps", {w1, w2})}),
       BuildArchive({Plain("A", y), Bitmaps("WallBitmaps", {w1, w2})}),
       {"changed: A: checksum " + std::string(""), "1 difference"}},
      {"header", BuildArchive({Plain("A", x)}, 0x01020304), BuildArchive({Plain("A", x)}, kArchiveStamp),
       {"stamp: 0x01020304 -> 0xFD3964AC", "1 difference"}},
      {"signature", BuildArchive({Plain("A", x)}), otherSignature,
       {"signature: Tarqs:Orvex\\x1a -> Xarqs:Orvex\\x1a", "1 difference"}},
      {"added and removed", BuildArchive({Plain("A", x), Plain("Gone", y)}), BuildArchive({Plain("A", x), Plain("New", y)}),
       {"removed: Gone", "added: New", "2 differences"}},
      {"size, aux and spelling", BuildArchive({Plain("A", x, 1), Plain("B", y)}),
       BuildArchive({Plain("a", x, 2), Plain("B", z)}),
       {"renamed: A -> a", "changed: A: aux 1 -> 2", "changed: B: size 400 -> 300", "3 differences"}},
      {"bitmaps appended", BuildArchive({Bitmaps("WallBitmaps", {w1})}), BuildArchive({Bitmaps("WallBitmaps", {w1, w2})}),
       {"changed: WallBitmaps: size 302 -> 598", "1 difference"}},
      {"moved in file order", BuildArchive({Plain("A", x), Plain("B", y), Plain("C", z)}),
       BuildArchive({Plain("A", x), Plain("C", z), Plain("B", y)}),
       {"moved: the file order differs from B on (C comes there)", "1 difference"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "a.dat", c.a);
    WriteFile(dir / "b.dat", c.b);
    ProcessResult r = Tool({"archive", "diff", dir / "a.dat", dir / "b.dat"});
    EXPECT_EQ(r.err, "");
    // Equal archives print a single line, while a pair that differs prints at least one difference
    // and then the count, so the number of expected lines also tells the exit status.
    EXPECT_EQ(r.status, c.lines.size() == 1 ? 0 : 1);
    std::vector<std::string> lines = Lines(r.out);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(lines.size(), c.lines.size()) << r.out;
    // rfind from position 0 matches only at the start of the line, so an expected line is a
    // prefix: the checksum case can leave out the two values.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
  }
}

TEST(ArchiveDiff, JsonGivesEachDifferenceWithItsKind) {
  TempDir dir;
  WriteFile(dir / "a.dat", BuildArchive({Plain("A", "aa", 1), Plain("Gone", "g")}));
  // Against a.dat this changes the stamp, changes A's aux with its bytes kept, and drops Gone:
  // three kinds of difference, expected below in that order. a.dat has the builder's default
  // stamp, 0x01020304.
  WriteFile(dir / "b.dat", BuildArchive({Plain("A", "aa", 3)}, kArchiveStamp));
  ProcessResult r = Tool({"archive", "diff", "--json", dir / "a.dat", dir / "b.dat"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "{\"equal\": false, \"differences\": ["
            "{\"kind\": \"stamp\", \"resource\": \"\", \"text\": \"stamp: 0x01020304 -> 0xFD3964AC\"}, "
            "{\"kind\": \"aux\", \"resource\": \"A\", \"text\": \"changed: A: aux 1 -> 3\"}, "
            "{\"kind\": \"removed\", \"resource\": \"Gone\", \"text\": \"removed: Gone\"}]}\n");
  // A byte for byte copy makes the pair equal; the JSON form then still prints its list, empty,
  // and the status turns to 0.
  WriteFile(dir / "b.dat", ReadFile(dir / "a.dat"));
  r = Tool({"archive", "diff", "--json", dir / "a.dat", dir / "b.dat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"equal\": true, \"differences\": []}\n");
  // A missing second archive is a usage error with a status of its own, so a caller can tell it
  // from the 1 of archives that differ.
  EXPECT_EQ(Tool({"archive", "diff", dir / "a.dat"}).status, 2);
}

}  // namespace
