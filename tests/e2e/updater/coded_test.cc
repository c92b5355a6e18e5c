// Compact patches (coded blocks): the same run as the classic patch of the
// same pair, damage refused before anything is written, and the decoder
// against damaged blocks and wrong bases.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>

#include "codec/decode.h"
#include "tests/support/archive_builder.h"
#include "tests/support/demo_run.h"
#include "tests/support/patchtool_run.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"

namespace fs = std::filesystem;
using namespace testsupport;
using tool::MemoryFile;

namespace {

using Files = std::map<std::string, std::string>;

// A pair of installations with its classic and its compact patch.
struct PatchPair {
  TempDir dir;
  std::string classic = dir / ("demo/" + kDemoPatch);
  std::string compact = dir / "compact";
  std::string oldDir = dir / "demo/old";
  std::string newDir = dir / "demo/new";
  std::string manifest = dir / "demo/manifest";
};

// The demo (classic, as `demo` writes it) and its compact patch.
PatchPair& DemoPair() {
  // Owned until the program ends, so that its folder goes with it.
  static std::unique_ptr<PatchPair> pair = [] {
    auto p = std::make_unique<PatchPair>();
    EXPECT_EQ(Tool({"demo", p->dir / "demo"}).status, 0);
    ProcessResult r = Tool({"build", "--old", p->oldDir, "--new", p->newDir, "--manifest", p->manifest, "-o",
                            p->compact});
    EXPECT_EQ(r.status, 0) << r.err;
    return p;
  }();
  return *pair;
}

// Builds both patches of `pair` from its folders and manifest, over the
// updater built alone: the classic one with --classic, the compact one as
// build writes it by default.
void BuildBoth(const PatchPair& pair) {
  for (const std::string& out : {pair.classic, pair.compact}) {
    std::vector<std::string> args{"build", "--stub", ORVEXUPD_PATH, "--old", pair.oldDir, "--new", pair.newDir,
                                  "--manifest", pair.manifest, "-o", out};
    if (out == pair.classic) args.push_back("--classic");
    ProcessResult r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

// Runs both patches on copies of `installed` and expects the same status,
// transcript and folder afterwards.
void ExpectSameRun(const PatchPair& pair, const Files& installed, const std::string& work) {
  Install(installed, work + "/a");
  Install(installed, work + "/b");
  ProcessResult classic = RunProgram({pair.classic}, "y", work + "/a");
  ProcessResult compact = RunProgram({pair.compact}, "y", work + "/b");
  EXPECT_EQ(compact.status, classic.status);
  EXPECT_EQ(Masked(compact.out, pair.compact), Masked(classic.out, pair.classic));
  EXPECT_EQ(ReadFolder(work + "/b"), ReadFolder(work + "/a"));
}

std::string Flipped(std::string bytes, size_t at) {
  bytes[at] = (char)(bytes[at] ^ 0x20);
  return bytes;
}

TEST(CodedPatch, RunsAsTheClassicPatchOfTheSamePair) {
  PatchPair& pair = DemoPair();
  const Files oldFiles = ReadFolder(pair.oldDir), newFiles = ReadFolder(pair.newDir);
  ASSERT_LT(fs::file_size(pair.compact), fs::file_size(pair.classic));
  struct Case {
    const char* what;
    Files installed;
  };
  Files changedExe = oldFiles, changedArchive = oldFiles, missingArchive = oldFiles, halfDone = oldFiles;
  changedExe["orvex.exe"] = Flipped(changedExe["orvex.exe"], 1000);
  changedArchive["orvex.dat"] = Flipped(changedArchive["orvex.dat"], 5000);
  missingArchive.erase("orvex.dat");
  halfDone["orvex.exe"] = newFiles.at("orvex.exe");
  const Case cases[] = {
      {"the old version", oldFiles},
      {"the new version already", newFiles},
      {"a changed program", changedExe},
      {"a changed archive", changedArchive},
      {"no archive", missingArchive},
      {"the program already new", halfDone},
  };
  TempDir work;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameRun(pair, c.installed, work / std::to_string(n++));
  }
}

TEST(CodedPatch, RandomArchivesGiveTheClassicPatchsRun) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    PatchPair pair;
    // Resources of an archive: some kept, some changed a little, some
    // rewritten, some added; whole files changed, kept and new.
    TempDir res;
    for (int i = 0; i < 12; ++i) {
      std::string name = "res" + std::to_string(i);
      std::string before = RandomBytes(2000 + 997 * i + seed * 31, seed * 100 + i);
      std::string after = before;
      if (i % 3 == 1) after.replace(after.size() / 2, 40, RandomBytes(40, seed + i));
      if (i % 3 == 2) after = RandomBytes(after.size() + 500, seed * 7 + i);
      if (i < 10) WriteFile(res / ("old/" + name), (fs::create_directories(res / "old"), before));
      WriteFile(res / ("new/" + name), (fs::create_directories(res / "new"), after));
    }
    fs::create_directories(pair.oldDir);
    fs::create_directories(pair.newDir);
    ASSERT_EQ(Tool({"archive", "pack", res / "old", "-o", pair.oldDir + "/game.dat"}).status, 0);
    ASSERT_EQ(Tool({"archive", "pack", res / "new", "-o", pair.newDir + "/game.dat"}).status, 0);
    std::string text = RandomBytes(30000, seed);
    WriteFile(pair.oldDir + "/game.exe", text);
    WriteFile(pair.newDir + "/game.exe", text.substr(0, 10000) + "patched" + text.substr(10000));
    WriteFile(pair.newDir + "/readme.txt", std::string(5000, 'r'));
    WriteFile(pair.manifest, "game.exe\nreadme.txt nocheck\ngame.dat archive\n");
    ASSERT_NO_FATAL_FAILURE(BuildBoth(pair));
    ProcessResult info = Tool({"info", "--json", pair.compact});
    EXPECT_NE(info.out.find("\"coding\": \"delta\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"coding\": \"archive\""), std::string::npos) << info.out;
    ExpectSameRun(pair, ReadFolder(pair.oldDir), pair.dir / "run");
    // The archive is patched, not packed anew: its whole files are the new ones.
    Files result = ReadFolder(pair.dir / "run/b"), expected = ReadFolder(pair.newDir);
    EXPECT_EQ(result.at("game.exe"), expected.at("game.exe"));
    EXPECT_EQ(result.at("readme.txt"), expected.at("readme.txt"));
  }
}

// A delta archive whose header and directory the updater derives: added,
// replaced, renamed, emptied and re-aux'd resources, deltas and stored ones,
// and a bitmap collection that gains bitmaps. The compact patch must carry
// the derived form, and its run must be the classic patch's.
TEST(CodedPatch, DerivedDirectoryGivesTheClassicPatchsRun) {
  PatchPair pair;
  const std::string text = RandomBytes(9000, 61);
  std::string edited = text;
  edited.replace(4000, 10, "VERSION2.0");
  const std::vector<Resource> before = {Plain("Level[1]", text),
                                        Plain("Music", RandomBytes(3000, 62)),
                                        Bitmaps("WallBitmaps", {RandomBytes(400, 63), RandomBytes(400, 64)}),
                                        Plain("Palette", RandomBytes(700, 65), 3),
                                        Plain("Notes", "notes of the old version")};
  const std::vector<Resource> after = {Plain("level[1]", edited),                 // a delta, renamed in case
                                       Plain("Music", RandomBytes(3100, 66)),     // rewritten: stored
                                       Bitmaps("WallBitmaps", {RandomBytes(400, 63), RandomBytes(400, 64),
                                                               RandomBytes(400, 67)}),  // merged
                                       Plain("Palette", RandomBytes(700, 65), 9),  // only its aux
                                       Plain("Notes", ""),                         // emptied
                                       Plain("Added", "a resource of its own")};
  fs::create_directories(pair.oldDir);
  fs::create_directories(pair.newDir);
  WriteFile(pair.oldDir + "/orvex.dat", BuildArchive(before));
  WriteFile(pair.newDir + "/orvex.dat", BuildArchive(after));
  WriteFile(pair.manifest, "orvex.dat archive\n");
  ASSERT_NO_FATAL_FAILURE(BuildBoth(pair));
  const Json info = ParseJson(Tool({"info", "--json", pair.compact}).out);
  const Json& entry = info["entries"][0];
  ASSERT_EQ(entry["coding"].text, "archive") << "the archive is coded";
  const Json& pieces = entry["pieces"];
  ASSERT_GE(pieces.items.size(), 2u);
  EXPECT_EQ(pieces[0]["coding"].text, "header");
  EXPECT_EQ(pieces[pieces.items.size() - 1]["coding"].text, "directory");
  EXPECT_EQ(pieces.items.size(), 2 + entry["resources"].items.size()) << "a piece per resource";
  bool delta = false;
  for (const Json& p : pieces.items) delta = delta || p["coding"].text == "delta";
  EXPECT_TRUE(delta) << "Level[1] is a delta";
  // info lists the delta's resources as the classic patch does, without the installation.
  const Json classic = ParseJson(Tool({"info", "--json", pair.classic}).out);
  const Json& listed = classic["entries"][0]["resources"];
  // A resource whose name is its base's, which a piece names by its index
  // in the installed directory, is listed by that index.
  const std::vector<ResourceEntry> installed = ParseArchive(ReadFile(pair.oldDir + "/orvex.dat")).entries;
  ASSERT_EQ(entry["resources"].items.size(), listed.items.size());
  size_t byIndex = 0;
  for (size_t i = 0; i < listed.items.size(); ++i) {
    const Json& index = entry["resources"][i]["installedIndex"];
    if (index.type == Json::NUMBER) {
      ++byIndex;
      ASSERT_LT((size_t)index.number, installed.size());
      EXPECT_EQ(NameOf(installed[(size_t)index.number]), listed[i]["name"].text);
    } else {
      EXPECT_EQ(entry["resources"][i]["name"].text, listed[i]["name"].text);
    }
    EXPECT_EQ(entry["resources"][i]["offset"].number, listed[i]["offset"].number);
    EXPECT_EQ(entry["resources"][i]["size"].number, listed[i]["size"].number);
  }
  EXPECT_GT(byIndex, 0u) << "the unchanged names are their bases'";
  EXPECT_EQ(Tool({"verify", pair.compact}).out, "ok\n");
  Files changed = ReadFolder(pair.oldDir);
  changed["orvex.dat"] = Flipped(changed["orvex.dat"], 100);
  Files current = ReadFolder(pair.newDir);
  struct Case {
    const char* what;
    Files installed;
  };
  const Case cases[] = {{"the old version", ReadFolder(pair.oldDir)}, {"a changed archive", changed},
                        {"the new version already", current}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameRun(pair, c.installed, pair.dir / ("run" + std::to_string(n++)));
  }
}

TEST(CodedPatch, BuildIsDeterministicAndClassicIsTheDemosBytes) {
  PatchPair& pair = DemoPair();
  TempDir work;
  ProcessResult again = Tool({"build", "--old", pair.oldDir, "--new", pair.newDir, "--manifest", pair.manifest, "-o",
                              work / "again"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(ReadFile(work / "again") == ReadFile(pair.compact));
  ProcessResult classic = Tool({"build", "--classic", "--old", pair.oldDir, "--new", pair.newDir, "--manifest",
                                pair.manifest, "-o", work / "classic"});
  ASSERT_EQ(classic.status, 0) << classic.err;
  EXPECT_TRUE(ReadFile(work / "classic") == ReadFile(pair.classic));
  EXPECT_EQ(Tool({"verify", pair.compact}).out, "ok\n");
}

// The JSON field `key` of the entry named `name` in `info --json`'s output.
uint64_t EntryField(const std::string& json, const std::string& name, const std::string& key) {
  size_t at = json.find("{\"name\": \"" + name + "\"");
  EXPECT_NE(at, std::string::npos) << name;
  size_t field = json.find("\"" + key + "\": ", at);
  return std::stoull(json.substr(field + key.size() + 4));
}

TEST(CodedPatch, DamagedCodedBlockIsRefusedNamingTheEntry) {
  PatchPair& pair = DemoPair();
  std::string json = Tool({"info", "--json", pair.compact}).out;
  std::string bytes = ReadFile(pair.compact);
  TempDir work;
  // A block of its own fails its coded checksum; one that joins the shared
  // block names another slice, whose content fails its entry's checksum.
  for (const char* name : {"manual.doc", "orvex.dat"}) {
    SCOPED_TRACE(name);
    const size_t entryAt = json.find("{\"name\": \"" + std::string(name) + "\"");
    const bool joins = json.find("\"shared\": {", entryAt) < json.find("{\"name\": ", entryAt + 1);
    const std::string reason = joins ? "coded data" : "checksum";
    uint64_t offset = EntryField(json, name, "dataOffset"), size = EntryField(json, name, "size");
    std::string patch = work / (std::string(name) + ".patch");
    WriteFile(patch, Flipped(bytes, offset + size / 2));
    fs::permissions(patch, fs::perms(0755));
    std::string game = work / name;
    Install(ReadFolder(pair.oldDir), game);
    ProcessResult r = RunProgram({patch}, "y", game);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(ExpectedStream(">>> Error: Patch file is damaged (" + std::string(name) + ": " + reason +
                                        "). <<<")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Verifying"), std::string::npos) << "refused before the verification";
    EXPECT_EQ(ReadFolder(game), ReadFolder(pair.oldDir));
    ProcessResult verify = Tool({"verify", patch});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.err.find(std::string(name) + ": " + reason), std::string::npos) << verify.err;
  }
}

bool Collect(void* context, const uint8_t* data, uint32_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return true;
}

// The decoder itself, on a delta block the tool wrote: it gives the content
// from the right base, and nothing but a refusal from a wrong base or from a
// block with any byte changed (the coded checksum bypassed: this is the
// readiness check's own test).
TEST(Decoder, DeltaGivesTheContentOnlyFromItsBaseAndUndamaged) {
  TempDir work;
  fs::create_directories(work / "old");
  fs::create_directories(work / "new");
  const std::string before = RandomBytes(50000, 7);
  std::string after = before;
  after.replace(20000, 64, RandomBytes(64, 8));
  WriteFile(work / "old/a.bin", before);
  WriteFile(work / "new/a.bin", after);
  WriteFile(work / "manifest", "a.bin\n");
  ASSERT_EQ(Tool({"build", "--stub", ORVEXUPD_PATH, "--old", work / "old", "--new", work / "new", "--manifest",
                  work / "manifest", "-o", work / "patch"})
                .status,
            0);
  std::string json = Tool({"info", "--json", work / "patch"}).out;
  ASSERT_NE(json.find("\"coding\": \"delta\""), std::string::npos) << json;
  std::string patch = ReadFile(work / "patch");
  uint64_t offset = EntryField(json, "a.bin", "dataOffset"), size = EntryField(json, "a.bin", "size");
  const std::string block = patch.substr(offset, size);
  ASSERT_LT(block.size(), 1000u);

  auto decode = [&](const std::string& coded, const std::string& base, std::string* out) {
    MemoryFile file(coded), baseFile(base);
    CodedHeader header;
    DecodeStatus status = ReadCodedHeader(file.file(), 0, (uint32_t)coded.size(), &header);
    if (status != DECODE_DONE) return status;
    PatchEntry entry = {};  // as the updater completes the header: its decoded checksum is newCRC
    entry.newCRC = Checksum(after);
    if (!TakeEntryChecksum(entry, &header)) return DECODE_DAMAGED;
    DecodeBases bases = {{baseFile.file(), 0, (int64_t)base.size()}, nullptr, nullptr, {nullptr, 0}};
    return DecodeBlock(file.file(), 0, header, bases, Collect, out);
  };
  std::string out;
  ASSERT_EQ(decode(block, before, &out), DECODE_DONE);
  EXPECT_TRUE(out == after);
  out.clear();
  EXPECT_NE(decode(block, Flipped(before, 20100 - 64), &out), DECODE_DONE) << "a wrong base of the same length";
  EXPECT_EQ(decode(block, before.substr(1), &out), DECODE_NO_BASE);
  MemoryFile blockFile(block);
  CodedHeader blockHeader;
  ASSERT_EQ(ReadCodedHeader(blockFile.file(), 0, (uint32_t)block.size(), &blockHeader), DECODE_DONE);
  const size_t checksumAt = blockHeader.headerLength - 4;  // the coded checksum ends the header
  for (size_t at = 0; at < block.size(); ++at) {
    if (at >= checksumAt && at < checksumAt + 4) continue;  // the coded checksum, which this test bypasses
    std::string got;
    DecodeStatus status = decode(Flipped(block, at), before, &got);
    EXPECT_TRUE(status != DECODE_DONE || got == after) << "byte " << at;
  }
}

// The decoder on a coded delta archive the tool wrote: from the installed
// resources it gives exactly the classic patch's delta archive, and with any
// byte of its frame changed nothing but a refusal or that same block.
TEST(Decoder, ArchivePiecesGiveTheClassicBlockOnlyUndamaged) {
  TempDir work;
  fs::create_directories(work / "res/old");
  fs::create_directories(work / "res/new");
  fs::create_directories(work / "old");
  fs::create_directories(work / "new");
  std::map<std::string, std::string> bases;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "part" + std::to_string(i), before = RandomBytes(6000 + 1000 * i, 40 + i);
    std::string after = before;
    after.replace(1000 + 200 * i, 30, "version 5.8.3 of the part here");
    bases[name] = before;
    WriteFile(work / ("res/old/" + name), before);
    WriteFile(work / ("res/new/" + name), after);
  }
  WriteFile(work / "res/new/added", "a resource of its own");
  ASSERT_EQ(Tool({"archive", "pack", work / "res/old", "-o", work / "old/game.dat"}).status, 0);
  ASSERT_EQ(Tool({"archive", "pack", work / "res/new", "-o", work / "new/game.dat"}).status, 0);
  WriteFile(work / "manifest", "game.dat archive\n");
  for (const char* form : {"classic", "compact"}) {
    std::vector<std::string> args{"build", "--stub", ORVEXUPD_PATH, "--old", work / "old", "--new", work / "new",
                                  "--manifest", work / "manifest", "-o", work / form};
    if (std::string(form) == "classic") args.push_back("--classic");
    ProcessResult r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto blockOf = [&](const char* form) {
    std::string json = Tool({"info", "--json", work / form}).out;
    uint64_t offset = EntryField(json, "game.dat", "dataOffset"), size = EntryField(json, "game.dat", "size");
    return ReadFile(work / form).substr(offset, size);
  };
  const std::string classic = blockOf("classic"), coded = blockOf("compact");
  ASSERT_LT(coded.size(), 1000u);

  // The installed resources by name, and the installed directory's names
  // for the pieces that name their base by its index there.
  struct Bases {
    std::map<std::string, std::unique_ptr<MemoryFile>> files;
    std::vector<ResourceEntry> directory;
  } found;
  for (const auto& [name, bytes] : bases) found.files[name] = std::make_unique<MemoryFile>(bytes);
  found.directory = ParseArchive(ReadFile(work / "old/game.dat")).entries;
  static const FindBaseFn find = [](void* context, const char* name, DecodeBase* base) {
    auto& files = static_cast<Bases*>(context)->files;
    auto it = files.find(std::string(name, strnlen(name, 32)));
    if (it == files.end()) return false;
    *base = {it->second->file(), 0, (int64_t)it->second->bytes().size()};
    return true;
  };
  FindBaseAtFn findAt = [](void* context, uint32_t index, DecodeBase* base, char* name) {
    const std::vector<ResourceEntry>& directory = static_cast<Bases*>(context)->directory;
    if (index >= directory.size()) return false;
    memcpy(name, directory[index].name, kPieceNameField);
    return find(context, name, base);
  };
  auto decode = [&](const std::string& block, std::string* out) {
    MemoryFile file(block);
    CodedHeader header;
    DecodeStatus status = ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header);
    if (status != DECODE_DONE) return status;
    // The block leaves its decoded checksum out (the readiness check proves
    // its result instead): held to it here, the decoder's own tests show.
    EXPECT_TRUE(header.omitsCRC);
    header.decodedCRC = Checksum(classic);
    header.checkDecoded = true;
    DecodeBases with = {{nullptr, 0, 0}, find, &found, {nullptr, 0}, findAt};
    return DecodeBlock(file.file(), 0, header, with, Collect, out);
  };
  std::string out;
  ASSERT_EQ(decode(coded, &out), DECODE_DONE);
  EXPECT_TRUE(out == classic);
  MemoryFile codedFile(coded);
  CodedHeader codedHeader;
  ASSERT_EQ(ReadCodedHeader(codedFile.file(), 0, (uint32_t)coded.size(), &codedHeader), DECODE_DONE);
  for (size_t at = codedHeader.headerLength; at < coded.size(); ++at) {
    std::string got;
    DecodeStatus status = decode(Flipped(coded, at), &got);
    EXPECT_TRUE(status != DECODE_DONE || got == classic) << "byte " << at;
  }
  found.files.erase("part1");
  out.clear();
  EXPECT_EQ(decode(coded, &out), DECODE_NO_BASE);
}


// A whole file's coded block as the tool builds it from `before` and
// `after`: empty when the tool carries the file as it is.
std::string BuildWholeFileBlock(const TempDir& work, const std::string& before, const std::string& after,
                                std::string* coding) {
  fs::create_directories(work / "old");
  fs::create_directories(work / "new");
  WriteFile(work / "old/a.bin", before);
  WriteFile(work / "new/a.bin", after);
  WriteFile(work / "manifest", "a.bin\n");
  ProcessResult r = Tool({"build", "--stub", ORVEXUPD_PATH, "--old", work / "old", "--new", work / "new",
                          "--manifest", work / "manifest", "-o", work / "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string json = Tool({"info", "--json", work / "patch"}).out;
  std::smatch m;
  coding->clear();
  if (!std::regex_search(json, m, std::regex("\"coding\": \"([a-z]+)\""))) return "";
  *coding = m[1];
  uint64_t offset = EntryField(json, "a.bin", "dataOffset"), size = EntryField(json, "a.bin", "size");
  return ReadFile(work / "patch").substr(offset, size);
}

// Decodes a whole file's block as the updater does, its decoded checksum
// (where the header leaves it out) the entry's `newCRC`.
DecodeStatus DecodeWholeFile(const std::string& block, const std::string& base, uint32_t newCRC, std::string* out) {
  MemoryFile file(block), baseFile(base);
  CodedHeader header;
  DecodeStatus status = ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header);
  if (status != DECODE_DONE) return status;
  PatchEntry entry = {};
  entry.newCRC = newCRC;
  if (!TakeEntryChecksum(entry, &header)) return DECODE_DAMAGED;
  DecodeBases bases = {{baseFile.file(), 0, (int64_t)base.size()}, nullptr, nullptr, {nullptr, 0}};
  return DecodeBlock(file.file(), 0, header, bases, Collect, out);
}

// Text-like content: lines of words from a small vocabulary, so that a
// delta finds long matches and the compressor finds repeats.
std::string Lines(size_t n, uint32_t seed) {
  static const char* const words[] = {"const ", "return ", "function ", "value", "(a, b)", " => ", "{\n", "}\n",
                                      "export ", "index", " = ", ";\n", "module", ".js", "undefined", "version"};
  std::string text;
  uint32_t x = seed * 2654435761u + 1;
  while (text.size() < n) {
    x = x * 1103515245u + 12345u;
    text += words[(x >> 16) % 16];
  }
  text.resize(n);
  return text;
}

// Round trips through the tool's encoder and the updater's decoder: every
// coded block decodes from the old content to exactly the new one, and the
// tool picks a delta where the old content explains the new.
TEST(CodedDelta, RoundTripsOverContentPairs) {
  const std::string text = Lines(300000, 1), random = RandomBytes(200000, 2);
  std::string edited = text, shifted = text, sparse = text, grown = Lines(3000000, 3);
  edited.replace(1000, 7, "VERSION");
  edited.replace(150000, 5, "15.3.2");
  shifted.insert(5000, RandomBytes(3000, 4));
  shifted.erase(200000, 20000);
  for (size_t at = 100; at < sparse.size(); at += 4099) sparse[at] = (char)(sparse[at] + 1);
  std::string grownAfter = grown;
  for (size_t at = 7; at < grownAfter.size(); at += 65537) grownAfter.replace(at, 6, "patch!");
  grownAfter += Lines(40000, 5);
  struct Case {
    const char* what;
    std::string before, after;
    const char* coding;  // the coding the tool must pick; "" the file as it is
  };
  const Case cases[] = {
      {"an emptied file", text, "", ""},
      {"a tiny file", "abc", "abd", ""},
      {"a file from nothing", "", text, "zstd"},
      {"identical content", text, text, "delta"},
      {"all bytes different", random, RandomBytes(200000, 6), ""},
      {"two small edits", text, edited, "delta"},
      {"an insertion and a deletion", text, shifted, "delta"},
      {"a changed byte every 4 KiB", text, sparse, "delta"},
      {"long content, edits every 64 KiB and an appended tail", grown, grownAfter, "delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    std::string coding;
    const std::string block = BuildWholeFileBlock(work, c.before, c.after, &coding);
    EXPECT_EQ(coding, c.coding);
    if (coding.empty()) continue;  // carried as it is
    EXPECT_LT(block.size(), c.after.size());
    std::string out;
    ASSERT_EQ(DecodeWholeFile(block, c.before, Checksum(c.after), &out), DECODE_DONE);
    EXPECT_TRUE(out == c.after) << "decoded " << out.size() << " bytes of " << c.after.size();
  }
}

// A delta's three streams, damaged one at a time behind the coded checksum
// (as the readiness check decodes): each damage is refused, none gives other
// content, and stream lengths that overrun the block are refused.
TEST(CodedDelta, DamageInAnyStreamIsRefused) {
  const std::string before = Lines(200000, 7);
  std::string after = before;
  for (size_t at = 300; at < after.size(); at += 20011) after.replace(at, 5, RandomBytes(5, (uint32_t)at));
  after.insert(100000, Lines(5000, 8) + RandomBytes(2000, 9));
  TempDir work;
  std::string coding;
  const std::string block = BuildWholeFileBlock(work, before, after, &coding);
  ASSERT_EQ(coding, "delta");
  MemoryFile file(block);
  CodedHeader header;
  ASSERT_EQ(ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header), DECODE_DONE);
  // The coded data: a byte of stored streams, the first two lengths, the streams.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(block.data()) + header.headerLength;
  uint32_t lengths[kStreamCount], at = 1;
  for (int i = 0; i < 2; ++i) {
    const uint32_t used = GetVarint(data + at, header.codedLength - at, &lengths[i]);
    ASSERT_NE(used, 0u);
    at += used;
  }
  lengths[STREAM_NEW] = header.codedLength - at - lengths[0] - lengths[1];
  const char* const names[kStreamCount] = {"control", "differences", "new bytes"};
  size_t start = header.headerLength + at;
  for (int i = 0; i < kStreamCount; start += lengths[i++]) {
    SCOPED_TRACE(names[i]);
    ASSERT_GT(lengths[i], 4u) << "the case fills every stream";
    for (size_t offset : {start, start + lengths[i] / 2, start + lengths[i] - 1}) {
      std::string out;
      DecodeStatus status = DecodeWholeFile(Flipped(block, offset), before, Checksum(after), &out);
      EXPECT_TRUE(status == DECODE_DAMAGED || (status == DECODE_DONE && out == after))
          << "byte " << offset << ": status " << status;
    }
    std::string out;
    EXPECT_EQ(DecodeWholeFile(Flipped(block, start + lengths[i] / 2), before, Checksum(after), &out), DECODE_DAMAGED);
  }
  // The first stream's length one past the block's end.
  std::string overrun = block;
  overrun[header.headerLength + 1] = (char)0x7F;
  overrun[header.headerLength + 2] = (char)0x7F;
  std::string out;
  EXPECT_EQ(DecodeWholeFile(overrun, before, Checksum(after), &out), DECODE_DAMAGED);
  EXPECT_EQ(DecodeWholeFile(block.substr(0, block.size() - 1), before, Checksum(after), &out), DECODE_DAMAGED) << "cut short";
}

}  // namespace
