// The shared block: texts and archives that are alike join it and the patch
// runs as the classic one, a block too large or too random stays on its
// own, damage to it is refused before anything is written, and the decoder
// takes slices of its content only where they lie inside it.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format
#include <zstd.h>

#include <memory>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>

#include "codec/decode.h"
#include "tests/support/demo_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "checksum/crc.h"
#include "tools/memory_file.h"

namespace fs = std::filesystem;
using namespace testsupport;
using tool::MemoryFile;

namespace {

using Files = std::map<std::string, std::string>;

// Text of `words` words from one small vocabulary: texts of one seed family
// are alike, as the documents of one release are.
std::string Prose(size_t words, uint32_t seed, const std::string& version) {
  static const char* const kWords[] = {"the",   "archive", "update", "version", "player", "level",  "resource",
                                       "file",  "folder",  "patch",  "game",    "map",    "sound",  "enemy",
                                       "items", "door",    "key",    "light",   "save",   "options"};
  std::string bytes = RandomBytes(words, seed), text;
  for (size_t i = 0; i < words; ++i) {
    text += kWords[(unsigned char)bytes[i] % 20];
    text += (i % 12 == 11) ? ".\n" : " ";
    if (i % 40 == 39) text += "Orvex " + version + "\n";
  }
  return text;
}

void PackArchive(const Files& resources, const std::string& dir, const std::string& out) {
  fs::create_directories(dir);
  for (const auto& [name, content] : resources) WriteFile(dir + "/" + name, content);
  ProcessResult r = Tool({"archive", "pack", dir, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A pair whose texts and archives are alike, with one text too large to
// join and one random file; its classic and compact patches.
struct SharedPair {
  TempDir dir;
  std::string oldDir = dir / "old", newDir = dir / "new", manifest = dir / "manifest";
  std::string classic = dir / "classic", compact = dir / "compact";
};

SharedPair& Pair() {
  // Owned until the program ends, so that its folder goes with it.
  static std::unique_ptr<SharedPair> pair = [] {
    auto p = std::make_unique<SharedPair>();
    fs::create_directories(p->oldDir);
    fs::create_directories(p->newDir);
    for (const char* v : {"1.00", "1.10"}) {
      const std::string version = v, into = version == "1.00" ? p->oldDir : p->newDir;
      WriteFile(into + "/readme.txt", Prose(3000, 1, version));
      WriteFile(into + "/notes.txt", Prose(2500, 2, version));
      WriteFile(into + "/license.txt", Prose(2000, 3, version));
      for (int a = 0; a < 2; ++a) {
        Files resources;
        for (int r = 0; r < 3; ++r)
          resources["part" + std::to_string(r) + ".txt"] = Prose(1500, 10 * a + r + 10, version);
        PackArchive(resources, p->dir / ("res" + std::to_string(a) + version),
                    into + "/game" + std::to_string(a) + ".dat");
      }
    }
    // Too large to join: more than the shared block may hold, though alike.
    WriteFile(p->newDir + "/big.txt", Prose(kMaxSharedLength / 5, 4, "1.10"));
    EXPECT_GT(fs::file_size(p->newDir + "/big.txt"), (uintmax_t)kMaxSharedLength);
    // Nothing to gain: random bytes stay as they are.
    WriteFile(p->newDir + "/data.bin", RandomBytes(3000, 5));
    WriteFile(p->manifest,
              "readme.txt nocheck\nnotes.txt nocheck\nlicense.txt nocheck\nbig.txt nocheck\ndata.bin nocheck\n"
              "game0.dat archive\ngame1.dat archive\n");
    for (const std::string& out : {p->classic, p->compact}) {
      std::vector<std::string> args{"build", "--stub", ORVEXUPD_PATH, "--old", p->oldDir, "--new", p->newDir,
                                    "--manifest", p->manifest, "-o", out};
      if (out == p->classic) args.push_back("--classic");
      ProcessResult r = Tool(args);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return p;
  }();
  return *pair;
}

// The JSON object of the entry named `name` in `info --json`'s output.
std::string EntryJson(const std::string& json, const std::string& name) {
  size_t at = json.find("{\"name\": \"" + name + "\"");
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return "";
  size_t end = json.find("{\"name\": ", at + 1);
  return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

uint64_t Field(const std::string& entry, const std::string& key) {
  size_t field = entry.find("\"" + key + "\": ");
  EXPECT_NE(field, std::string::npos) << key << " in " << entry;
  return field == std::string::npos ? 0 : std::stoull(entry.substr(field + key.size() + 4));
}

// The damaged patch `bytes` refused before the verification, with `reason`,
// the folder left as it was, and `verify` refusing it too.
void ExpectRefusedBeforeTheVerification(const SharedPair& pair, const std::string& bytes, const std::string& reason,
                                        const std::string& patch, const std::string& folder) {
  WriteFile(patch, bytes);
  fs::permissions(patch, fs::perms(0755));
  Install(ReadFolder(pair.oldDir), folder);
  ProcessResult r = RunProgram({patch}, "y", folder);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(ExpectedStream(">>> Error: Patch file is damaged (" + reason + "). <<<")), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Verifying"), std::string::npos) << "refused before the verification";
  EXPECT_EQ(ReadFolder(folder), ReadFolder(pair.oldDir));
  ProcessResult verify = Tool({"verify", patch});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.err.find(reason), std::string::npos) << verify.err;
}

TEST(SharedBlock, TextsAndArchivesJoinAndThePatchRunsAsTheClassicOne) {
  SharedPair& pair = Pair();
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  // The shared block is the directory's first entry and no target.
  ASSERT_EQ(json.find("{\"name\": \"shared block\""), json.find("{\"name\": ")) << json;
  EXPECT_EQ(Field(EntryJson(json, "shared block"), "flags"), (uint64_t)(PF_SHARED | PF_CODED));
  for (const char* name : {"readme.txt", "notes.txt", "license.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(EntryJson(json, name).find("\"coding\": \"shared\""), std::string::npos) << json;
  }
  for (const char* name : {"game0.dat", "game1.dat"}) {
    SCOPED_TRACE(name);
    const std::string entry = EntryJson(json, name);
    EXPECT_NE(entry.find("\"coding\": \"archive\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"shared\": {"), std::string::npos) << entry;
  }
  const std::string big = EntryJson(json, "big.txt");
  EXPECT_NE(big.find("\"coding\": \"zstd\""), std::string::npos) << big;
  EXPECT_EQ(big.find("\"shared\""), std::string::npos) << big;
  EXPECT_EQ(EntryJson(json, "data.bin").find("\"coding\""), std::string::npos) << "random bytes stay as they are";
  EXPECT_EQ(Tool({"verify", pair.compact}).out, "ok\n");

  // The same run as the classic patch's, and the new installation after it.
  TempDir work;
  const Files installed = ReadFolder(pair.oldDir);
  Install(installed, work / "a");
  Install(installed, work / "b");
  ProcessResult classic = RunProgram({pair.classic}, "y", work / "a");
  ProcessResult compact = RunProgram({pair.compact}, "y", work / "b");
  EXPECT_EQ(compact.status, 0) << compact.out;
  EXPECT_EQ(compact.status, classic.status);
  EXPECT_EQ(Masked(compact.out, pair.compact), Masked(classic.out, pair.classic));
  const Files result = ReadFolder(work / "b"), wanted = ReadFolder(pair.newDir);
  EXPECT_EQ(result, ReadFolder(work / "a"));
  for (const char* name : {"readme.txt", "notes.txt", "license.txt", "big.txt", "data.bin"})
    EXPECT_TRUE(result.at(name) == wanted.at(name)) << name;
  // A second run finds everything current.
  ProcessResult again = RunProgram({pair.compact}, "y", work / "b");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(ReadFolder(work / "b"), result);
}

TEST(SharedBlock, VersionCountsTargetsWithoutIt) {
  SharedPair& pair = Pair();
  // Both patches carry the same targets; only the compact one has the shared block as an entry too.
  auto payloadLine = [](const std::string& patch) {
    TempDir folder;
    const std::string out = StreamAsText(RunProgram({patch, "--version"}, "", folder.path()).out);
    return std::regex_replace(out.substr(out.find('\n') + 1), std::regex("seal 0x[0-9A-F]{8}"), "seal S");
  };
  const std::string classic = payloadLine(pair.classic);
  EXPECT_NE(classic.find(" targets\n"), std::string::npos) << classic;
  EXPECT_EQ(payloadLine(pair.compact), classic);
}

TEST(SharedBlock, DamageToItIsRefusedBeforeAnythingNamingIt) {
  SharedPair& pair = Pair();
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  const std::string bytes = ReadFile(pair.compact);
  const std::string entry = EntryJson(json, "shared block");
  const uint64_t offset = Field(entry, "dataOffset"), size = Field(entry, "size");
  MemoryFile blockFile(bytes.substr(offset, size));
  CodedHeader header;
  ASSERT_EQ(ReadCodedHeader(blockFile.file(), 0, (uint32_t)size, &header), DECODE_DONE);
  // A frame byte changed and the coded checksum made to match it: only the
  // decoding sees the damage.
  std::string frameOnly = bytes;
  frameOnly[offset + header.headerLength + header.codedLength / 2] ^= 0x5A;
  PutU32(reinterpret_cast<uint8_t*>(&frameOnly[offset + header.headerLength - 4]),
         Checksum(frameOnly.substr(offset + header.headerLength, header.codedLength)));
  std::string flipped = bytes;
  flipped[offset + size / 2] ^= 0x20;
  std::string wrongChecksum = bytes;
  const uint64_t directory = Field(json, "dirOffset");
  wrongChecksum[directory + 20] ^= 0x01;  // the first entry's newCRC
  struct Case {
    const char* what;
    std::string patch;
    const char* reason;
  } cases[] = {
      {"a byte of its coded data", flipped, "shared block: checksum"},
      {"its frame, the coded checksum matching", frameOnly, "shared block: coded data"},
      // The block leaves its decoded checksum out: the entry's is the one
      // its content is held to.
      {"its entry's checksum", wrongChecksum, "shared block: coded data"},
  };
  TempDir work;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefusedBeforeTheVerification(pair, c.patch, c.reason, work / ("patch" + std::to_string(n)),
                                       work / ("game" + std::to_string(n)));
    ++n;
  }
}

// The entry named `name` of a patch (`bytes`, its `info --json` in `json`),
// to lay out payloads by hand.
TestEntry EntryOf(const std::string& json, const std::string& bytes, const std::string& name) {
  const std::string e = EntryJson(json, name);
  TestEntry t;
  t.name = name;
  t.oldCRC = (uint32_t)Field(e, "oldCRC");
  t.newCRC = (uint32_t)Field(e, "newCRC");
  t.flags = (uint32_t)Field(e, "flags");
  t.block = bytes.substr(Field(e, "dataOffset"), Field(e, "size"));
  return t;
}

// `entries` with the shared block's checksum of its joining blocks (its
// oldCRC) made to match the joining blocks they hold, for payloads laid out
// by hand from some of a patch's blocks.
std::vector<TestEntry> WithJoiningChecksum(std::vector<TestEntry> entries) {
  if (entries.empty() || !(entries[0].flags & PF_SHARED)) return entries;
  std::string joining;
  for (size_t i = 1; i < entries.size(); ++i)
    if ((entries[i].flags & PF_CODED) && !entries[i].block.empty() && (entries[i].block[0] & kJoinsShared))
      joining += entries[i].block;
  entries[0].oldCRC = Checksum(joining);
  return entries;
}

// Payloads laid out by hand from the blocks the tool wrote: the shared
// block must be the first entry and the only one, with no other flag, and a
// block that takes its bytes from it needs it.
TEST(SharedBlock, OnlyTheFirstEntryMayBeItAndAJoiningBlockNeedsIt) {
  SharedPair& pair = Pair();
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  const std::string bytes = ReadFile(pair.compact), stub = ReadFile(ORVEXUPD_PATH);
  const TestEntry shared = EntryOf(json, bytes, "shared block"), notes = EntryOf(json, bytes, "notes.txt");
  TestEntry flagged = shared;
  flagged.flags |= PF_NOCHECK;
  struct Case {
    const char* what;
    std::vector<TestEntry> entries;
    const char* reason;  // null: the run completes
  } cases[] = {
      {"the shared block first", {shared, notes}, nullptr},
      {"the shared block behind a target (its joining block comes first)", {notes, shared}, "notes.txt: coding"},
      {"the shared block behind a target", {shared, notes, shared}, "shared block: flags"},
      {"two shared blocks in turn", {shared, shared, notes}, "shared block: flags"},
      {"another flag on the shared block", {flagged, notes}, "shared block: flags"},
      {"a joining block without it", {notes}, "notes.txt: coding"},
  };
  TempDir work;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string patch = work / ("patch" + std::to_string(n));
    WriteFile(patch, BuildPatch(stub, WithJoiningChecksum(c.entries)));
    fs::permissions(patch, fs::perms(0755));
    const std::string game = work / ("game" + std::to_string(n++));
    fs::create_directories(game);
    ProcessResult r = RunProgram({patch}, "y", game);
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(ReadFolder(game) == (Files{{"notes.txt", ReadFile(pair.newDir + "/notes.txt")}}));
      EXPECT_EQ(r.out.find("shared block"), std::string::npos) << "no pass sees it: " << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(ExpectedStream(">>> Error: Patch file is damaged (" + std::string(c.reason) + "). <<<")),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ReadFolder(game).empty());
  }
}

bool Collect(void* context, const uint8_t* data, uint32_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return true;
}

std::string Varint(uint32_t v) {
  uint8_t raw[kMaxVarintSize];
  return std::string(reinterpret_cast<char*>(raw), PutVarint(raw, v));
}

// A coded block of `coding` whose content is `content` (a delta from a base
// of `baseLength`) and whose coded data is `coded`.
std::string Block(uint32_t coding, const std::string& content, const std::string& coded, uint32_t baseLength = 0) {
  CodedHeader h = {};
  h.coding = coding;
  h.decodedLength = (uint32_t)content.size();
  h.decodedCRC = Checksum(content);
  h.baseLength = baseLength;
  h.codedCRC = Checksum(coded);
  uint8_t raw[kMaxCodedHeaderSize];
  return std::string(reinterpret_cast<char*>(raw), EncodeCodedHeader(h, raw)) + coded;
}

// The decoder on blocks that take their bytes from a shared content: a
// slice or the streams of a delta inside it decode; a slice past its end,
// coded data behind the slice, a block without the shared content, or
// another bit beside the shared one is refused.
TEST(SharedBlock, DecoderTakesSlicesOnlyInsideTheSharedContent) {
  const std::string base = "hello, old world";
  const std::string content = "HELLO, old world and more";
  // The delta: 5 bytes added (each -32: upper case), 11 as in the base, then
  // 9 new bytes; its three streams one behind the other.
  std::string differences = Varint(0) + Varint(5) + std::string(5, (char)(uint8_t)(256 - 32)) + Varint(11) + Varint(0);
  std::string control = Varint(16) + Varint(9) + Varint(ZigZag(0));
  const std::string added = " and more";
  const std::string text = "a text that a whole file takes a slice of";
  const std::string shared = "lead" + text + control + differences + added;
  const uint32_t textAt = 4, streamsAt = 4 + (uint32_t)text.size();
  auto lead = [&](uint8_t stored, uint32_t at, std::string tail = "") {
    return std::string(1, (char)stored) + Varint(at) + Varint((uint32_t)control.size()) +
           Varint((uint32_t)differences.size()) + Varint((uint32_t)added.size()) + tail;
  };
  const std::string slice = text.substr(0, 20);
  struct Case {
    const char* what;
    std::string block;
    bool withShared;
    DecodeStatus status;
    std::string decoded;
  } cases[] = {
      {"a whole file's slice", Block(CODING_SHARED, slice, Varint(textAt)), true, DECODE_DONE, slice},
      {"a slice to the content's end", Block(CODING_SHARED, added, Varint((uint32_t)(shared.size() - added.size()))),
       true, DECODE_DONE, added},
      {"a slice one byte past the end",
       Block(CODING_SHARED, added, Varint((uint32_t)(shared.size() - added.size() + 1))), true, DECODE_DAMAGED, ""},
      {"a byte behind the slice's offset", Block(CODING_SHARED, slice, Varint(textAt) + "x"), true, DECODE_DAMAGED,
       ""},
      {"a slice without the shared content", Block(CODING_SHARED, slice, Varint(textAt)), false, DECODE_NO_SHARED, ""},
      {"a slice whose content differs", Block(CODING_SHARED, text.substr(1, 20), Varint(textAt)), true,
       DECODE_DAMAGED, ""},
      {"a delta's streams", Block(CODING_DELTA, content, lead(kSharedStreams, streamsAt), (uint32_t)base.size()),
       true, DECODE_DONE, content},
      {"a delta's streams one byte past the end",
       Block(CODING_DELTA, content, lead(kSharedStreams, streamsAt + 1), (uint32_t)base.size()), true,
       DECODE_DAMAGED, ""},
      {"a byte behind the streams' lengths",
       Block(CODING_DELTA, content, lead(kSharedStreams, streamsAt, "x"), (uint32_t)base.size()), true,
       DECODE_DAMAGED, ""},
      {"another stored bit beside the shared one",
       Block(CODING_DELTA, content, lead(kSharedStreams | 1, streamsAt), (uint32_t)base.size()), true,
       DECODE_DAMAGED, ""},
      {"a delta's streams without the shared content",
       Block(CODING_DELTA, content, lead(kSharedStreams, streamsAt), (uint32_t)base.size()), false,
       DECODE_NO_SHARED, ""},
  };
  MemoryFile baseFile(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile file(c.block);
    CodedHeader header;
    ASSERT_EQ(ReadCodedHeader(file.file(), 0, (uint32_t)c.block.size(), &header), DECODE_DONE);
    SharedContent with = {reinterpret_cast<const uint8_t*>(shared.data()), (uint32_t)shared.size()};
    DecodeBases bases = {{baseFile.file(), 0, (int64_t)base.size()}, nullptr, nullptr,
                         c.withShared ? with : SharedContent{nullptr, 0}};
    std::string out;
    EXPECT_EQ(DecodeBlock(file.file(), 0, header, bases, Collect, &out), c.status);
    if (c.status != DECODE_DONE) continue;
    EXPECT_TRUE(out == c.decoded) << out;
  }
}

// A delta whose differences are split into their three parts in the shared
// content: the runs' zero counts, their byte counts, the bytes. Each part
// must end exactly with the last record and lie inside the shared content.
// Where a part holds more than the records take, the content is still
// decoded right, so only that rule refuses it.
TEST(SharedBlock, DecoderTakesSplitDifferencesOnlyFromWholeParts) {
  const std::string base = "hello, old world";
  const std::string upper(5, (char)(uint8_t)(256 - 32));  // each byte less 32: upper case
  struct Parts {
    std::string control, zeros, counts, bytes, added;
  };
  // 5 bytes added, 11 as in the base, then 9 new bytes.
  const Parts sound = {Varint(16) + Varint(9) + Varint(ZigZag(0)), Varint(0) + Varint(11), Varint(5) + Varint(0),
                       upper, " and more"};
  const std::string content = "HELLO, old world and more";
  // The same without new bytes, so that the bytes part is the slice's last.
  const Parts noNew = {Varint(16) + Varint(0) + Varint(ZigZag(0)), sound.zeros, sound.counts, upper, ""};
  const std::string noNewContent = "HELLO, old world";
  auto with = [](Parts p, std::string Parts::*field, const std::string& bytes) {
    p.*field = bytes;
    return p;
  };
  const std::string lead = "lead";  // shared bytes before the slice
  struct Case {
    const char* what;
    Parts parts;
    std::string decoded;
    std::vector<int64_t> lengths;  // what the lead says where it differs: control, the parts, new bytes
    DecodeStatus status;
  } cases[] = {
      {"as split", sound, content, {}, DECODE_DONE},
      {"a zero count more than the runs take", with(sound, &Parts::zeros, sound.zeros + Varint(3)), content, {},
       DECODE_DAMAGED},
      {"a byte count more than the runs take", with(sound, &Parts::counts, sound.counts + Varint(0)), content, {},
       DECODE_DAMAGED},
      {"a difference more than the runs take", with(sound, &Parts::bytes, upper + "x"), content, {}, DECODE_DAMAGED},
      {"the zero counts a run short", with(sound, &Parts::zeros, Varint(0)), content, {}, DECODE_DAMAGED},
      {"the byte counts a run short", with(sound, &Parts::counts, Varint(5)), content, {}, DECODE_DAMAGED},
      {"the bytes one short, at the content's end", with(noNew, &Parts::bytes, upper.substr(1)), noNewContent, {},
       DECODE_DAMAGED},
      {"a count cut inside its varint", with(sound, &Parts::counts, Varint(5) + "\x80"), content, {},
       DECODE_DAMAGED},
      {"the new bytes past the shared content", sound, content, {-1, -1, -1, -1, 10}, DECODE_DAMAGED},
      {"the zero counts past the shared content", sound, content, {-1, 1 << 20, -1, -1, -1}, DECODE_DAMAGED},
      {"parts longer than 2^32 in all", sound, content, {-1, 0xFFFFFFFF, 3, -1, -1}, DECODE_DAMAGED},
  };
  MemoryFile baseFile(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Parts& p = c.parts;
    const std::string slice = p.control + p.zeros + p.counts + p.bytes + p.added;
    // Exactly as long as its bytes, so that a read past it is one past the
    // memory (the sanitizers see it).
    std::vector<uint8_t> sharedContent(lead.begin(), lead.end());
    sharedContent.insert(sharedContent.end(), slice.begin(), slice.end());
    std::vector<int64_t> lengths = {(int64_t)p.control.size(), (int64_t)p.zeros.size(), (int64_t)p.counts.size(),
                                    (int64_t)p.bytes.size(), (int64_t)p.added.size()};
    for (size_t i = 0; i < c.lengths.size(); ++i)
      if (c.lengths[i] >= 0) lengths[i] = c.lengths[i];
    std::string coded(1, (char)(kSharedStreams | kSplitDifferences));
    coded += Varint((uint32_t)lead.size());
    for (int64_t length : lengths) coded += Varint((uint32_t)length);
    const std::string block = Block(CODING_DELTA, c.decoded, coded, (uint32_t)base.size());
    MemoryFile file(block);
    CodedHeader header;
    ASSERT_EQ(ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header), DECODE_DONE);
    DecodeBases bases = {{baseFile.file(), 0, (int64_t)base.size()}, nullptr, nullptr,
                         {sharedContent.data(), (uint32_t)sharedContent.size()}};
    std::string out;
    EXPECT_EQ(DecodeBlock(file.file(), 0, header, bases, Collect, &out), c.status);
    if (c.status == DECODE_DONE) {
      EXPECT_TRUE(out == c.decoded) << out;
    }
  }
}

// A joining block's header and lead, read back from its bytes.
struct SliceLead {
  CodedHeader header;
  StreamsLead lead;
};

// The lead of a joining block; where its lengths lie in the shared content
// (`shared`, when given), taken from there.
SliceLead ReadSliceLead(const std::string& block, const std::string* shared = nullptr) {
  SliceLead s = {};
  MemoryFile file(block);
  EXPECT_EQ(ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &s.header), DECODE_DONE);
  const auto* coded = reinterpret_cast<const uint8_t*>(block.data()) + s.header.headerLength;
  EXPECT_TRUE(DecodeStreamsLead(coded, s.header.codedLength, s.header.codedLength, &s.lead));
  if (shared != nullptr) {
    EXPECT_TRUE(
        TakeSharedLengths(reinterpret_cast<const uint8_t*>(shared->data()), (uint32_t)shared->size(), &s.lead));
  }
  return s;
}

// The decoded content of the shared block `shared` (an entry of a patch).
std::string SharedContentOf(const TestEntry& shared) {
  MemoryFile file(shared.block);
  CodedHeader header;
  PatchEntry entry = {};
  entry.newCRC = shared.newCRC;
  EXPECT_EQ(ReadCodedHeader(file.file(), 0, (uint32_t)shared.block.size(), &header), DECODE_DONE);
  EXPECT_TRUE(TakeEntryChecksum(entry, &header));
  std::string content(header.decodedLength, '\0');
  EXPECT_EQ(DecodeSharedBlock(file.file(), 0, header, reinterpret_cast<uint8_t*>(content.data())), DECODE_DONE);
  return content;
}

// The block of `s` in the layout with every length in its lead (stored
// 0x18, which the decoder still reads), the lengths as `s` has them now,
// its coded checksum made to match: only the decoding sees what is wrong.
std::string SplitSliceBlock(const SliceLead& s) {
  std::string coded(1, (char)(s.lead.stored & ~kLengthsInShared));
  coded += Varint(s.lead.sharedOffset) + Varint(s.lead.length[STREAM_CONTROL]);
  for (uint32_t part : s.lead.part) coded += Varint(part);
  coded += Varint(s.lead.length[STREAM_NEW]);
  CodedHeader h = s.header;
  h.codedCRC = Checksum(coded);
  uint8_t raw[kMaxCodedHeaderSize];
  return std::string(reinterpret_cast<char*>(raw), EncodeCodedHeader(h, raw)) + coded;
}

// The archives the tool wrote carry their differences split, and a split
// slice whose parts do not fit its records, or run past the shared content,
// is refused as damage before anything is written.
TEST(SharedBlock, ArchivesJoinSplitAndAWrongPartIsRefusedBeforeAnyWrite) {
  SharedPair& pair = Pair();
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  const std::string bytes = ReadFile(pair.compact), stub = ReadFile(ORVEXUPD_PATH);
  const TestEntry shared = EntryOf(json, bytes, "shared block"), game = EntryOf(json, bytes, "game0.dat");
  const std::string content = SharedContentOf(shared);
  for (const char* name : {"game0.dat", "game1.dat"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadSliceLead(EntryOf(json, bytes, name).block).lead.stored,
              kSharedStreams | kSplitDifferences | kLengthsInShared);
  }
  const SliceLead sound = ReadSliceLead(game.block, &content);
  const uint32_t sharedLength = (uint32_t)Field(EntryJson(json, "shared block"), "decodedSize");
  // `info` shows each slice with all its parts: one behind the other, in
  // directory order, they fill the shared content.
  uint64_t next = 0;
  for (const char* name : {"readme.txt", "notes.txt", "license.txt", "game0.dat", "game1.dat"}) {
    SCOPED_TRACE(name);
    const std::string entry = EntryJson(json, name);
    const size_t slice = entry.find("\"shared\": {");
    ASSERT_NE(slice, std::string::npos) << entry;
    EXPECT_EQ(Field(entry.substr(slice), "offset"), next);
    next += Field(entry.substr(slice), "length");
  }
  EXPECT_EQ(next, sharedLength);
  struct Case {
    const char* what;
    int part;      // the part changed, or -1: the slice moved
    int64_t by;    // how its length (or the slice's offset) changes
  } cases[] = {
      {"the zero counts a byte longer", PART_ZEROS, 1},     {"the zero counts a byte shorter", PART_ZEROS, -1},
      {"the byte counts a byte longer", PART_COUNTS, 1},    {"the byte counts a byte shorter", PART_COUNTS, -1},
      {"the bytes a byte longer", PART_BYTES, 1},           {"the bytes a byte shorter", PART_BYTES, -1},
      {"the bytes past the shared content", PART_BYTES, sharedLength},
      {"the slice moved to end past the shared content", -1, sharedLength},
  };
  TempDir work;
  int n = 0;
  // The sound slice first: the run completes, so what the cases change is
  // all that is wrong with them.
  for (int i = -1; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
    SliceLead changed = sound;
    if (i >= 0 && cases[i].part < 0) changed.lead.sharedOffset += (uint32_t)cases[i].by;
    if (i >= 0 && cases[i].part >= 0) changed.lead.part[cases[i].part] += (uint32_t)cases[i].by;
    SCOPED_TRACE(i < 0 ? "as written" : cases[i].what);
    TestEntry damaged = game;
    damaged.block = SplitSliceBlock(changed);

    const std::string patch = work / ("patch" + std::to_string(n));
    WriteFile(patch, BuildPatch(stub, WithJoiningChecksum({shared, damaged})));
    fs::permissions(patch, fs::perms(0755));
    const std::string folder = work / ("game" + std::to_string(n++));
    const Files installed = {{"game0.dat", ReadFile(pair.oldDir + "/game0.dat")}};
    Install(installed, folder);
    ProcessResult r = RunProgram({patch}, "y", folder);
    if (i < 0) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(ReadFile(folder + "/game0.dat") == ReadFile(pair.newDir + "/game0.dat"));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(ExpectedStream(">>> Error: Patch file is damaged (game0.dat: coded data). <<<")),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ReadFolder(folder) == installed) << "nothing written";
  }
}

// The lead of split differences: the stored byte 0x18 and exactly six
// varints; the split bit alone, or beside stored streams, is no lead.
TEST(SharedBlock, SplitDifferencesLeadHasItsSixLengthsAndNothingMore) {
  auto lead = [](uint8_t stored, int lengths, const std::string& tail = "") {
    std::string raw(1, (char)stored);
    for (int i = 0; i < lengths; ++i) raw += Varint(100 + i);
    return raw + tail;
  };
  const uint8_t split = kSharedStreams | kSplitDifferences;
  struct Case {
    const char* what;
    std::string raw;
    bool valid;
  } cases[] = {
      {"six lengths", lead(split, 6), true},
      {"five lengths", lead(split, 5), false},
      {"a byte behind the six", lead(split, 6, "x"), false},
      {"the split bit alone", lead(kSplitDifferences, 6), false},
      {"the split bit beside a stored stream", lead(split | 1, 6), false},
      {"the shared bit alone, four lengths", lead(kSharedStreams, 4), true},
      {"lengths in the shared content: the offset alone", lead(split | kLengthsInShared, 1), true},
      {"lengths in the shared content, not split", lead(kSharedStreams | kLengthsInShared, 1), true},
      {"lengths in the shared content and in the lead", lead(split | kLengthsInShared, 6), false},
      {"lengths in the shared content without the offset", lead(split | kLengthsInShared, 0), false},
      {"lengths in the shared content, not in it", lead(kLengthsInShared, 1), false},
      {"lengths in the shared content beside a stored stream", lead(kLengthsInShared | 1, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamsLead out;
    const auto* raw = reinterpret_cast<const uint8_t*>(c.raw.data());
    EXPECT_EQ(DecodeStreamsLead(raw, (uint32_t)c.raw.size(), (uint32_t)c.raw.size(), &out), c.valid);
    if (c.valid && (c.raw[0] & kLengthsInShared)) {
      EXPECT_TRUE(out.lengthsPending);
      EXPECT_EQ(out.sliceOffset, 100u);
    }
    if (!c.valid || !(c.raw[0] & kSplitDifferences) || (c.raw[0] & kLengthsInShared)) continue;
    EXPECT_EQ(out.sharedOffset, 100u);
    EXPECT_EQ(out.length[STREAM_CONTROL], 101u);
    EXPECT_EQ(out.part[PART_ZEROS], 102u);
    EXPECT_EQ(out.part[PART_COUNTS], 103u);
    EXPECT_EQ(out.part[PART_BYTES], 104u);
    EXPECT_EQ(out.length[STREAM_DIFFERENCES], 102u + 103u + 104u);
    EXPECT_EQ(out.length[STREAM_NEW], 105u);
    EXPECT_TRUE(StreamsInShared(out));
  }
}

// The shared block itself decodes straight into its content, and only when
// the frame holds exactly the header's length and checksum.
TEST(SharedBlock, SharedBlockDecodesOnlyToItsExactContent) {
  SharedPair& pair = Pair();
  const std::string entry = EntryJson(Tool({"info", "--json", pair.compact}).out, "shared block");
  const std::string written = ReadFile(pair.compact).substr(Field(entry, "dataOffset"), Field(entry, "size"));
  MemoryFile writtenFile(written);
  CodedHeader h;
  ASSERT_EQ(ReadCodedHeader(writtenFile.file(), 0, (uint32_t)written.size(), &h), DECODE_DONE);
  const std::string coded = written.substr(h.headerLength);
  std::vector<uint8_t> content(h.decodedLength);
  ASSERT_EQ(DecodeSharedBlock(writtenFile.file(), 0, h, content.data()), DECODE_DONE);
  // The same frame behind another header.
  auto with = [&](uint32_t coding, uint32_t length, uint32_t checksum) {
    CodedHeader other = h;
    other.coding = coding;
    other.decodedLength = length;
    other.decodedCRC = checksum;
    other.omitsCRC = false;  // carried here, so that the decoder holds the content to it
    uint8_t raw[kMaxCodedHeaderSize];
    return std::string(reinterpret_cast<char*>(raw), EncodeCodedHeader(other, raw)) + coded;
  };
  ASSERT_TRUE(h.omitsCRC) << "the written block's checksum is its entry's newCRC";
  const uint32_t n = h.decodedLength, crc = BufferCRC(content.data(), n);
  struct Case {
    const char* what;
    std::string block;
    DecodeStatus status;
  } cases[] = {
      {"as written", with(CODING_ZSTD, n, crc), DECODE_DONE},
      {"a frame longer than the content", with(CODING_ZSTD, n - 1, BufferCRC(content.data(), n - 1)),
       DECODE_DAMAGED},
      {"a frame shorter than the content", with(CODING_ZSTD, n + 1, crc), DECODE_DAMAGED},
      {"another checksum", with(CODING_ZSTD, n, crc ^ 1), DECODE_DAMAGED},
      {"more than the shared block may hold", with(CODING_ZSTD, kMaxSharedLength + 1, crc), DECODE_DAMAGED},
      {"not compressed", with(CODING_SHARED, n, crc), DECODE_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile file(c.block);
    CodedHeader header;
    ASSERT_EQ(ReadCodedHeader(file.file(), 0, (uint32_t)c.block.size(), &header), DECODE_DONE);
    std::vector<uint8_t> out(header.decodedLength <= kMaxSharedLength ? header.decodedLength + 1 : 1, 0xEE);
    EXPECT_EQ(DecodeSharedBlock(file.file(), 0, header, out.data()), c.status);
    if (c.status != DECODE_DONE) continue;
    EXPECT_EQ(memcmp(out.data(), content.data(), n), 0);
    EXPECT_EQ(out[n], 0xEE) << "nothing written past the content";
  }
}

// A joining block carries no checksum of its own: the shared block's entry
// holds one over all of them, so damage to any part of one (its header, its
// slice, the bit that says it joins) is refused by the payload check, before
// the verification and before anything is written, also where no test of
// its shape could see it.
TEST(SharedBlock, DamageToAJoiningBlockIsRefusedBeforeTheVerification) {
  SharedPair& pair = Pair();
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  const std::string bytes = ReadFile(pair.compact);
  const std::string game = EntryJson(json, "game0.dat"), notes = EntryJson(json, "notes.txt");
  const uint64_t gameAt = Field(game, "dataOffset"), gameSize = Field(game, "size");
  const uint64_t notesAt = Field(notes, "dataOffset");
  const SliceLead slice = ReadSliceLead(bytes.substr(gameAt, gameSize));
  ASSERT_TRUE(slice.header.joins);
  MemoryFile notesFile(bytes.substr(notesAt, Field(notes, "size")));
  CodedHeader notesHeader;
  ASSERT_EQ(ReadCodedHeader(notesFile.file(), 0, (uint32_t)Field(notes, "size"), &notesHeader), DECODE_DONE);
  const uint64_t sharedEntry = Field(json, "dirOffset");  // the shared block is the first entry
  ASSERT_TRUE(slice.header.omitsCRC) << "a checked archive's result proves its content";
  struct Case {
    const char* what;
    uint64_t at;    // the byte changed
    uint8_t by;     // xor-ed into it
    const char* reason;
  } cases[] = {
      {"an archive's bit that it carries no decoded checksum", gameAt, kNoDecodedCRC, "game0.dat: coding"},
      {"an archive's decoded length", gameAt + 1, 0x01, "shared block: checksum"},
      {"an archive's bit that its lengths lie in the shared block", gameAt + slice.header.headerLength,
       kLengthsInShared, "game0.dat: coding"},
      {"an archive's slice offset", gameAt + slice.header.headerLength + 1, 0x01, "shared block: checksum"},
      {"an archive's last byte", gameAt + gameSize - 1, 0x01, "shared block: checksum"},
      {"an archive's bit that it joins", gameAt, kJoinsShared, "game0.dat: checksum"},
      {"a whole file's slice offset", notesAt + notesHeader.headerLength, 0x01, "notes.txt: coded data"},
      {"the shared block's checksum of them", sharedEntry + 16, 0x01, "shared block: checksum"},
  };
  TempDir work;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    damaged[c.at] ^= (char)c.by;
    ExpectRefusedBeforeTheVerification(pair, damaged, c.reason, work / ("patch" + std::to_string(n)),
                                       work / ("game" + std::to_string(n)));
    ++n;
  }
}

// A payload laid out by hand from `entries` (the joining blocks' checksum
// made to match) refused with `reason` before the verification, the folder
// holding `installed` left as it was.
void ExpectHandLaidRefused(const std::string& stub, const std::vector<TestEntry>& entries, const std::string& reason,
                           const Files& installed, const std::string& patch, const std::string& folder) {
  WriteFile(patch, BuildPatch(stub, WithJoiningChecksum(entries)));
  fs::permissions(patch, fs::perms(0755));
  Install(installed, folder);
  ProcessResult r = RunProgram({patch}, "y", folder);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(ExpectedStream(">>> Error: Patch file is damaged (" + reason + "). <<<")), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Verifying"), std::string::npos) << "refused before the verification";
  EXPECT_TRUE(ReadFolder(folder) == installed);
}

// A slice whose lengths lie in the shared content: they are read from the
// slice's start, and the streams follow them; lengths that run past the
// content, or past 32 bits, are no slice.
TEST(SharedBlock, SliceLengthsInTheSharedContentReadOnlyInsideIt) {
  const uint8_t split = kSharedStreams | kSplitDifferences | kLengthsInShared;
  const std::string five = Varint(7) + Varint(1) + Varint(2) + Varint(3) + Varint(4);
  struct Case {
    const char* what;
    uint8_t stored;
    std::string content;
    uint32_t offset;
    bool valid;
  } cases[] = {
      {"five lengths from the offset", split, "ab" + five + "streams", 2, true},
      {"three lengths, not split", kSharedStreams | kLengthsInShared, "ab" + Varint(7) + Varint(6) + Varint(4), 2,
       true},
      {"the last length cut short by the content's end", split, "ab" + five.substr(0, 4) + "\x80", 2, false},
      {"a length past 32 bits", split, "ab" + std::string(5, '\xFF') + five, 2, false},
      {"the offset past the content", split, five, (uint32_t)five.size() + 1, false},
      {"parts of more than 32 bits in all", split, Varint(7) + Varint(0xFFFFFFFFu) + Varint(2) + Varint(0) +
       Varint(4), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string raw = std::string(1, (char)c.stored) + Varint(c.offset);
    StreamsLead lead;
    ASSERT_TRUE(DecodeStreamsLead(reinterpret_cast<const uint8_t*>(raw.data()), (uint32_t)raw.size(),
                                  (uint32_t)raw.size(), &lead));
    const bool taken =
        TakeSharedLengths(reinterpret_cast<const uint8_t*>(c.content.data()), (uint32_t)c.content.size(), &lead);
    EXPECT_EQ(taken, c.valid);
    if (!c.valid) continue;
    EXPECT_FALSE(lead.lengthsPending);
    EXPECT_EQ(lead.sliceOffset, c.offset);
    EXPECT_EQ(lead.length[STREAM_CONTROL], 7u);
    if (c.stored & kSplitDifferences) {
      EXPECT_EQ(lead.sharedOffset, 2u + five.size()) << "the streams right behind the lengths";
      EXPECT_EQ(lead.part[PART_ZEROS], 1u);
      EXPECT_EQ(lead.part[PART_BYTES], 3u);
      EXPECT_EQ(lead.length[STREAM_DIFFERENCES], 6u);
      EXPECT_EQ(lead.length[STREAM_NEW], 4u);
    } else {
      EXPECT_EQ(lead.sharedOffset, 5u);
      EXPECT_EQ(lead.length[STREAM_DIFFERENCES], 6u);
      EXPECT_EQ(lead.length[STREAM_NEW], 4u);
    }
  }
}

// A block leaves its decoded checksum out only where something else proves
// the decoded content: a whole file's is its newCRC, which the payload
// check holds the content to; a checked archive's result is proven by the
// readiness check. On a PF_NOCHECK archive, or an archive's block of
// another coding, the bit is refused before the verification.
TEST(SharedBlock, ADecodedChecksumIsLeftOutOnlyWhereSomethingElseProvesTheContent) {
  SharedPair& pair = Pair();
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  const std::string bytes = ReadFile(pair.compact), stub = ReadFile(ORVEXUPD_PATH);
  const TestEntry shared = EntryOf(json, bytes, "shared block");
  TestEntry game = EntryOf(json, bytes, "game0.dat"), notes = EntryOf(json, bytes, "notes.txt"),
            big = EntryOf(json, bytes, "big.txt");
  for (const TestEntry* e : {&game, &notes, &big}) {
    SCOPED_TRACE(e->name);
    ASSERT_NE(e->block[0] & kNoDecodedCRC, 0) << "written without it";
  }
  TestEntry unchecked = game, compressedArchive = big, wrongContent = notes, wrongFile = big;
  unchecked.flags |= PF_NOCHECK;
  compressedArchive.flags |= PF_ARCHIVE;
  wrongContent.newCRC ^= 1;
  wrongFile.newCRC ^= 1;
  struct Case {
    const char* what;
    std::vector<TestEntry> entries;
    const char* reason;
  } cases[] = {
      {"on an archive whose old content is not checked", {shared, unchecked}, "game0.dat: coding header"},
      {"on an archive's compressed block", {shared, compressedArchive}, "big.txt: coding header"},
      {"a whole file's slice, other than its newCRC", {shared, wrongContent}, "notes.txt: coded data"},
      {"a whole file's frame, other than its newCRC", {shared, wrongFile}, "big.txt: coded data"},
  };
  TempDir work;
  int n = 0;
  const Files installed = {{"game0.dat", ReadFile(pair.oldDir + "/game0.dat")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectHandLaidRefused(stub, c.entries, c.reason, installed, work / ("patch" + std::to_string(n)),
                          work / ("game" + std::to_string(n)));
    ++n;
  }
}

// A shared block of `content` as the tool writes one: a magicless frame
// without checksum or content size, the decoded checksum left out.
std::string SharedBlockOf(const std::string& content) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(ZSTD_isError(n) ? 0 : n);
  CodedHeader h = {};
  h.coding = CODING_ZSTD;
  h.decodedLength = (uint32_t)content.size();
  h.omitsCRC = true;
  h.codedCRC = Checksum(frame);
  uint8_t raw[kMaxCodedHeaderSize];
  return std::string(reinterpret_cast<char*>(raw), EncodeCodedHeader(h, raw)) + frame;
}

// A derived delta archive without its decoded checksum, whose delta gives a
// wrong resource (the shared block made again around it, so that every
// checksum of the payload matches): the readiness check's dry run finds the
// result is not newCRC and refuses it before anything is written, whether
// the archive would be written once or in place.
TEST(SharedBlock, AWrongDeltaWithoutItsDecodedChecksumIsRefusedBeforeAnyWrite) {
  // Texts and an archive that join the shared block. The archive holds a
  // resource that stays as it is and is longer than the patch (the updater
  // of any build included), so that a drive with room for the patch and
  // not for a second copy of the archive is possible: patched in place.
  SharedPair pair;
  fs::create_directories(pair.oldDir);
  fs::create_directories(pair.newDir);
  const std::string filler = RandomBytes(6u << 20, 30);
  for (const char* v : {"1.00", "1.10"}) {
    const std::string version = v, into = version == "1.00" ? pair.oldDir : pair.newDir;
    WriteFile(into + "/readme.txt", Prose(3000, 1, version));
    WriteFile(into + "/notes.txt", Prose(2500, 2, version));
    for (int a = 0; a < 2; ++a) {
      Files resources;
      for (int r = 0; r < 3; ++r) resources["part" + std::to_string(r) + ".txt"] = Prose(1500, 10 * a + r + 10, version);
      if (a == 0) resources["filler.bin"] = filler;
      PackArchive(resources, pair.dir / ("res" + std::to_string(a) + version),
                  into + "/game" + std::to_string(a) + ".dat");
    }
  }
  WriteFile(pair.manifest, "readme.txt nocheck\nnotes.txt nocheck\ngame0.dat archive\ngame1.dat archive\n");
  ProcessResult built = Tool({"build", "--stub", ORVEXUPD_PATH, "--old", pair.oldDir, "--new", pair.newDir,
                              "--manifest", pair.manifest, "-o", pair.compact});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  const std::string bytes = ReadFile(pair.compact), stub = ReadFile(ORVEXUPD_FAULTY_PATH);
  const TestEntry shared = EntryOf(json, bytes, "shared block"), game = EntryOf(json, bytes, "game0.dat");
  const std::string content = SharedContentOf(shared);
  const SliceLead slice = ReadSliceLead(game.block, &content);
  ASSERT_TRUE(slice.header.joins && StreamsInShared(slice.lead)) << json;
  ASSERT_TRUE(slice.header.omitsCRC);
  // The first of the differences' bytes: one byte of a resource the delta
  // gives. Split, the bytes' part; else behind the first run's two counts.
  size_t difference = slice.lead.sharedOffset + slice.lead.length[STREAM_CONTROL];
  if (slice.lead.stored & kSplitDifferences) {
    ASSERT_GT(slice.lead.part[PART_BYTES], 0u);
    difference += slice.lead.part[PART_ZEROS] + slice.lead.part[PART_COUNTS];
  } else {
    const auto* runs = reinterpret_cast<const uint8_t*>(content.data()) + difference;
    uint32_t zeros = 0, count = 0;
    const uint32_t used = GetVarint(runs, slice.lead.length[STREAM_DIFFERENCES], &zeros);
    const uint32_t usedCount = GetVarint(runs + used, slice.lead.length[STREAM_DIFFERENCES] - used, &count);
    ASSERT_TRUE(used > 0 && usedCount > 0 && count > 0);
    difference += used + usedCount;
  }
  const Files installed = {{"game0.dat", ReadFile(pair.oldDir + "/game0.dat")}};
  TempDir work;
  int n = 0;
  for (bool wrong : {false, true}) {
    std::string changed = content;
    if (wrong) changed[difference] = (char)(changed[difference] ^ 0x01);
    TestEntry rebuilt = shared;
    rebuilt.block = SharedBlockOf(changed);
    rebuilt.newCRC = Checksum(changed);
    const std::string patch = work / ("patch" + std::to_string(n));
    WriteFile(patch, BuildPatch(stub, WithJoiningChecksum({rebuilt, game})));
    fs::permissions(patch, fs::perms(0755));
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(wrong ? "a wrong delta" : "the delta as written") +
                   (inPlace ? ", in place" : ", written once"));
      const std::string folder = work / ("game" + std::to_string(n++));
      Install(installed, folder);
      // Room for the patch and the journal, not for a second copy of the
      // archive: it is patched in place, journaled.
      std::vector<std::string> env;
      if (inPlace) env.push_back("ORVEX_FREE_SPACE=" + std::to_string(fs::file_size(patch) + (1 << 20)));
      ASSERT_LT(fs::file_size(patch) + (1 << 20), filler.size());
      ProcessResult r = RunProgramWithEnvironment({patch}, env, "y", folder);
      if (!wrong) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(ReadFile(folder + "/game0.dat") == ReadFile(pair.newDir + "/game0.dat"));
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find(ExpectedStream(
                    ">>> Error: File game0.dat cannot be updated by this patch (result checksum). <<<")),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("Upgrading"), std::string::npos) << "refused before the update pass";
      EXPECT_TRUE(ReadFolder(folder) == installed) << "nothing written, no staging file left";
    }
  }
}

// The bit that a block joins is only for a slice: on a compressed block, or
// on a block whose coded data holds its own streams, it is refused.
TEST(SharedBlock, OnlyASliceMaySayItJoins) {
  SharedPair& pair = Pair();
  const std::string json = Tool({"info", "--json", pair.compact}).out;
  const std::string bytes = ReadFile(pair.compact), stub = ReadFile(ORVEXUPD_PATH);
  const TestEntry shared = EntryOf(json, bytes, "shared block"), game = EntryOf(json, bytes, "game0.dat");
  TestEntry big = EntryOf(json, bytes, "big.txt");
  big.block[0] = (char)(big.block[0] | kJoinsShared);
  TestEntry ownStreams = game;  // its lead read as the two lengths of streams of its own
  ownStreams.block[ReadSliceLead(game.block).header.headerLength] = 0;
  struct Case {
    const char* what;
    std::vector<TestEntry> entries;
    const char* reason;
  } cases[] = {
      {"a compressed block", {shared, big}, "big.txt: coding header"},
      {"an archive with streams of its own", {shared, ownStreams}, "game0.dat: coding"},
  };
  TempDir work;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectHandLaidRefused(stub, c.entries, c.reason, ReadFolder(pair.oldDir), work / ("patch" + std::to_string(n)),
                          work / ("game" + std::to_string(n)));
    ++n;
  }
}

}  // namespace
