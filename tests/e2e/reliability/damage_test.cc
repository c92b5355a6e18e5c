// Damaged patches end to end, on the demo patch: a byte changed in each of
// its parts (program, whole-file block, delta archive, directory, trailer,
// seal) is refused before anything changes, with the reason that names the
// part; and single bytes flipped all over its program never leave a run that
// changed the folder and then failed or crashed.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "payload/payload.h"
#include "payload/version.h"
#include "tests/support/support.h"
#include "tests/support/sweep.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// The demo, generated once for the suite, and the layout of its patch read
// with the payload module's decoders.
struct DemoPatch {
  TempDir dir;
  Files oldFiles, newFiles;
  std::string bytes;
  PatchTrailer trailer{};
  std::vector<PatchEntry> entries;
  size_t programLength = 0;  // the updater in front of the first block
};

class DamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    demo_ = new DemoPatch;
    std::string base = demo_->dir / "demo";
    ProcessResult r = RunProgram({PATCHTOOL_PATH, "demo", base}, "", "");
    ASSERT_EQ(r.status, 0) << r.err;
    demo_->oldFiles = ReadFolder(base + "/old");
    demo_->newFiles = ReadFolder(base + "/new");
    demo_->bytes = ReadFile(base + "/" + testsupport::kDemoPatch);
    const std::string& bytes = demo_->bytes;
    ASSERT_GT(bytes.size(), kTrailerSize + kSealSize);
    DecodeTrailer(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - kTrailerSize, &demo_->trailer);
    demo_->entries.resize(demo_->trailer.entryCount);
    memcpy(demo_->entries.data(), bytes.data() + demo_->trailer.dirOffset, demo_->entries.size() * kEntrySize);
    DecodeEntries(demo_->entries.data(), demo_->trailer.entryCount);
    demo_->programLength = demo_->trailer.dirOffset;
    for (const PatchEntry& e : demo_->entries)
      demo_->programLength = std::min<size_t>(demo_->programLength, e.dataOffset);
  }
  static void TearDownTestSuite() { delete demo_; }

  static const PatchEntry& Entry(const std::string& name) {
    for (const PatchEntry& e : demo_->entries)
      if (name == e.name) return e;
    throw std::runtime_error("no entry " + name);
  }
  static size_t EntryAt(const std::string& name) {
    return demo_->trailer.dirOffset + (&Entry(name) - demo_->entries.data()) * kEntrySize;
  }

  static void Install(const Files& files, const std::string& dir) {
    fs::create_directories(dir);
    for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
  }

  // Writes `bytes` as an executable patch at `path`.
  static void WritePatch(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
  }

  static DemoPatch* demo_;
};

DemoPatch* DamageTest::demo_ = nullptr;

// The first framed report of a run's output, "" when there is none.
std::string FramedReport(const std::string& out) {
  size_t start = out.find("\n>>> ");
  if (start == std::string::npos) return "";
  start += 5;
  size_t end = out.find(" <<<\n", start);
  return end == std::string::npos ? "" : out.substr(start, end - start);
}

TEST_F(DamageTest, EachPartDamagedIsNamedAndNothingChanges) {
  const std::string& bytes = demo_->bytes;
  const size_t length = bytes.size(), sealAt = length - kTrailerSize - kSealSize, trailerAt = length - kTrailerSize;
  ASSERT_EQ(demo_->entries.size(), 9u);

  size_t versionAt = bytes.find(ORVEX_VERSION_MARKER);
  ASSERT_LT(versionAt, demo_->programLength) << "the updater carries its version text";
  versionAt += strlen(ORVEX_VERSION_MARKER);

  // A resource of the delta archive, and where its bytes lie in the patch.
  const PatchEntry& archive = Entry("orvex.dat");
  ResourceHeader delta;
  memcpy(&delta, bytes.data() + archive.dataOffset, sizeof delta);
  ASSERT_GT((uint32_t)delta.count, 0u);  // a copy: the record is packed
  ResourceEntry resource;
  memcpy(&resource, bytes.data() + archive.dataOffset + delta.dirOffset, sizeof resource);
  ASSERT_GT((uint32_t)resource.size, 0u);
  const std::string resourceName(resource.name, strnlen(resource.name, kResourceNameField));

  PatchSeal seal;
  DecodeSeal(reinterpret_cast<const uint8_t*>(bytes.data()) + sealAt, &seal);
  ASSERT_EQ(seal.covered, sealAt) << "the seal covers the whole file in front of it";
  // Its lowest set bit, cleared: fewer bytes covered. The count is stored
  // little-endian; the bit lies in whichever of its bytes the program's
  // length puts it.
  const uint32_t lowestBit = seal.covered & (0u - seal.covered);
  ASSERT_NE(lowestBit, 0u);
  size_t coveredByte = 0;
  while ((lowestBit >> (8 * coveredByte)) > 0xFF) ++coveredByte;
  const uint8_t coveredBit = (uint8_t)(lowestBit >> (8 * coveredByte));

  const char* const kDamaged = "Error: Patch file is damaged (";
  struct Case {
    const char* part;
    size_t at;
    uint8_t mask;
    std::string report;  // empty: the patch is still sound and the run completes
  };
  const Case cases[] = {
      {"program: its version text", versionAt, 0x01, kDamaged + std::string("seal).")},
      {"program: its last byte", demo_->programLength - 1, 0x01, kDamaged + std::string("seal).")},
      {"block of a whole file", Entry("file_id.diz").dataOffset + Entry("file_id.diz").size / 2, 0x10,
       kDamaged + std::string("file_id.diz: checksum).")},
      {"delta archive: a resource", archive.dataOffset + resource.offset + resource.size / 2, 0x10,
       kDamaged + ("orvex.dat: " + resourceName + ": checksum).")},
      // Bytes no part's own test covers: only the seal tells.
      {"delta archive: its signature", archive.dataOffset + 2, 0x01, kDamaged + std::string("seal).")},
      {"directory: a new checksum", EntryAt("orvex.exe") + 20, 0x01, kDamaged + std::string("orvex.exe: checksum).")},
      {"directory: an old checksum", EntryAt("orvex.exe") + 16, 0x01, kDamaged + std::string("seal).")},
      {"directory: a name", demo_->trailer.dirOffset + 2 * kEntrySize, (uint8_t)(demo_->entries[2].name[0] ^ '/'),
       kDamaged + std::string("entry 2: name).")},
      {"directory: a flag", EntryAt("file_id.diz") + 33, 0x01, kDamaged + std::string("file_id.diz: flags).")},
      {"trailer: the entry count, 9 to 8", trailerAt + 4, 0x01, kDamaged + std::string("seal).")},
      {"trailer: its magic", trailerAt, 0x80, "Error Reading Patch Header"},
      {"seal: its checksum", sealAt + 8, 0x01, kDamaged + std::string("seal).")},
      {"seal: its count, smaller", sealAt + 4 + coveredByte, coveredBit, kDamaged + std::string("seal).")},
      // No seal any more, and every part sound: read as another builder's
      // unsealed payload. So is one whose count reaches past the file's
      // start: its bytes cannot be a seal of this file.
      {"seal: its magic", sealAt, 0x01, ""},
      {"seal: its count, past its own position", sealAt + 7, 0x40, ""},
  };
  TempDir work;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    ASSERT_LT(c.at, length);
    std::string damaged = bytes;
    damaged[c.at] = (char)(damaged[c.at] ^ c.mask);
    std::string patch = work / ("orvex110-" + std::to_string(number));
    std::string game = work / ("game-" + std::to_string(number++));
    WritePatch(patch, damaged);
    Install(demo_->oldFiles, game);
    ProcessResult r = RunProgram({patch}, "y", game);
    if (c.report.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ReadFolder(game), demo_->newFiles);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    std::string tail = ExpectedStream("*** Checking Existing Version. ***\n\n\n>>> " + c.report + " <<<\n" + kBefore);
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(ReadFolder(game), demo_->oldFiles);
  }
}

// Two parts of one entry damaged at once. The run names the first part
// whose test fails, in the order the check makes them (the flags before the
// block's place and its content); `patchtool verify` lists both, in the
// same order.
TEST_F(DamageTest, TwoFaultsInOneEntryNameTheFirst) {
  const std::string& bytes = demo_->bytes;
  const PatchEntry& diz = Entry("file_id.diz");
  const PatchEntry& archive = Entry("orvex.dat");
  ResourceHeader delta;
  memcpy(&delta, bytes.data() + archive.dataOffset, sizeof delta);
  ResourceEntry resource;
  memcpy(&resource, bytes.data() + archive.dataOffset + delta.dirOffset, sizeof resource);
  const std::string resourceName(resource.name, strnlen(resource.name, kResourceNameField));
  const uint32_t resourceOffset = resource.offset, resourceSize = resource.size;  // copies: the record is packed
  const size_t flagsAt = 33, newCRCAt = 20, sizeHighAt = 27;  // in a directory entry

  struct Damage {
    size_t at;
    uint8_t mask;
  };
  struct Case {
    const char* what;
    std::vector<Damage> damage;
    std::vector<std::string> faults;  // the first is the run's reason
  } cases[] = {
      {"a whole file's flags and its block",
       {{EntryAt("file_id.diz") + flagsAt, 0x01}, {diz.dataOffset + diz.size / 2, 0x10}},
       {"file_id.diz: flags", "file_id.diz: checksum"}},
      {"a whole file's flags and its new checksum",
       {{EntryAt("orvex.exe") + flagsAt, 0x01}, {EntryAt("orvex.exe") + newCRCAt, 0x01}},
       {"orvex.exe: flags", "orvex.exe: checksum"}},
      {"a whole file's flags and its size, past the file's end",
       {{EntryAt("manual.doc") + flagsAt, 0x01}, {EntryAt("manual.doc") + sizeHighAt, 0x40}},
       {"manual.doc: flags", "manual.doc: block outside the file"}},
      {"the archive's flags and a resource",
       {{EntryAt("orvex.dat") + flagsAt, 0x01}, {archive.dataOffset + resourceOffset + resourceSize / 2, 0x10}},
       {"orvex.dat: flags", "orvex.dat: " + resourceName + ": checksum"}},
  };
  TempDir work;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    for (const Damage& d : c.damage) damaged[d.at] = (char)(damaged[d.at] ^ d.mask);
    std::string patch = work / ("orvex110-" + std::to_string(number));
    std::string game = work / ("game-" + std::to_string(number++));
    WritePatch(patch, damaged);
    Install(demo_->oldFiles, game);
    ProcessResult r = RunProgram({patch}, "y", game);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FramedReport(StreamAsText(r.out)), "Error: Patch file is damaged (" + c.faults[0] + ").") << r.out;
    EXPECT_EQ(ReadFolder(game), demo_->oldFiles);
    ProcessResult verify = Tool({"verify", patch});
    EXPECT_EQ(verify.status, 1);
    std::vector<std::string> listed;
    for (const std::string& line : Lines(verify.err)) {
      size_t at = line.find(": damaged (");
      if (at != std::string::npos) listed.push_back(line.substr(at + 11, line.size() - at - 12));
    }
    EXPECT_EQ(listed, c.faults) << verify.err;
  }
}

// One byte of a file changed in place, by a descriptor that closes on exec:
// the sweep's threads start programs all the time, and a child holding the
// patch open for writing would keep it from being run.
void PutByte(const std::string& path, size_t at, char value) {
#ifndef _WIN32
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, &value, 1, (off_t)at) != 1) throw std::runtime_error("cannot write " + path);
  close(fd);
#else
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((std::streamoff)at);
  file.put(value);
  if (!file) throw std::runtime_error("cannot write " + path);
#endif
}

// The flips run in shards, tests of their own that ctest runs side by side;
// each shard runs its share of the points (see SweepPoints).
constexpr int kFlipShards = 6;

class DamageSweep : public DamageTest, public ::testing::WithParamInterface<int> {};

TEST_P(DamageSweep, ProgramFlipsNeverChangeTheFolderOfARunThatThenFails) {
  const std::string& bytes = demo_->bytes;
  const size_t length = demo_->programLength;
  // A few thousand points spread evenly over the program, each at a place
  // of its own inside its stretch, with one bit of the byte flipped.
  const long kFlips = 4096;
  const size_t stretch = length / kFlips;
  ASSERT_GT(stretch, 0u);

  // A game folder and a copy of the patch for each worker at a time: a run
  // that changed nothing leaves the folder as fresh as a new copy. What
  // tells is every file's identity, length and time of change, which any
  // write or replacement changes; only then are the contents read.
  using Snapshot = std::map<std::string, std::tuple<uint64_t, uintmax_t, fs::file_time_type>>;
  auto snapshot = [](const std::string& dir) {
    Snapshot files;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;  // a folder has no length: 0 with the error, which is as good
      files[e.path().filename().string()] = {FileIdentity(e.path().string()), e.file_size(ec), e.last_write_time(ec)};
    }
    return files;
  };
  auto sameNames = [](const Snapshot& a, const Files& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
             return x.first == y.first;
           });
  };
  struct Workspace {
    std::string game, patch;
    Snapshot fresh;
  };
  TempDir work;
  std::mutex lock;
  std::vector<std::unique_ptr<Workspace>> idle;
  int made = 0;
  auto acquire = [&] {
    std::unique_ptr<Workspace> ws;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!idle.empty()) {
        ws = std::move(idle.back());
        idle.pop_back();
        return ws;
      }
      ws = std::make_unique<Workspace>();
      ws->game = work / ("game-" + std::to_string(made));
      ws->patch = work / ("orvex110-" + std::to_string(made++));
    }
    Install(demo_->oldFiles, ws->game);
    ws->fresh = snapshot(ws->game);
    WritePatch(ws->patch, bytes);
    return ws;
  };

  std::map<std::string, long> outcomes;
  std::map<std::string, long> otherReports;  // what the runs refused other than by the seal said
  std::map<std::string, std::vector<size_t>> examples;  // a few flipped positions of each other outcome
  RunOptions options;
  options.cpuSeconds = 10;  // a flip that makes the program spin ends it
  // One that makes it block (waiting on nothing, using no CPU) is killed at
  // the deadline: an outcome too, as long as the folder is as it was.
  options.deadlineSeconds = 60;
  options.hangIsOutcome = true;
  // Built with the sanitizers, a damaged program may well crash inside
  // their own start-up or exit: an outcome this test expects, so its report
  // goes to the run's standard error, not to the folder of reports that
  // fails the sanitizer run.
  std::vector<std::string> prefix;
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* set = getenv(name);
    prefix.push_back(std::string(name) + "=" + (set != nullptr ? std::string(set) + ":" : "") + "log_path=stderr");
  }
  prefix.insert(prefix.begin(), "/usr/bin/env");
#endif
  SweepPoints(kFlips, [&](long n) {
    uint32_t h = (uint32_t)n * 2654435761u;
    size_t at = (size_t)(n - 1) * length / kFlips + h % stretch;
    char mask = (char)(1u << ((h >> 13) % 8));
    std::unique_ptr<Workspace> ws = acquire();
    PutByte(ws->patch, at, (char)(bytes[at] ^ mask));
    ProcessResult r;
    // A program another thread's child still held open for writing (in the
    // moment between its fork and its exec) cannot be started: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<std::string> argv = prefix;
      argv.push_back(ws->patch);
      r = RunProgram(argv, "y", ws->game, options);
      if (!(r.status == 127 && r.out.empty() && r.err.empty())) break;
    }
    PutByte(ws->patch, at, bytes[at]);
    Snapshot now = snapshot(ws->game);
    bool untouched = now == ws->fresh;
    Files after = untouched ? demo_->oldFiles : ReadFolder(ws->game);
    bool unchanged = after == demo_->oldFiles && sameNames(now, after);  // nothing but the old files
    std::string text = StreamAsText(r.out);
    std::string outcome, report;
    bool acceptable = true;
    if (unchanged) {
      report = FramedReport(text);
      if (r.timedOut)
        outcome = "blocked, killed at the deadline, nothing changed";
      else if (r.status == 127 && r.out.empty())
        outcome = "did not start (the system refused the program)";
      else if (r.status >= 128)
        outcome = "crashed before writing (signal " + std::to_string(r.status - 128) + ")";
      else if (r.status < 0)  // Windows: the exception's status as the exit code
        outcome = "crashed before writing (status " + std::to_string(r.status) + ")";
      else if (r.status == 1 && report == "Error: Patch file is damaged (seal).")
        outcome = "refused: damaged (seal), nothing changed";
      else
        outcome = "ended with exit " + std::to_string(r.status) + ", nothing changed";
    } else if (r.status == 0 && after == demo_->newFiles) {
      outcome = "completed the new installation";
    } else {
      outcome = "CHANGED THE FOLDER AND FAILED";
      acceptable = false;
    }
    if (!unchanged) {
      std::error_code ec;
      fs::remove_all(ws->game, ec);
      Install(demo_->oldFiles, ws->game);
    }
    if (!untouched) ws->fresh = snapshot(ws->game);
    std::lock_guard<std::mutex> guard(lock);
    ++outcomes[outcome];
    if (outcome.rfind("refused: damaged (seal)", 0) != 0 && examples[outcome].size() < 8) examples[outcome].push_back(at);
    if (outcome.rfind("ended with exit", 0) == 0) ++otherReports[report.empty() ? "(no report)" : report];
    EXPECT_TRUE(acceptable) << "byte " << at << " of " << length << " flipped by " << (int)(uint8_t)mask
                            << ": exit " << r.status << "\n"
                            << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    idle.push_back(std::move(ws));
  }, GetParam(), kFlipShards);

  long points = 0;
  for (const auto& [outcome, count] : outcomes) points += count;
  printf("program flips (shard %d of %d): %ld points over the %zu bytes of the program\n", GetParam() + 1, kFlipShards,
         points, length);
  for (const auto& [outcome, count] : outcomes) {
    printf("  %6ld  %s", count, outcome.c_str());
    for (size_t at : examples[outcome]) printf(" %s%zu", at == examples[outcome].front() ? "(at " : "", at);
    printf("%s\n", examples[outcome].empty() ? "" : ")");
  }
  for (const auto& [report, count] : otherReports) printf("          %6ld  %s\n", count, report.c_str());
}

INSTANTIATE_TEST_SUITE_P(Shard, DamageSweep, ::testing::Range(0, kFlipShards));

}  // namespace
