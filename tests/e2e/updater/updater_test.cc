// End-to-end runs of the built updater over whole-file payloads in scratch
// folders: the exact transcript, the second run, every failure a player can
// reach with its advice, damaged payloads, and what is left on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#endif

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "payload/payload.h"
#include "payload/version.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"

using namespace testsupport;

namespace {

// Built by a lambda that runs once at start-up. Each pass adds one three-byte character, so the
// rule is 70 columns wide but 210 bytes long.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 70; ++i) r += "\xE2\x95\x90";  // 0xCD as UTF-8
  return r;
}();

// Uses kRule while being initialised itself, so it must stay below it: constants in one source
// file are initialised in the order they are written.
const std::string kBannerStream = "\n" + kRule + "\n" + "     Orvex: Umbrafall v1.00.S to v1.10.S  (Shareware) Patch\n" +
                                  kRule + "\n" + "     Copyright (C) Tarqs. All rights reserved.\n";
// Ends without a newline because the echo of the key follows on the same line. Tests append "y" or
// the expected echo themselves.
const std::string kPrompt =
    "\n\nThis patch updates Orvex version 1.00.S to version 1.10.S.\n"
    "You must run this program in your Orvex directory.\n"
    "Do you wish to continue? [y/N] ";
// The expected stream, with the spinner counter kept the way the run keeps it.
struct Transcript {
  std::string text;
  // Carries on from file to file and from checking to copying, so expected lines must be built in
  // the order the run prints them. A step too many in one file shifts the spinner character of
  // every later one.
  unsigned counter = 0;
  // Counts before it picks the character, so the first step of a run prints a backslash, the
  // second a bar, the third a slash and the fourth a dash. The backspace after each lets the next
  // one overwrite it.
  void Spin(size_t steps) {
    for (size_t i = 0; i < steps; ++i) {
      ++counter;
      text += "-\\|/"[counter % 4];
      text += '\b';
    }
  }
  // One spinner step per block of 64000 bytes; an empty file still takes one.
  void SpinChecksum(size_t length) { Spin(length == 0 ? 1 : (length + 63999) / 64000); }
  // Rounds up to whole blocks: 64000 bytes take one step and 64001 take two. Unlike a checksum,
  // copying an empty file takes no step.
  void SpinCopy(size_t length) { Spin((length + 63999) / 64000); }
  // Adds plain text and leaves the spinner counter alone, so fixed text can go between spinner
  // runs without changing their phase.
  Transcript& operator+=(const std::string& s) {
    text += s;
    return *this;
  }
};

// The number of free bytes differs from run to run, so it becomes "N", the form the expected
// transcripts are written in. The drive letter is captured and put back, so it is still compared.
std::string MaskFreeSpace(const std::string& out) {
  return std::regex_replace(out, std::regex("   - ([A-Z]): [0-9]+ bytes "), "   - $1: N bytes ");
}

// One row drives the payload, the installed folder and the expected transcript alike, which keeps
// the three in step when a test changes a row.
struct Target {
  std::string name;
  uint32_t flags;
  std::string oldContent;  // empty with `missing` for a file the old version lacks
  std::string newContent;
  // Tells a file absent from the old version apart from one that is there but empty. It makes the
  // old checksum 0, keeps InstallOld from writing the file and drops the spinner from its
  // verification line.
  bool missing = false;
};

// GoogleTest builds a new fixture for each test, so a test may change targets_ or the game folder
// without touching the next one. Loops inside one test share them and must restore what they
// change.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built updater is read as plain bytes, and the builders take it as the program part of
    // each patch. Its length later marks where the first block begins.
    stub_ = ReadFile(ORVEXUPD_PATH);
    game_ = dir_ / "game";
    mkdir(game_.c_str(), 0755);
    // Tests refer to rows by index (1 is manual.doc, 2 orvex40.faq, 4 orvex.exe), so keep the
    // order. The sizes sit around the block limit: manual.doc goes from 64000 to 64001 bytes,
    // which is one step to check and two to copy, and orvex.exe takes four to check and two to
    // copy.
    targets_ = {
        {"file_id.diz", PF_NOCHECK, RandomBytes(668, 1), RandomBytes(700, 2)},
        {"manual.doc", PF_NOCHECK, RandomBytes(64000, 3), RandomBytes(64001, 4)},
        {"orvex40.faq", PF_NOCHECK, RandomBytes(3000, 5), ""},
        {"newfile.txt", PF_NOCHECK, "", RandomBytes(10, 6), true},
        {"orvex.exe", 0, RandomBytes(200000, 7), RandomBytes(128000, 8)},
    };
    // Set after the list because it copies a value from the list itself. This row covers the path
    // where a file is reported as already current and gets no "Updating" line.
    targets_[2].newContent = targets_[2].oldContent;  // same in both versions
  }

  // Works from targets_ as it stands at the call. A test that alters a row first gets checksums of
  // the altered content, and must put the old checksum back if it wants a mismatch.
  std::vector<TestEntry> Entries() const {
    std::vector<TestEntry> entries;
    for (const Target& t : targets_)
      entries.push_back({t.name, t.missing ? 0 : Checksum(t.oldContent), Checksum(t.newContent), t.flags, t.newContent});
    return entries;
  }

  // Overwrites files but does not empty the folder, so loops that need a clean start remove the
  // folder first.
  void InstallOld(bool upperCase = false) {
    for (const Target& t : targets_) {
      if (t.missing) continue;
      std::string name = t.name;
      if (upperCase)
        for (char& c : name) c = (char)toupper((unsigned char)c);
      // The cast to unsigned char above is needed because toupper is undefined for negative values
      // other than EOF, which a plain char may hold.
      WriteFile(game_ + "/" + name, t.oldContent);
    }
    // Not a target, so it shows how far a run got: a finished update removes it, while a refused
    // or declined one leaves it with this content.
    WriteFile(game_ + "/ORDER_DE.DOC", "order form");
  }

  std::string WritePatch(const std::string& bytes) { return WritePatchAs("orvex110", bytes); }
  // The patch lies beside the game folder, not in it, so it never shows up in the folder's
  // listing. Writing the same name again replaces the earlier patch, which the case loops rely on.
  std::string WritePatchAs(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    WriteFile(path, bytes);
    chmod(path.c_str(), 0755);
    // The transcript names the patch by its resolved path, which differs from the one built here
    // if the temporary folder is reached through a link. The file must exist before realpath is
    // called.
    char real[PATH_MAX];
    EXPECT_NE(realpath(path.c_str(), real), nullptr);
    return real;
  }

  // The key is handed over as the program's whole input, and the game folder is its working
  // directory, as the prompt demands.
  ProcessResult Run(const std::string& patch, const std::string& key = "y", const RunOptions& options = {}) {
    return RunProgram({patch}, key, game_, options);
  }

  // The transcript of a run that verifies and updates every target.
  Transcript ExpectedFullRun(const std::string& patchPath, bool upperCase = false) {
    Transcript t;
    t += kBannerStream + kPrompt + "y" + "\n\n*** Checking Existing Version. ***\n";
    for (const Target& target : targets_) {
      t += "   - Verifying " + target.name + " ";
      if (!target.missing) t.SpinChecksum(target.oldContent.size());
      // The test for `missing` matters when the new content is empty too: both contents would then
      // be equal, yet the file has still to be created and so is not current.
      t += target.oldContent == target.newContent && !target.missing ? "-> ALREADY VERSION 1.10.S!\n" : "-> OK!\n";
    }
    t += "\n*** Checking Disk Space. ***\n   - " + std::string(1, ExpectedDriveLetter(game_)) + ": N bytes -> OK!\n";
    t += "\n*** Upgrading Game Version. ***\n   +++ This may take up to 20 minutes\n";
    for (const Target& target : targets_) {
      if (target.oldContent == target.newContent && !target.missing) continue;
      t += "   - Updating " + target.name + " ";
      // The counter runs on from the checking phase. With the standard targets that phase takes 1
      // + 1 + 1 + 0 + 4 = 7 steps, so the first copy is step 8 and prints a dash.
      t.SpinCopy(target.newContent.size());
      t += "-> OK!\n";
    }
    (void)upperCase;
    t += "\nThe upgrade from version 1.00.S to version 1.10.S is now complete.\n";
    t += "You can now delete the patch file " + patchPath + "\n";
    t += "Enjoy the new version!\n";
    return t;
  }

  // Compares with targets_ as it is now, so a test that altered the installation on purpose must
  // record that there first. It also fails on any leftover temporary file, whichever target it
  // belongs to.
  void ExpectOldInstallation() {
    auto files = ReadFolder(game_);
    for (const Target& t : targets_) {
      if (t.missing) {
        // Absence is tested with count, because indexing the map would insert an empty entry under
        // that name.
        EXPECT_EQ(files.count(t.name), 0u) << t.name;
      } else {
        EXPECT_EQ(files[t.name], t.oldContent) << t.name;
      }
    }
    EXPECT_EQ(files["ORDER_DE.DOC"], "order form");
    for (const auto& [name, content] : files) EXPECT_EQ(name.find("~orvexupd-temp~"), std::string::npos) << name;
  }

  TempDir dir_;
  std::string game_;
  std::string stub_;
  std::vector<Target> targets_;
};

TEST_F(UpdaterTest, TypicalRunPrintsTheWholeTranscriptAndUpdatesEveryFile) {
  InstallOld();
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  ProcessResult r = Run(patch);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(MaskFreeSpace(r.out), ExpectedStream(ExpectedFullRun(patch).text));
  auto files = ReadFolder(game_);
  for (const Target& t : targets_) EXPECT_EQ(files[t.name], t.newContent) << t.name;
  EXPECT_EQ(files.count("ORDER_DE.DOC"), 0u);
  // Five targets are expected and nothing else: newfile.txt has been added, the order form is
  // gone, and a leftover temporary file would make it six.
  EXPECT_EQ(files.size(), targets_.size()) << "no temporary file is left";
}

TEST_F(UpdaterTest, SecondRunFindsEverythingCurrentAndWritesNothing) {
  InstallOld();
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  ASSERT_EQ(Run(patch).status, 0);
  // Content alone cannot show a rewrite, since the same bytes would come out again. The identity
  // of each file on disk is noted before the second run and compared after it.
  std::map<std::string, uint64_t> inodes;
  for (const Target& t : targets_) {
    inodes[t.name] = FileIdentity(game_ + "/" + t.name);
    // Zero is ruled out because two failed lookups would compare equal below and hide a rewrite.
    ASSERT_NE(inodes[t.name], 0u) << t.name;
  }
  ProcessResult r = Run(patch);
  EXPECT_EQ(r.status, 0);
  Transcript t;
  t += kBannerStream + kPrompt + "y" + "\n\n*** Checking Existing Version. ***\n";
  t.counter = 0;
  for (const Target& target : targets_) {
    t += "   - Verifying " + target.name + " ";
    // The folder now holds the new files, so the steps follow their sizes: manual.doc at 64001
    // bytes takes two where the first run took one.
    t.SpinChecksum(target.newContent.size());
    t += "-> ALREADY VERSION 1.10.S!\n";
  }
  // With nothing to update, the disk space and upgrade headings are still printed, and the closing
  // text follows directly with no "Updating" line between.
  t += "\n*** Checking Disk Space. ***\n   - " + std::string(1, ExpectedDriveLetter(game_)) + ": N bytes -> OK!\n";
  t += "\n*** Upgrading Game Version. ***\n   +++ This may take up to 20 minutes\n";
  t += "\nThe upgrade from version 1.00.S to version 1.10.S is now complete.\n";
  t += "You can now delete the patch file " + patch + "\nEnjoy the new version!\n";
  EXPECT_EQ(MaskFreeSpace(r.out), ExpectedStream(t.text));
  for (const Target& target : targets_)
    EXPECT_EQ(FileIdentity(game_ + "/" + target.name), inodes[target.name]) << target.name << " was rewritten";
}

TEST_F(UpdaterTest, UpperCaseInstallationIsUpdatedInPlace) {
  InstallOld(/*upperCase=*/true);
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  ProcessResult r = Run(patch);
  EXPECT_EQ(r.status, 0) << r.out;
  // The transcript is the same as for a lower-case installation: messages use the payload's
  // spelling even where the file on disk is in capitals.
  EXPECT_EQ(MaskFreeSpace(r.out), ExpectedStream(ExpectedFullRun(patch).text));
  auto files = ReadFolder(game_);
  for (const Target& t : targets_) {
    std::string upper = t.name;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    std::string expectedName = t.missing ? t.name : upper;  // new files take the payload's spelling
    EXPECT_EQ(files[expectedName], t.newContent) << expectedName;
    if (!t.missing) {
      EXPECT_EQ(files.count(t.name), 0u) << t.name << " created beside " << upper;
    }
  }
  EXPECT_EQ(files.count("ORDER_DE.DOC"), 0u);
}

// Several spellings of one target in a folder (a case-sensitive host): the
// exact spelling wins; without it, the lowest in byte order ("ORVEX.EXE"
// before "Orvex.exe"), whatever order the folder lists them in. That one is
// verified and replaced under its own spelling; the others stay as they are.
TEST_F(UpdaterTest, OfSeveralSpellingsTheExactOneElseTheLowestIsTheTarget) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder holds one spelling of a name";
#else
  const std::string oldExe = targets_[4].oldContent, other = RandomBytes(5000, 99);
  const std::string report = "-> FAILED!\n\n\n>>> Error: File orvex.exe is missing or has changed! <<<\n" + kBefore;
  struct Case {
    const char* what;
    std::map<std::string, std::string> spellings;  // besides the other targets
    // In the second case ORVEX.EXE is chosen because "R" sorts before "r". It holds the wrong
    // content, and the run refuses instead of trying Orvex.exe, which does hold the old version.
    std::string target;                            // the spelling updated; "" when the run must refuse
  } cases[] = {
      {"the old version under the lowest spelling", {{"ORVEX.EXE", oldExe}, {"Orvex.exe", other}}, "ORVEX.EXE"},
      {"the old version under a higher spelling", {{"ORVEX.EXE", other}, {"Orvex.exe", oldExe}}, ""},
      {"three spellings, the old version lowest",
       {{"oRVEX.EXE", other}, {"ORVEX.exe", oldExe}, {"Orvex.Exe", other}}, "ORVEX.exe"},
      {"the exact spelling among others", {{"ORVEX.EXE", other}, {"orvex.exe", oldExe}, {"Orvex.exe", other}},
       "orvex.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A finished case leaves updated files and extra spellings behind, so each case starts from an
    // empty folder.
    std::filesystem::remove_all(game_);
    mkdir(game_.c_str(), 0755);
    InstallOld();
    // InstallOld has just written the exact spelling, which would win every time. Only the
    // spellings listed in the case may remain.
    unlink((game_ + "/orvex.exe").c_str());
    for (const auto& [name, content] : c.spellings) WriteFile(game_ + "/" + name, content);
    auto before = ReadFolder(game_);
    // InstallOld leaves four old targets and the order form, and removing orvex.exe makes that
    // four. On a folder that ignores case the spellings would fall together and the count would
    // come out short, so the case stops here.
    ASSERT_EQ(before.size(), 4 + c.spellings.size()) << "the folder keeps every spelling apart";
    std::string patch = WritePatch(BuildPatch(stub_, Entries()));
    ProcessResult r = Run(patch);
    auto after = ReadFolder(game_);
    if (c.target.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find(ExpectedStream(report)), std::string::npos) << r.out;
      // Compares the whole folder, so a refused run may not add newfile.txt, remove the order form
      // or touch any spelling.
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& [name, content] : c.spellings)
      EXPECT_EQ(after[name], name == c.target ? targets_[4].newContent : content) << name;
    EXPECT_EQ(after.size(), before.size()) << "newfile.txt added, ORDER_DE.DOC gone, no spelling added";
  }
#endif
}

TEST_F(UpdaterTest, DecliningKeysExitWithStatusOneAndOpenNothing) {
  InstallOld();
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  struct Case {
    // The empty string stands for input that ends before any key arrives, which counts as
    // declining too.
    std::string input;
    // Only printable keys are echoed. Enter, Escape, Ctrl-C and the end of input show nothing,
    // though the line break after the prompt is still printed.
    std::string echo;
  } cases[] = {{"n", "n"}, {"N", "N"}, {"\r", ""}, {"\n", ""}, {"\x1b", ""}, {"\x03", ""}, {"", ""}, {"x", "x"}};
  for (const Case& c : cases) {
    ProcessResult r = Run(patch, c.input);
    EXPECT_EQ(r.status, 1) << "key " << (int)(c.input.empty() ? -1 : c.input[0]);
    EXPECT_EQ(r.out, ExpectedStream(kBannerStream + kPrompt + c.echo + "\n"));
  }
  ExpectOldInstallation();
  // Runs last because it does update the folder. The declined runs before it can share one
  // installation only because they change nothing.
  ProcessResult upper = Run(patch, "Y");
  EXPECT_EQ(upper.status, 0);
}

// A checked target that is neither version, or is missing, fails its
// verification line; the run stops there with nothing changed.
TEST_F(UpdaterTest, ChangedOrMissingCheckedTargetFailsVerificationBeforeAnythingChanges) {
  // Each case alters targets_, so the untouched rows are kept to start the next case from and to
  // supply the true old checksum.
  const std::vector<Target> original = targets_;
  const std::string report = "-> FAILED!\n\n\n>>> Error: File orvex.exe is missing or has changed! <<<\n" + kBefore;
  struct Case {
    const char* what;
    bool missing;
    std::string expected;  // the end of the verification line and the report
  } cases[] = {
      {"neither version", false, report},
      // No content, so no spinner step between the name and the verdict.
      {"missing", true, "   - Verifying orvex.exe " + report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    targets_ = original;
    InstallOld();
    if (c.missing) {
      unlink((game_ + "/orvex.exe").c_str());
      targets_[4].missing = true;
    } else {
      // The row is changed along with the file, so that ExpectOldInstallation looks for the
      // altered content and proves the run left it as it found it.
      targets_[4].oldContent = "something else";
      WriteFile(game_ + "/orvex.exe", targets_[4].oldContent);
    }
    std::vector<TestEntry> entries = Entries();
    // Entries was computed from the altered row. Without this line the changed file would match
    // its own checksum, and the missing one would carry 0, as a file new in this version does.
    entries[4].oldCRC = Checksum(original[4].oldContent);
    std::string patch = WritePatch(BuildPatch(stub_, entries));
    ProcessResult r = Run(patch);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(ExpectedStream(c.expected)), std::string::npos) << r.out;
    // The disk space heading comes next in a normal run, so its absence shows the run ended at the
    // failed verification.
    EXPECT_EQ(r.out.find("Checking Disk Space"), std::string::npos);
    ExpectOldInstallation();
  }
}

// Payloads the loader or the payload check refuses, each before any target
// is examined and with nothing changed.
TEST_F(UpdaterTest, BrokenPayloadsAreRefusedWithNothingChanged) {
  InstallOld();
  std::vector<TestEntry> sound = Entries();
  std::string good = BuildPatch(stub_, sound);
  // The trailer is the last thing in the file: the entry count is 4 bytes into it and the
  // directory offset 8 bytes in. The helpers below patch those two fields.
  size_t trailerAt = good.size() - kTrailerSize;
  size_t dirAt = GetU32(reinterpret_cast<const uint8_t*>(good.data()) + trailerAt + 8);

  // Built without a seal, so that it is the name test that refuses the patch and not a seal
  // mismatch. The same holds for the flags helper below.
  auto withName = [&](std::string name, bool raw) {
    std::vector<TestEntry> e = sound;
    e[1].name = name;
    e[1].rawName = raw;
    return BuildPatch(stub_, e, false);
  };
  auto withFlags = [&](uint32_t flags) {
    std::vector<TestEntry> e = sound;
    e[1].flags = flags;
    return BuildPatch(stub_, e, false);
  };
  // Takes the bytes by value and returns the changed copy, so `good` stays intact for the other
  // cases. Flipping one bit always yields a different byte, whatever was there.
  auto flipped = [&](std::string bytes, size_t at) {
    bytes[at] = (char)(bytes[at] ^ 0x40);
    return bytes;
  };
  // The directory offset moved one entry down: the directory still reads,
  // and its first entry is the end of the last block, no plain name.
  auto lowered = [&](std::string bytes) {
    uint8_t* t = reinterpret_cast<uint8_t*>(&bytes[trailerAt]);
    PutU32(t + 8, GetU32(t + 8) - kEntrySize);
    return bytes;
  };
  auto withTrailer = [&](uint32_t count, uint32_t dirOffset) {
    std::string bytes = BuildPatch(stub_, sound, false);
    // Found from this patch's own size, since trailerAt was measured on the sealed one and need
    // not fit an unsealed build.
    uint8_t* t = reinterpret_cast<uint8_t*>(&bytes[bytes.size() - kTrailerSize]);
    PutU32(t + 4, count);
    PutU32(t + 8, dirOffset);
    return bytes;
  };
  // Entry 1's size or data offset set to a value of its own (unsealed, so
  // the seal cannot be what refuses it).
  auto withField = [&](size_t field, uint32_t value) {
    std::string bytes = BuildPatch(stub_, sound, false);
    // Adding one entry size skips file_id.diz and lands on manual.doc. dirAt was read from the
    // sealed patch, so this relies on both builds placing the directory at the same offset. Field
    // 24 is the size and 28 the data offset; an offset 100 bytes before the end fails because the
    // block is 64001 bytes long.
    PutU32(reinterpret_cast<uint8_t*>(&bytes[dirAt + kEntrySize + field]), value);
    return bytes;
  };
  std::string unsealedFlip = BuildPatch(stub_, sound, false);
  // Blocks start right behind the program, so 100 bytes in lies within the 700 bytes of
  // file_id.diz, the file the message has to name.
  unsealedFlip = flipped(unsealedFlip, stub_.size() + 100);
  std::string olderSeal = BuildPatchWithPayloadSeal(stub_, sound);
  // A byte of the program that the run never acts on: its version text.
  size_t versionAt = stub_.find(ORVEX_VERSION_MARKER);
  ASSERT_NE(versionAt, std::string::npos);
  // Steps over the marker to the first character of the version text. The damaged program must
  // still start and run its checks, or the seal message could not appear.
  versionAt += strlen(ORVEX_VERSION_MARKER);

  struct Case {
    const char* what;
    std::string patch;
    std::string message;
  } cases[] = {
      {"no payload", stub_, "Error Reading Patch Header"},
      {"truncated", good.substr(0, good.size() - 5), "Error Reading Patch Header"},
      {"truncated in a block", good.substr(0, stub_.size() + 1000), "Error Reading Patch Header"},
      {"no entries", withTrailer(0, (uint32_t)dirAt), "Out of Memory."},
      {"1821 entries", withTrailer(1821, (uint32_t)dirAt), "Out of Memory."},
      {"directory past the end", withTrailer(5, (uint32_t)good.size()), "Error Reading Patch Directory."},
      // A sealed patch names the part whose own test fails, the seal only
      // where none does.
      {"sealed block flipped", flipped(good, stub_.size() + 100),
       "Error: Patch file is damaged (file_id.diz: checksum)."},
      {"sealed directory flipped", flipped(good, dirAt + 20), "Error: Patch file is damaged (file_id.diz: checksum)."},
      {"sealed trailer changed", lowered(good), "Error: Patch file is damaged (entry 0: name)."},
      {"sealed program flipped", flipped(good, versionAt), "Error: Patch file is damaged (seal)."},
      // An older build's seal over the payload only reads the same way.
      {"older seal, block flipped", flipped(olderSeal, stub_.size() + 100),
       "Error: Patch file is damaged (file_id.diz: checksum)."},
      {"older seal, seal flipped", flipped(olderSeal, olderSeal.size() - kTrailerSize - 1),
       "Error: Patch file is damaged (seal)."},
      {"unsealed block flipped", unsealedFlip, "Error: Patch file is damaged (file_id.diz: checksum)."},
      {"slash in a name", withName("../evil", false), "Error: Patch file is damaged (entry 1: name)."},
      {"device name", withName("con.txt", false), "Error: Patch file is damaged (entry 1: name)."},
      {"empty name", withName("", false), "Error: Patch file is damaged (entry 1: name)."},
      {"name without NUL", withName("abcdefghijklmnop", true), "Error: Patch file is damaged (entry 1: name)."},
      {"stored PF_CURRENT", withFlags(PF_NOCHECK | PF_CURRENT), "Error: Patch file is damaged (manual.doc: flags)."},
      {"unknown flag", withFlags(0x0008), "Error: Patch file is damaged (manual.doc: flags)."},
      {"size of 2^31", withField(24, 0x80000000u), "Error: Patch file is damaged (manual.doc: block outside the file)."},
      {"offset of 2^31", withField(28, 0x80000010u), "Error: Patch file is damaged (manual.doc: block outside the file)."},
      {"block past the end", withField(28, (uint32_t)good.size() - 100),
       "Error: Patch file is damaged (manual.doc: block outside the file)."},
      {"directory offset of 2^31", withTrailer(5, 0x80000000u), "Error Reading Patch Directory."},
  };
  for (const Case& c : cases) {
    std::string patch = WritePatch(c.patch);
    ProcessResult r = Run(patch);
    EXPECT_EQ(r.status, 1) << c.what;
    // The whole output is compared, not just the message. The banner and prompt still appear and
    // "y" is accepted; the refusal comes after the first heading but before any "Verifying" line.
    EXPECT_EQ(r.out, ExpectedStream(kBannerStream + kPrompt + "y\n\n*** Checking Existing Version. ***\n\n\n>>> " +
                                    c.message + " <<<\n" + kBefore))
        << c.what;
    ExpectOldInstallation();
  }
}

TEST_F(UpdaterTest, PatchSealedByAnOlderBuildOverItsPayloadOnlyStillRuns) {
  InstallOld();
  std::string patch = WritePatch(BuildPatchWithPayloadSeal(stub_, Entries()));
  ProcessResult r = Run(patch);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(MaskFreeSpace(r.out), ExpectedStream(ExpectedFullRun(patch).text));
}

TEST_F(UpdaterTest, StartedThroughPathFindsItself) {
  InstallOld();
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
#ifdef _WIN32
  // Windows finds a command on the search path by its .exe name.
  std::string bin = dir_ / "bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  WriteFile(bin + "/orvex110.exe", ReadFile(patch));
  char real[PATH_MAX];
  ASSERT_NE(realpath((bin + "/orvex110.exe").c_str(), real), nullptr);
  patch = real;
  const char* oldPath = getenv("PATH");
  // Copied at once, because changing the variable may invalidate the pointer that getenv returned.
  std::string saved = oldPath != nullptr ? oldPath : "";
  ASSERT_EQ(_putenv_s("PATH", (bin + ";" + saved).c_str()), 0);
  ProcessResult r = RunProgram({"orvex110"}, "y", game_);
  // The search path was changed in the test process itself so that the child inherits it. It is
  // put back straight after the run, before any check, so later tests see the old value.
  _putenv_s("PATH", saved.c_str());
#else
  std::string path = "PATH=" + dir_.path();
  // The program is started by its bare name, with no folder in its first argument, and PATH holds
  // only the scratch folder. It has to work out its full path to read its payload and to name
  // itself in the last lines.
  ProcessResult r = RunProgram({"/usr/bin/env", path, "orvex110"}, "y", game_);
#endif
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(ExpectedStream("You can now delete the patch file " + patch + "\n")), std::string::npos) << r.out;
}

TEST_F(UpdaterTest, ReadOnlyTargetIsRefusedBeforeAnythingIsWritten) {
  InstallOld();
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  // Mode 0444 still allows reading, so verification succeeds and the refusal must come from the
  // later test for write access.
  chmod((game_ + "/orvex.exe").c_str(), 0444);
  RunOptions options;
#ifdef _WIN32
  // chmod sets the read-only attribute, which binds every user; Wine run as
  // root does not hold it against writers.
  if (FILE* probe = fopen((game_ + "/orvex.exe").c_str(), "r+b")) {
    fclose(probe);
    GTEST_SKIP() << "the read-only attribute is not enforced here (Wine as root)";
  }
#else
  if (geteuid() == 0) {
    // Root may write any file: run as an unprivileged user who owns the folder.
    options.uid = 65534;
    chmod(dir_.path().c_str(), 0755);
    // The other user gets the folder and its files, so the mode of orvex.exe is the one thing
    // standing in the way.
    for (const auto& [name, content] : ReadFolder(game_)) chown((game_ + "/" + name).c_str(), 65534, 65534);
    chown(game_.c_str(), 65534, 65534);
  }
#endif
  ProcessResult r = Run(patch, "y", options);
  EXPECT_EQ(r.status, 1) << r.out;
  // Shows that the run got as far as the disk space line. Its byte count varies, so only the start
  // of that line and the exact end of the output are compared.
  EXPECT_NE(r.out.find("   - " + std::string(1, ExpectedDriveLetter(game_)) + ": "), std::string::npos);
  std::string tail = ExpectedStream("\n\n>>> Cannot open orvex.exe for writing! <<<\n" + kBefore);
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("Upgrading"), std::string::npos);
  ExpectOldInstallation();
}

#ifdef _WIN32
// A target another program holds open without letting others write (the
// game itself, running) fails the readiness check's open for update with a
// sharing violation: refused before anything is written.
TEST_F(UpdaterTest, TargetHeldOpenByAnotherProgramIsRefusedBeforeAnythingIsWritten) {
  InstallOld();
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  int held = -1;
  // Denies writing but not reading to others, so the target passes verification and fails only
  // when it is opened for update.
  ASSERT_EQ(_sopen_s(&held, (game_ + "/orvex.exe").c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0), 0);
  ProcessResult r = Run(patch);
  // Closed before the first check, so the file is free again for the second run further down even
  // if an expectation fails.
  _close(held);
  EXPECT_EQ(r.status, 1) << r.out;
  std::string tail = ExpectedStream("\n\n>>> Error: File orvex.exe is in use by another program! <<<\n" + kBefore +
                                    "Close the game and any program using its files, then try again.\n");
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("Upgrading"), std::string::npos);
  ExpectOldInstallation();
  // Let go, the same patch goes through.
  ProcessResult again = Run(patch);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(ReadFile(game_ + "/orvex.exe"), targets_[4].newContent);
}
#endif

TEST_F(UpdaterTest, LeftoverTemporaryFileIsOverwritten) {
  InstallOld();
  // This is the name the updater itself uses for the replacement of orvex.exe: a fixed prefix
  // before the target's name. An old file there must neither block the update nor end up in the
  // result.
  WriteFile(game_ + "/~orvexupd-temp~orvex.exe", "left by a crash");
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  ProcessResult r = Run(patch);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(FileExists(game_ + "/~orvexupd-temp~orvex.exe"));
  EXPECT_EQ(ReadFile(game_ + "/orvex.exe"), targets_[4].newContent);
}

TEST_F(UpdaterTest, ReplacedFileKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits";
#else
  InstallOld();
  // A mode that a new file does not get under the common umask of 022, which gives 0644 or 0755,
  // so a replacement that failed to take over the old mode would show.
  chmod((game_ + "/orvex.exe").c_str(), 0750);
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  ProcessResult r = Run(patch);
  EXPECT_EQ(r.status, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat((game_ + "/orvex.exe").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field, and keeps the
  // permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
#endif
}

TEST_F(UpdaterTest, ArgumentsAfterTheFirstAreIgnored) {
  InstallOld();
  std::string patch = WritePatch(BuildPatch(stub_, Entries()));
  // Only an exact first argument "--help" or "--version" is an option.
  const std::vector<std::vector<std::string>> declined = {
      {"--HELP"}, {"--help=1"}, {"-h"}, {"help"}, {"--versions"}, {"-V"}, {"x", "--help"}, {"x", "--version"}};
  for (const auto& args : declined) {
    std::vector<std::string> argv = {patch};
    argv.insert(argv.end(), args.begin(), args.end());
    // Answering "n" lets all these runs share one installation. The banner, the prompt and status
    // 1 together show that the argument was not taken as an option.
    ProcessResult r = RunProgram(argv, "n", game_);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, ExpectedStream(kBannerStream + kPrompt + "n\n")) << args[0];
  }
  ExpectOldInstallation();
  ProcessResult r = RunProgram({patch, "x", "--help"}, "y", game_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskFreeSpace(r.out), ExpectedStream(ExpectedFullRun(patch).text));
}

TEST_F(UpdaterTest, HelpAndVersionPrintAndTouchNothing) {
  InstallOld();
  const std::string bytes = BuildPatch(stub_, Entries());
  std::string patch = WritePatch(bytes);
  std::smatch version;
  // Kept in a named variable because the match results point into this string and are read further
  // down. Taking the number from the build file spares the test an edit at each release.
  std::string cmake = ReadFile(std::string(ORVEX_SOURCE_DIR) + "/CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, version, std::regex("project\\(orvexupd VERSION ([0-9.]+)")));
  // The patch names itself and its payload: the seal's checksum, the targets.
  char seal[16];
  // The seal's checksum is the four bytes directly before the trailer.
  const uint8_t* sealChecksum = reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - kTrailerSize - 4;
  snprintf(seal, sizeof seal, "0x%08X", GetU32(sealChecksum));
  const std::string targets = std::to_string(Entries().size()) + " targets";
  // Stored under its own name, so it does not overwrite orvex110, and the usage line can be seen
  // to take the name of the file that was started.
  const std::string unsealed = WritePatchAs("unsealed", BuildPatch(stub_, Entries(), false));
  const std::string named = " updates Orvex 1.00.S to 1.10.S in the current folder";
  struct Case {
    std::string patch;
    std::vector<std::string> args;
    std::string out;  // the whole text, or its first line for the help
    bool whole;
    std::string also;  // a further part of the text
  } cases[] = {
      {patch, {"--version"}, "orvexupd " + version[1].str() + "\npayload: seal " + seal + ", " + targets + "\n", true, ""},
      {patch, {"--version", "--help", "x"}, "orvexupd " + version[1].str() + "\npayload: seal " + seal + ", " + targets + "\n",
       true, ""},
      {unsealed, {"--version"}, "orvexupd " + version[1].str() + "\npayload: not sealed, " + targets + "\n", true, ""},
      {patch, {"--help"}, "usage: orvex110 [--help | --version]\n", false, "\norvex110" + named},
      {patch, {"--help", "--version"}, "usage: orvex110 [--help | --version]\n", false, "\norvex110" + named},
      {unsealed, {"--help"}, "usage: unsealed [--help | --version]\n", false, "\nunsealed" + named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch + " " + c.args[0]);
    std::vector<std::string> argv = {c.patch};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A "y" waits on standard input: read, it would start the update.
    ProcessResult r = RunProgram(argv, "y", game_);
    EXPECT_EQ(r.status, 0);
    std::string out = StreamAsText(r.out);
    if (c.whole) {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_EQ(out.substr(0, c.out.size()), c.out) << out;
      EXPECT_NE(out.find("  --version  "), std::string::npos) << out;
      EXPECT_NE(out.find(c.also), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("Orvex: Umbrafall"), std::string::npos) << "no banner";
    EXPECT_EQ(r.err, "");
  }
  ExpectOldInstallation();
}

#ifndef _WIN32
// Runs the patch in the game folder, waits for its prompt, calls `atPrompt`,
// then answers "y"; the whole output and the exit status.
ProcessResult RunChangingThePatchAtThePrompt(const std::string& patch, const std::string& cwd,
                                              const std::function<void()>& atPrompt) {
  // One pipe feeds the child's input and one collects its output, index 0 being the end to read
  // from. Both ends are needed here because the answer must wait until the prompt has been seen.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    // _exit leaves without flushing buffers or running exit handlers copied from the test process,
    // which would print or clean up twice. Status 127 marks a child that could not start the
    // patch.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execl(patch.c_str(), patch.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  // Without this the parent would itself hold the writing end, and read would never report the end
  // of the output after the child exits.
  close(out[1]);
  ProcessResult r;
  char buf[4096];
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  for (ssize_t n;;) {
    pollfd ready = {out[0], POLLIN, 0};
    // Each wait lasts at most a second, so the deadline is looked at regularly even when the child
    // prints nothing.
    if (std::chrono::steady_clock::now() >= deadline || poll(&ready, 1, 1000) < 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "the patch did not end within the deadline:\n" << r.out;
      break;
    }
    if (ready.revents == 0) continue;
    if ((n = read(out[0], buf, sizeof buf)) <= 0) break;
    r.out.append(buf, (size_t)n);
    // Searches everything collected so far, because the prompt may arrive split over two reads.
    // `asked` keeps the change and the answer from happening twice.
    if (!asked && r.out.find("[y/N] ") != std::string::npos) {
      asked = true;
      // The child is waiting for a key at this point, so the change to the file is complete before
      // it can go on to its payload.
      atPrompt();
      if (write(in[1], "y", 1) != 1) break;
      close(in[1]);
    }
  }
  if (!asked) close(in[1]);
  close(out[0]);
  int status = 0;
  WaitWithin(pid, &status);
  // A child ended by a signal is reported as 128 plus the signal number, as shells do: SIGKILL,
  // number 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}
#endif

// The payload is read from the running program itself: a patch deleted or
// replaced while it asks still updates from its own bytes, and names its
// path without the system's " (deleted)".
TEST_F(UpdaterTest, PatchDeletedOrReplacedAtThePromptReadsItsOwnBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps a running program's file from being deleted or replaced";
#else
  std::string bytes = BuildPatch(stub_, Entries());
  struct Case {
    const char* what;
    std::function<void(const std::string& patch)> change;
  } cases[] = {
      {"deleted", [](const std::string& patch) { ASSERT_EQ(unlink(patch.c_str()), 0); }},
      {"replaced by another file",
       [&](const std::string& patch) {
         // The other file is written beside the patch and renamed over it. That gives the path a
         // new file while the running program keeps the old one; writing to the path directly
         // would touch the very file that is running.
         std::string other = patch + ".other";
         WriteFile(other, "not a patch at all");
         ASSERT_EQ(rename(other.c_str(), patch.c_str()), 0);
       }},
      {"replaced by a shorter copy of itself",
       [&](const std::string& patch) {
         std::string other = patch + ".other";
         // Half a patch lacks its trailer, so a run that opened its path again after the prompt
         // would fail to find a payload.
         WriteFile(other, bytes.substr(0, bytes.size() / 2));
         ASSERT_EQ(rename(other.c_str(), patch.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(game_);
    mkdir(game_.c_str(), 0755);
    InstallOld();
    // Written anew for each case, since the one before deleted the patch or put another file in
    // its place.
    std::string patch = WritePatch(bytes);
    ProcessResult r = RunChangingThePatchAtThePrompt(patch, game_, [&] { c.change(patch); });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(MaskFreeSpace(r.out), ExpectedFullRun(patch).text);
    EXPECT_EQ(r.out.find(" (deleted)"), std::string::npos) << r.out;
    auto files = ReadFolder(game_);
    for (const Target& t : targets_) EXPECT_EQ(files[t.name], t.newContent) << t.name;
  }
#endif
}

}  // namespace
