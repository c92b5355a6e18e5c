// `patchtool info` and `patchtool verify` on built patches: the JSON
// listing, the seal over the whole file or, from older builds, over the
// payload only, and every kind of damage named.
#include <gtest/gtest.h>

#include <filesystem>

#include "payload/payload.h"
#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// ---- info ----------------------------------------------------------------------

TEST(PatchtoolInfo, JsonListsTrailerSealAndEveryEntry) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a, longer");
  in.New("b.exe", RandomBytes(3000, 9));
  ASSERT_EQ(in.Build("a.txt nocheck\nb.exe\n").status, 0);
  // The expected numbers come from the test support's own reading of the same bytes, so the tool's
  // listing is compared with a second reader of the file rather than with constants that a change
  // of the stub would break.
  ParsedPatch p = ParsePatch(ReadFile(in.out));

  ProcessResult r = Tool({"info", "--json", in.out});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseJson(r.out);
  EXPECT_EQ(j["trailer"]["magic"].number, (int64_t)PATCH_MAGIC);
  EXPECT_EQ(j["trailer"]["entryCount"].number, 2);
  EXPECT_EQ(j["trailer"]["dirOffset"].number, p.trailer.dirOffset);
  // The type is checked beside the value because the seal's state has to be a JSON boolean, not a
  // string or a number that merely reads like one.
  EXPECT_EQ(j["sealed"].type, Json::BOOL);
  EXPECT_TRUE(j["sealed"].boolean);
  // This must be an assertion that stops the test, since the loop below indexes two entries in
  // both the listing and the parsed patch.
  ASSERT_EQ(j["entries"].items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Json& e = j["entries"][i];
    EXPECT_EQ(e["name"].text, EntryNameOf(p.entries[i]));
    EXPECT_EQ(e["flags"].number, p.entries[i].flags);
    EXPECT_EQ(e["size"].number, p.entries[i].size);
    EXPECT_EQ(e["dataOffset"].number, p.entries[i].dataOffset);
    EXPECT_EQ(e["oldCRC"].number, p.entries[i].oldCRC);
    EXPECT_EQ(e["newCRC"].number, p.entries[i].newCRC);
  }

  // Without the seal (another builder's payload) the same fields, unsealed.
  std::string unsealed = BuildPatch(kStub, {{"a.txt", 0, Checksum("x"), PF_NOCHECK, "x"}}, false);
  // The final false given to BuildPatch leaves the seal out. The entry's third value is its
  // newCRC, here the checksum of the one-byte block, which the listing has to repeat below.
  WriteFile(in.dir / "unsealed", unsealed);
  r = Tool({"info", "--json", in.dir / "unsealed"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = ParseJson(r.out);
  EXPECT_FALSE(j["sealed"].boolean);
  EXPECT_EQ(j["entries"][0]["newCRC"].number, Checksum("x"));
}

TEST(PatchtoolInfo, RefusesAFileWithoutPatchTrailer) {
  TempDir dir;
  WriteFile(dir / "plain", kStub);
  ProcessResult r = Tool({"info", dir / "plain"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(Lines(r.err).size(), 1u);
  EXPECT_NE(r.err.find(dir / "plain"), std::string::npos);
  EXPECT_NE(r.err.find(": not a patch, or cut short (no trailer at its end)"), std::string::npos) << r.err;
}

// ---- verify --------------------------------------------------------------------

struct VerifyFixture {
  Installations in;
  ParsedPatch p;
  // Each fixture builds the same two blocks from fixed seeds, so a position worked out on one
  // fixture is valid in the bytes of another. The status is checked with EXPECT because
  // googletest's ASSERT macros return from the function and cannot be used in a constructor.
  VerifyFixture() {
    in.New("a.txt", RandomBytes(2000, 11));
    in.New("b.txt", RandomBytes(3000, 12));
    EXPECT_EQ(in.Build("a.txt nocheck\nb.txt nocheck\n").status, 0);
    p = ParsePatch(ReadFile(in.out));
  }
};

TEST(PatchtoolVerify, SoundPatchIsOk) {
  VerifyFixture f;
  ProcessResult r = Tool({"verify", f.in.out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
}

TEST(PatchtoolVerify, ReportsDamageToBlockDirectoryTrailerAndSeal) {
  VerifyFixture ref;
  // Entries stand in manifest order, so index 1 is b.txt. The reference points into ref, which
  // therefore has to live as long as the positions are being worked out.
  const PatchEntry& b = ref.p.entries[1];
  const uint64_t length = ref.p.bytes.size();
  const uint64_t dir = ref.p.trailer.dirOffset;
  // One byte to change and what verify has to say about it. The position counts from the start of
  // the file, and the mask is XORed into the byte, so it must not be zero or the patch would stay
  // sound.
  struct Damage {
    const char* what;
    uint64_t position;
    uint8_t mask;
    std::vector<std::string> faults;  // each on a line of its own, in order
  };
  // A bit of the covered count that is set: cleared, the count is smaller
  // and the seal reads as an older build's over fewer bytes, which do not
  // match (set, it would announce more bytes than the file holds: no seal).
  const uint8_t coveredBit = (uint8_t)(ref.p.seal.covered & (0u - ref.p.seal.covered));
  // A number ANDed with its negative keeps only its lowest set bit: 0x1234 gives 0x04. The cast
  // keeps the low byte, so a count whose lowest set bit lies above bit 7 would give a mask of 0
  // and change nothing, which this assertion catches.
  ASSERT_NE(coveredBit, 0) << "the count's low byte has a bit set";
  // The seal does not match in every case; the fault named is the first
  // part whose own test fails, and the seal only when none does.
  const std::vector<Damage> cases = {
      {"program", 10, 0x01, {"(seal)"}},
      {"block", b.dataOffset + 1234, 0x01, {"(b.txt: checksum)"}},
      {"directory: a checksum", dir + 20, 0x01, {"(a.txt: checksum)"}},
      {"directory: a flag", dir + kEntrySize + 33, 0x01, {"(b.txt: flags)"}},
      {"directory: a name", dir + 0, 'a' ^ '/', {"(entry 0: name)"}},
      // Two entries become one: only the seal can tell.
      {"trailer: entry count", length - kTrailerSize + 4, 0x03, {"(seal)"}},
      {"trailer: no entries", length - kTrailerSize + 4, 0x02, {"announces 0 entries"}},
      {"trailer: magic", length - kTrailerSize, 0x80, {"not a patch, or cut short (no trailer at its end)"}},
      {"seal: checksum", length - kTrailerSize - 4, 0x01, {"(seal)"}},
      {"seal: covered count", length - kTrailerSize - 8, coveredBit, {"(seal)"}},
  };
  // The positions follow the layout: the second directory entry starts kEntrySize after the first,
  // and the seal's covered count and checksum are the two 4-byte fields just before the trailer.
  // The masks are chosen for their result: the entry count 2 becomes 1 with 0x03 and 0 with 0x02,
  // and the first letter of a.txt becomes a slash, which no plain file name can hold.
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    // A new patch for each case keeps the damage from adding up, so the fault reported belongs to
    // this one byte.
    VerifyFixture f;
    std::string bytes = f.p.bytes;
    bytes[d.position] ^= (char)d.mask;
    WriteFile(f.in.out, bytes);
    ProcessResult r = Tool({"verify", f.in.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = Lines(r.err);
    // Equal counts are required before the loop, which uses one index for both lists. It also
    // means that a further complaint about the same damage fails the case.
    ASSERT_EQ(lines.size(), d.faults.size()) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(f.in.out), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(d.faults[i]), std::string::npos) << lines[i];
    }
  }
}

TEST(PatchtoolVerify, NamesEveryDamagedEntryOfAnUnsealedPatch) {
  TempDir dir;
  std::vector<TestEntry> entries = {{"a.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 1)},
                                    {"b.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 2)},
                                    {"c.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 3)}};
  // The checksums are taken before any byte is changed, so each entry is sound until the two flips
  // below.
  for (TestEntry& e : entries) e.newCRC = Checksum(e.block);
  std::string bytes = BuildPatch(kStub, entries, false);
  // The blocks follow the stub back to back, 500 bytes each: a.txt at 0 to 499, b.txt at 500 to
  // 999, c.txt at 1000 to 1499. With a sound entry between two damaged ones, the test shows that
  // checking goes on past the first fault and leaves b.txt out.
  bytes[kStub.size() + 10] ^= 0x40;         // inside a.txt's block
  bytes[kStub.size() + 1000 + 499] ^= 0x40;  // the last byte of c.txt's block
  WriteFile(dir / "patch", bytes);
  ProcessResult r = Tool({"verify", dir / "patch"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find("(a.txt: checksum)"), std::string::npos);
  EXPECT_NE(lines[1].find("(c.txt: checksum)"), std::string::npos);
}

// ---- info and the seal -----------------------------------------------------------

TEST(PatchtoolInfo, SealOverTheWholeFileIsShownAndADamagedOneFails) {
  struct Case {
    const char* what;
    int64_t position;  // -1: undamaged
    const char* fault;  // on standard error
  };
  const VerifyFixture ref;
  const Case cases[] = {
      {"sound", -1, nullptr},
      {"program", 10, "damaged (seal)"},
      {"block", ref.p.entries[1].dataOffset + 7, "damaged (b.txt: checksum)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VerifyFixture f;
    std::string bytes = f.p.bytes;
    // The undamaged case has to skip this step, as its position of -1 is no index into the bytes.
    if (c.position >= 0) bytes[c.position] ^= 0x01;
    WriteFile(f.in.out, bytes);
    // The seal covers all that lies before it, stub included, so the count is the file's length
    // less the trailer and the seal itself.
    const std::string covered = std::to_string(bytes.size() - kTrailerSize - kSealSize);
    ProcessResult text = Tool({"info", f.in.out});
    ProcessResult json = Tool({"info", "--json", f.in.out});
    // The checksum expected here is the stored one from the seal, also when the file is damaged.
    // The mismatch is told by the words after it, not by another number.
    std::string line = "sealed: yes (the whole file: " + covered + " bytes covered, checksum " +
                       Hex(f.p.seal.checksum) + ")" +
                       (c.fault ? ", but it does not match: the patch is damaged" : "") + "\n";
    EXPECT_NE(StreamAsText(text.out).find(line), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("updater: " + std::to_string(kStub.size()) + " bytes"), std::string::npos) << text.out;
    // The listing is parsed in the damaged cases too: info still prints all of it and reports the
    // damage through the matches field, standard error and its status.
    Json j = ParseJson(json.out);
    EXPECT_TRUE(j["sealed"].boolean);
    EXPECT_EQ(j["seal"]["covered"].number, (int64_t)(bytes.size() - kTrailerSize - kSealSize));
    EXPECT_TRUE(j["seal"]["wholeFile"].boolean);
    EXPECT_EQ(j["seal"]["matches"].boolean, c.fault == nullptr);
    // Both output forms go through the same checks, so the text and the JSON listing cannot differ
    // in status or in the fault they name.
    for (const ProcessResult* r : {&text, &json}) {
      if (c.fault == nullptr) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err, "");
      } else {
        EXPECT_EQ(r->status, 1);
        ASSERT_EQ(Lines(r->err).size(), 1u) << r->err;
        EXPECT_NE(r->err.find(f.in.out), std::string::npos) << r->err;
        EXPECT_NE(r->err.find(c.fault), std::string::npos) << r->err;
      }
    }
  }
}

TEST(PatchtoolInfo, OlderBuildsSealOverThePayloadOnlyIsAcceptedAndShownAsSuch) {
  TempDir dir;
  std::vector<TestEntry> entries = {{"a.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 1)}};
  entries[0].newCRC = Checksum(entries[0].block);
  std::string bytes = BuildPatchWithPayloadSeal(kStub, entries);
  WriteFile(dir / "patch", bytes);
  // Here the stub's length is taken off as well, which is the one difference from the count of a
  // seal over the whole file.
  const std::string covered = std::to_string(bytes.size() - kTrailerSize - kSealSize - kStub.size());
  ProcessResult info = Tool({"info", dir / "patch"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("sealed: yes (the payload only, as older builds seal it: " + covered + " bytes covered"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("updater: " + std::to_string(kStub.size()) + " bytes"), std::string::npos) << info.out;
  ProcessResult verify = Tool({"verify", dir / "patch"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "ok\n");
  // A sound patch with this seal still passes with status 0 and "ok", but unlike a fully sealed
  // one it leaves a note on standard error.
  EXPECT_NE(verify.err.find("over the payload only"), std::string::npos) << verify.err;
  // Its payload damaged: the part is named, by both commands.
  bytes[kStub.size() + 3] ^= 0x01;
  // Offset 3 behind the stub lies inside a.txt's 500-byte block, so the entry's own checksum fails
  // and the entry is named instead of the seal.
  WriteFile(dir / "patch", bytes);
  for (const char* command : {"info", "verify"}) {
    ProcessResult r = Tool({command, dir / "patch"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("damaged (a.txt: checksum)"), std::string::npos) << command << ": " << r.err;
  }
}

}  // namespace
