// Names in a run are shown, never obeyed: a resource name of the installed
// archive and of the patch, and the patch's own path, may hold any byte, and
// the built updater's stream carries each control byte as a glyph (on
// Windows as "?"), while its own line ends and spinner backspaces stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tests/support/archive_builder.h"
#include "tests/support/payload_builder.h"
#include "tests/support/support.h"
#include "format/archive_format.h"

using namespace testsupport;

namespace {

// The stream's form of a shown name (see the console's own test).
std::string Shown(const std::string& name) {
  std::string shown;
  for (char c : name) {
    uint8_t b = (uint8_t)c;
#ifdef _WIN32
    shown += b < 0x20 || b == 0x7F ? '?' : c;
#else
    static const char* const kLow[32] = {" ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙",
                                         "♂", "♀", "♪", "♫", "☼", "►", "◄", "↕", "‼", "¶", "§",
                                         "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
    shown += b < 0x20 ? std::string(kLow[b]) : b == 0x7F ? std::string("⌂") : std::string(1, c);
#endif
  }
  return shown;
}

std::string Rule() {
  std::string r;
  for (int i = 0; i < 70; ++i) r += "\xE2\x95\x90";
  return r;
}

// The run's stream with every spinner step (a character and its backspace)
// taken out, as written on a POSIX host.
std::string WithoutSpinner(const std::string& stream) {
  return std::regex_replace(StreamAsText(stream), std::regex("[-\\\\|/]\b"), "");
}

std::string MaskFreeSpace(const std::string& out) {
  return std::regex_replace(out, std::regex("   - ([A-Z]): [0-9]+ bytes "), "   - $1: N bytes ");
}

// A control byte that the stream's own text never holds (its line ends and
// backspaces aside).
bool Obeyable(char c) { return ((uint8_t)c < 0x20 || c == 0x7F) && c != '\n' && c != '\b'; }

const std::string kHostile[] = {
    "\x1b[2J\x1b[Hwiped", "bell\x07", "two\nlines", "back\b\b\bX", "carriage\rreturn", "del\x7f",
    "\x1b]0;owned\x07title",
};

class NamesTest : public ::testing::Test {
 protected:
  // A game folder with an archive holding `resource`, and a patch in
  // `patchFolder` that updates it and adds "new" + resource; the patch's
  // absolute path.
  std::string Prepare(const std::string& resource, const std::string& patchFolder) {
    game_ = dir_ / "game";
    std::filesystem::remove_all(game_);
    mkdir(game_.c_str(), 0755);
    WriteFile(game_ + "/orvex.dat",
              BuildArchive({Plain("first", RandomBytes(3000, 1)), Plain(resource, RandomBytes(70000, 2))}));
    std::string delta =
        BuildArchive({Plain(resource, RandomBytes(65000, 3)), Plain("new" + resource, RandomBytes(10, 4))},
                     kArchiveStamp);
    // Not checked: the patched archive's checksum is not what this test is about.
    std::vector<TestEntry> entries = {{"orvex.dat", 0, 0, PF_ARCHIVE | PF_NOCHECK, delta}};
    std::string folder = dir_ / patchFolder;
    std::filesystem::create_directories(folder);
    std::string patch = folder + "/orvex110";
    WriteFile(patch, BuildPatch(ReadFile(ORVEXUPD_PATH), entries));
    chmod(patch.c_str(), 0755);
    char real[PATH_MAX];
    EXPECT_NE(realpath(patch.c_str(), real), nullptr);
    return real;
  }

  // The whole transcript without the spinner.
  std::string Expected(const std::string& resource, const std::string& patch) {
    return std::string("\n") + Rule() + "\n     Orvex: Umbrafall v1.00.S to v1.10.S  (Shareware) Patch\n" + Rule() +
           "\n     Copyright (C) Tarqs. All rights reserved.\n"
           "\n\nThis patch updates Orvex version 1.00.S to version 1.10.S.\n"
           "You must run this program in your Orvex directory.\n"
           "Do you wish to continue? [y/N] y\n\n*** Checking Existing Version. ***\n"
           "   - Verifying orvex.dat -> OK!\n"
           "\n*** Checking Disk Space. ***\n   - " +
           std::string(1, ExpectedDriveLetter(game_)) +
           ": N bytes -> OK!\n"
           "\n*** Upgrading Game Version. ***\n   +++ This may take up to 20 minutes\n"
           "   - Updating orvex.dat \n"
           "      - Updating " +
           Shown(resource) + " -> OK!\n      - Adding new" + Shown(resource) +
           " -> OK!\n"
           "      - Updating Directory -> OK!\n"
           "\nThe upgrade from version 1.00.S to version 1.10.S is now complete.\n"
           "You can now delete the patch file " +
           Shown(patch) + "\nEnjoy the new version!\n";
  }

  TempDir dir_;
  std::string game_;
};

TEST_F(NamesTest, ResourceNamesAreShownAsGlyphs) {
  for (const std::string& resource : kHostile) {
    SCOPED_TRACE(testing::PrintToString(resource));
    std::string patch = Prepare(resource, "patch");
    ProcessResult r = RunProgram({patch}, "y", game_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(MaskFreeSpace(WithoutSpinner(r.out)), Expected(resource, patch));
    EXPECT_NE(r.out.find('\b'), std::string::npos) << "the spinner's own backspaces";
    // No byte of the name reached the stream as it is (the stream's own
    // line ends and backspaces aside; on Windows its CR LF read as "\n").
    std::string text = StreamAsText(r.out);
    for (char c : resource) {
      if (Obeyable(c)) {
        EXPECT_EQ(text.find(c), std::string::npos) << (int)c;
      }
    }
  }
}

TEST_F(NamesTest, ThePatchsPathIsShownAsGlyphs) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names cannot hold control bytes";
#else
  for (const std::string& folder : kHostile) {
    SCOPED_TRACE(testing::PrintToString(folder));
    std::string patch = Prepare("plain", folder);
    ProcessResult r = RunProgram({patch}, "y", game_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(MaskFreeSpace(WithoutSpinner(r.out)), Expected("plain", patch));
    for (char c : folder) {
      if (Obeyable(c)) {
        EXPECT_EQ(r.out.find(c), std::string::npos) << (int)c;
      }
    }
  }
#endif
}

}  // namespace
