// The demo upgrade end to end: the generated 1.00.S installation updated by
// the generated patch, with its whole transcript, the resource archive's
// nested lines, the second run, an upper-case installation, and (on
// Windows) targets that another program holds open.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "payload/payload.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Each test runs the generated patch as a child process in its own copy of the old installation,
// then checks the exit status, the output and the files left behind. The expected transcript is
// not stored: it is rebuilt from the patch's trailer, its directory and the resource directories
// of the archives. The suite generates the demo once into a shared temporary folder, so tests stay
// apart by installing under different names. Output loses its spinner steps and its free-space
// figure before it is compared as a whole.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 70; ++i) r += "\xE2\x95\x90";
  return r;
}();
// The prompt line already ends in the y that the tests give as input, so only a run answered that
// way matches.
const std::string kHead = "\n" + kRule + "\n     Orvex: Umbrafall v1.00.S to v1.10.S  (Shareware) Patch\n" + kRule +
                          "\n     Copyright (C) Tarqs. All rights reserved.\n" +
                          "\n\nThis patch updates Orvex version 1.00.S to version 1.10.S.\n"
                          "You must run this program in your Orvex directory.\n"
                          "Do you wish to continue? [y/N] y\n\n*** Checking Existing Version. ***\n";

// Takes the spinner's character-and-backspace pairs out of a transcript and
// checks that they continue the spinner's cycle from the program's start.
std::string WithoutSpinner(const std::string& out, size_t* steps) {
  std::string text;
  unsigned counter = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // A character counts as a spinner step only when a backspace follows it; both are dropped. The
    // length test keeps the look-ahead inside the string on the last character.
    if (i + 1 < out.size() && out[i + 1] == '\b') {
      ++counter;
      // The counter is raised before it is used, so the first step must be a backslash (index 1),
      // then the bar, the slash and the dash (4 % 4 = 0). It is not reset between lines, so one
      // lost or extra step fails the steps after it.
      EXPECT_EQ(out[i], "-\\|/"[counter % 4]) << "spinner step " << counter;
      ++i;
      continue;
    }
    text += out[i];
  }
  *steps = counter;
  return text;
}

struct Resource {
  std::string name;
  uint32_t offset, size;
};

// Reads the resource directory of an archive that starts at base: 0 for an archive file, the
// entry's data offset for one embedded in the patch. The directory offset in the header counts
// from base, not from the start of the bytes.
std::vector<Resource> ReadDirectory(const std::string& bytes, size_t base) {
  ResourceHeader header;
  memcpy(&header, bytes.data() + base, sizeof header);
  std::vector<Resource> list;
  for (uint32_t i = 0; i < header.count; ++i) {
    ResourceEntry e;
    memcpy(&e, bytes.data() + base + header.dirOffset + i * sizeof e, sizeof e);
    // A name that fills its whole field has no terminating zero, so the length is bounded by the
    // field.
    list.push_back({std::string(e.name, strnlen(e.name, sizeof e.name)), e.offset, e.size});
  }
  return list;
}

// The work of an upgrade: every target "name current" or "name update",
// every resource of an archive "Adding name" or "Updating name".
struct Work {
  // Both lists keep the order in which the lines appear, so comparing two Work values also
  // compares the order of the work.
  std::vector<std::string> targets, resources;
};

// From patchtool check's listing ("name: current", "name: update", then for
// an archive "    replace name", "    merge name", "    add name").
Work PlannedWork(const std::string& listing) {
  Work work;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.rfind(": ");
    std::string verdict = colon == std::string::npos ? "" : line.substr(colon + 2);
    // The indent is tested first because it alone marks a resource line. Both "replace" and
    // "merge" become "Updating", since the transcript words them the same; only "add" becomes
    // "Adding".
    if (line.rfind("    ", 0) == 0) {
      std::istringstream words(line);
      std::string action, name;
      words >> action >> name;
      work.resources.push_back((action == "add" ? "Adding " : "Updating ") + name);
    } else if (verdict == "current" || verdict == "update") {
      work.targets.push_back(line.substr(0, colon) + " " + verdict);
    }
  }
  return work;
}

// From the updater's transcript, spinner aside.
Work DoneWork(const std::string& transcript) {
  Work work;
  std::istringstream lines(transcript);
  const std::string verifying = "   - Verifying ", adding = "      - Adding ", updating = "      - Updating ";
  for (std::string line; std::getline(lines, line);) {
    size_t result = line.find(" -> ");
    // Lines without a verdict are passed over, such as headings and the line that opens an
    // archive's nested list.
    if (result == std::string::npos) continue;
    if (line.rfind(verifying, 0) == 0) {
      // Any other verdict counts as an update, failures included, so the caller has to know that
      // the run succeeded.
      bool current = line.find("ALREADY VERSION", result) != std::string::npos;
      // For "   - Verifying orvex.exe -> OK!" the prefix is 15 characters and the arrow is found
      // at 24, which leaves the 9 characters of the name.
      std::string name = line.substr(verifying.size(), result - verifying.size());
      work.targets.push_back(name + (current ? " current" : " update"));
    } else if (line.rfind(adding, 0) == 0) {
      work.resources.push_back("Adding " + line.substr(adding.size(), result - adding.size()));
    } else if (line.rfind(updating, 0) == 0 && line.compare(updating.size(), 10, "Directory ") != 0) {
      work.resources.push_back("Updating " + line.substr(updating.size(), result - updating.size()));
    }
  }
  return work;
}

class DemoTest : public ::testing::Test {
 protected:
  // The folder is stored before the generator runs, so the teardown can delete it even when the
  // assertion below fails.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ProcessResult r = RunProgram({PATCHTOOL_PATH, "demo", dir_->path() + "/demo"}, "", "");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  std::string Demo(const std::string& name) { return dir_->path() + "/demo/" + name; }

  // An existing folder is accepted and not emptied, so each caller must pass a name that no other
  // test uses.
  std::string InstallOld(const std::string& where, bool upperCase = false) {
    std::string game = dir_->path() + "/" + where;
    fs::create_directories(game);
    for (const auto& [name, content] : ReadFolder(Demo("old"))) {
      std::string n = name;
      if (upperCase)
        for (char& c : n) c = (char)toupper((unsigned char)c);
      WriteFile(game + "/" + n, content);
    }
    return game;
  }

  // The demo patch's directory.
  std::vector<PatchEntry> PatchEntries() {
    std::string patch = ReadFile(Demo(testsupport::kDemoPatch));
    PatchTrailer trailer;
    // The trailer is the last kTrailerSize bytes of the patch. It must be decoded first, because
    // it gives the number of entries and where the directory starts.
    DecodeTrailer(reinterpret_cast<const uint8_t*>(patch.data()) + patch.size() - kTrailerSize, &trailer);
    std::vector<PatchEntry> entries(trailer.entryCount);
    memcpy(entries.data(), patch.data() + trailer.dirOffset, entries.size() * kEntrySize);
    // The entries are copied as raw bytes and decoded in place, so none of their fields may be
    // read before this call.
    DecodeEntries(entries.data(), trailer.entryCount);
    return entries;
  }

  // The transcript of the demo upgrade, spinner aside, from the payload and
  // the installed archive.
  std::string ExpectedTranscript() {
    std::string patch = ReadFile(Demo(testsupport::kDemoPatch));
    std::vector<PatchEntry> entries = PatchEntries();
    auto oldFiles = ReadFolder(Demo("old"));
    std::string t = kHead;
    for (const PatchEntry& e : entries) {
      // The same comparison decides here whether a file is reported as current and, in the second
      // loop, whether it is left out of the upgrade part.
      bool current = Checksum(oldFiles[e.name]) == e.newCRC;
      t += std::string("   - Verifying ") + e.name + " " + (current ? "-> ALREADY VERSION 1.10.S!\n" : "-> OK!\n");
    }
    // N stands where the run prints its free space; MaskFreeSpace puts the same letter into the
    // real output.
    t += "\n*** Checking Disk Space. ***\n   - " + std::string(1, ExpectedDriveLetter(dir_->path())) + ": N bytes -> OK!\n";
    t += "\n*** Upgrading Game Version. ***\n   +++ This may take up to 20 minutes\n";
    std::set<std::string> installed;
    for (const Resource& r : ReadDirectory(oldFiles["orvex.dat"], 0)) {
      std::string folded = r.name;
      // Names are folded to upper case so that a resource spelled in another case still counts as
      // installed. The cast keeps toupper from getting a negative value.
      for (char& c : folded) c = (char)toupper((unsigned char)c);
      installed.insert(folded);
    }
    for (const PatchEntry& e : entries) {
      if (Checksum(oldFiles[e.name]) == e.newCRC) continue;
      if (!(e.flags & PF_ARCHIVE)) {
        t += std::string("   - Updating ") + e.name + " -> OK!\n";
        continue;
      }
      t += std::string("   - Updating ") + e.name + " \n";
      for (const Resource& r : ReadDirectory(patch, e.dataOffset)) {
        std::string folded = r.name;
        for (char& c : folded) c = (char)toupper((unsigned char)c);
        // The insertion both asks and records: a name not seen before gives "Adding", and if it
        // comes again in a later entry it gives "Updating".
        t += (installed.insert(folded).second ? "      - Adding " : "      - Updating ") + r.name + " -> OK!\n";
      }
      t += "      - Updating Directory -> OK!\n";
    }
    t += "\nThe upgrade from version 1.00.S to version 1.10.S is now complete.\n";
    t += "You can now delete the patch file " + fs::canonical(Demo(testsupport::kDemoPatch)).string() + "\n";
    t += "Enjoy the new version!\n";
    return t;
  }

  static TempDir* dir_;
};

TempDir* DemoTest::dir_ = nullptr;

// The prefix "   - C: " is 8 characters long, so "   - C: 123456 bytes -> OK!" becomes "   - C: N
// bytes -> OK!". Text without such a line comes back unchanged.
std::string MaskFreeSpace(std::string out, char drive) {
  size_t at = out.find(std::string("   - ") + drive + ": ");
  if (at == std::string::npos) return out;
  size_t end = out.find(" bytes ", at);
  return out.substr(0, at + 8) + 'N' + out.substr(end);
}

TEST_F(DemoTest, UpgradeGivesTheNewInstallationWithTheWholeTranscript) {
  std::string game = InstallOld("game");
  ProcessResult r = RunProgram({Demo(testsupport::kDemoPatch)}, "y", game);
  ASSERT_EQ(r.status, 0) << r.out;
  size_t steps = 0;
  std::string text = WithoutSpinner(r.out, &steps);
  EXPECT_EQ(MaskFreeSpace(text, ExpectedDriveLetter(game)), ExpectedStream(ExpectedTranscript()));
  // Without this, output with no spinner at all would pass, as the cycle check only looks at steps
  // it finds.
  EXPECT_GT(steps, 100u);
  EXPECT_EQ(ReadFolder(game), ReadFolder(Demo("new")));
  EXPECT_FALSE(FileExists(game + "/ORDER_DE.DOC"));

  // What the run did is what patchtool's own check of the same installation
  // says it would do, target by target and resource by resource.
  ProcessResult check = RunProgram({PATCHTOOL_PATH, "check", "--dir", Demo("old"), Demo(testsupport::kDemoPatch)}, "", "");
  ASSERT_EQ(check.status, 0) << check.err;
  Work planned = PlannedWork(check.out), done = DoneWork(StreamAsText(text));
  EXPECT_EQ(done.targets, planned.targets);
  EXPECT_EQ(done.resources, planned.resources);
  // Two empty lists would also be equal, so at least one resource must have been planned.
  EXPECT_GT(planned.resources.size(), 0u);
}

TEST_F(DemoTest, ArchiveChecksumIsTheNewChecksumAndASecondRunWritesNothing) {
  std::string game = InstallOld("twice");
  ASSERT_EQ(RunProgram({Demo(testsupport::kDemoPatch)}, "y", game).status, 0);
  std::string info = RunProgram({PATCHTOOL_PATH, "info", "--json", Demo(testsupport::kDemoPatch)}, "", "").out;
  std::string newCRC = std::to_string(Checksum(ReadFile(game + "/orvex.dat")));
  EXPECT_NE(info.find("\"newCRC\": " + newCRC), std::string::npos) << info;

  // The identity shows a file replaced by another one, and the write time shows a file written in
  // place; either alone would miss a case.
  std::map<std::string, std::pair<uint64_t, fs::file_time_type>> before;
  for (const auto& e : fs::directory_iterator(game))
    before[e.path().filename().string()] = {FileIdentity(e.path().string()), fs::last_write_time(e.path())};
  ProcessResult again = RunProgram({Demo(testsupport::kDemoPatch)}, "y", game);
  EXPECT_EQ(again.status, 0);
  size_t steps = 0;
  std::string text = WithoutSpinner(again.out, &steps);
  size_t current = 0;
  for (size_t at = 0; (at = text.find(ExpectedStream("-> ALREADY VERSION 1.10.S!\n"), at)) != std::string::npos; ++at)
    ++current;
  EXPECT_EQ(current, PatchEntries().size());
  // This also covers the nested resource lines, whose deeper indent contains the same text.
  EXPECT_EQ(text.find("   - Updating"), std::string::npos);
  for (const auto& e : fs::directory_iterator(game)) {
    auto expected = before[e.path().filename().string()];
    EXPECT_EQ(FileIdentity(e.path().string()), expected.first) << e.path();
    EXPECT_TRUE(fs::last_write_time(e.path()) == expected.second) << e.path() << " was written";
  }
}

TEST_F(DemoTest, UpperCaseInstallationIsUpgraded) {
  std::string game = InstallOld("upper", /*upperCase=*/true);
  ProcessResult r = RunProgram({Demo(testsupport::kDemoPatch)}, "y", game);
  ASSERT_EQ(r.status, 0) << r.out;
  auto after = ReadFolder(game);
  for (const auto& [name, content] : ReadFolder(Demo("new"))) {
    std::string upper = name;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    // The new content must be found under the upper-case name, so the upgrade has to keep the
    // installation's spelling.
    EXPECT_EQ(after[upper], content) << upper;
  }
  EXPECT_EQ(after.size(), ReadFolder(Demo("new")).size()) << "ORDER_DE.DOC removed, nothing created beside";
}

TEST_F(DemoTest, ChangedArchiveFailsVerificationWithNothingChanged) {
  std::string game = InstallOld("damaged");
  // A resource's bytes changed in place: the archive's checksum no longer
  // matches, so verification refuses it (orvex.dat has no PF_NOCHECK).
  std::string archive = ReadFile(game + "/orvex.dat");
  // Flipping one bit leaves the length as it was, so only the checksum can tell the difference.
  archive[1000] ^= 1;
  WriteFile(game + "/orvex.dat", archive);
  // Taken after the damage, so the final comparison expects the damaged archive to be left as it
  // is.
  auto before = ReadFolder(game);
  ProcessResult r = RunProgram({Demo(testsupport::kDemoPatch)}, "y", game);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(ExpectedStream("-> FAILED!\n\n\n>>> Error: File orvex.dat is missing or has changed! <<<\n")),
            std::string::npos);
  EXPECT_EQ(ReadFolder(game), before);
}

#ifdef _WIN32
// A target that another program holds open (the game itself, an editor, a
// virus scanner), whatever it shares, is found before anything changes:
// never "missing or has changed", never a failure half-way through the
// pass. The test process holds the file; the patch is another process.
TEST_F(DemoTest, ATargetInUseByAnotherProgramIsRefusedBeforeAnythingChanges) {
  const struct {
    const char* target;
    DWORD access;
    DWORD sharing;
    // A sharing mode of 0 refuses every other open, so verification fails there. The other rows
    // share reading; where the holder also has write access, a reader must itself allow shared
    // writing to get in.
    bool readable;  // the verification can read it, so its line ends OK
  } kCases[] = {
      {"orvex.exe", GENERIC_READ, 0, false},
      {"orvex.exe", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"orvex.exe", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"orvex.dat", GENERIC_READ, FILE_SHARE_READ, true},
      {"orvex.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " shared " + std::to_string(c.sharing));
    std::string game = InstallOld("held" + std::to_string(n++));
    // Read before the handle is opened, because a handle that shares nothing would shut out this
    // process's own reads too.
    auto before = ReadFolder(game);
    std::wstring path(game.begin(), game.end());
    path += L"/";
    path += std::wstring(c.target, c.target + strlen(c.target));
    HANDLE held = CreateFileW(path.c_str(), c.access, c.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ProcessResult r = RunProgram({Demo(testsupport::kDemoPatch)}, "y", game);
    // Closed before the folder is read again below, for the same reason.
    CloseHandle(held);
    EXPECT_EQ(r.status, 1);
    // The target's Verifying line (its spinner steps between the name and
    // the verdict).
    std::string text = StreamAsText(r.out);
    size_t line = text.find(std::string("   - Verifying ") + c.target + " ");
    ASSERT_NE(line, std::string::npos) << text;
    std::string verdict = text.substr(line, text.find('\n', line) - line);
    EXPECT_TRUE(verdict.ends_with(c.readable ? "-> OK!" : "-> FAILED!")) << verdict;
    // The heading of the upgrade part must be absent, which shows that the run stopped before its
    // first update.
    EXPECT_EQ(r.out.find("Upgrading"), std::string::npos) << r.out;
    std::string report = std::string(">>> Error: File ") + c.target + " is in use by another program! <<<\n" + kBefore +
                         "Close the game and any program using its files, then try again.\n";
    EXPECT_NE(r.out.find(ExpectedStream(report)), std::string::npos) << r.out;
    EXPECT_EQ(ReadFolder(game), before);
  }
}
#endif

}  // namespace
