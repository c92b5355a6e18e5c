// The shipped programs are single self-contained files: the updater is
// handed to players as one file, so it must not need any shared library.
// And the tool's sources are named for what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;

namespace {

#ifdef _WIN32
uint32_t U32(const std::string& image, size_t at) {
  if (at + 4 > image.size()) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data()) + at;
  return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t U16(const std::string& image, size_t at) {
  if (at + 2 > image.size()) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data()) + at;
  return (uint16_t)(p[0] | p[1] << 8);
}

// The DLLs a 64-bit PE image names in its import directory, upper case;
// empty when the image is not one.
std::vector<std::string> ImportedLibraries(const std::string& image) {
  std::vector<std::string> names;
  size_t pe = U32(image, 0x3C);
  if (U32(image, pe) != 0x00004550 || U16(image, pe + 24) != 0x20B) return names;
  size_t sections = pe + 24 + U16(image, pe + 20);
  uint16_t sectionCount = U16(image, pe + 6);
  auto offsetOf = [&](uint32_t rva) -> size_t {
    for (uint16_t i = 0; i < sectionCount; ++i) {
      size_t s = sections + i * 40u;
      uint32_t va = U32(image, s + 12), size = std::max(U32(image, s + 8), U32(image, s + 16));
      if (rva >= va && rva < va + size) return rva - va + U32(image, s + 20);
    }
    return image.size();
  };
  uint32_t importRva = U32(image, pe + 24 + 112 + 8);  // data directory 1
  for (size_t d = offsetOf(importRva); d + 20 <= image.size() && U32(image, d + 12) != 0; d += 20) {
    size_t name = offsetOf(U32(image, d + 12));
    if (name >= image.size()) break;
    std::string text(image.c_str() + name, strnlen(image.c_str() + name, image.size() - name));
    for (char& c : text) c = (char)toupper((unsigned char)c);
    names.push_back(text);
  }
  return names;
}
#endif

TEST(Build, UpdaterIsLinkedStatically) {
  if (!ORVEX_STATIC_BUILD) GTEST_SKIP() << "this build links dynamically (sanitizers cannot link statically)";
#ifdef _WIN32
  // Windows: both programs import nothing but the system's own libraries;
  // the C and C++ runtimes of the compiler (libstdc++, libgcc, winpthread)
  // are linked in.
  const std::set<std::string> system = {"KERNEL32.DLL", "MSVCRT.DLL", "NTDLL.DLL", "USER32.DLL", "ADVAPI32.DLL",
                                        "SHELL32.DLL"};  // the tool's arguments as UTF-16
  for (const char* program : {ORVEXUPD_PATH, PATCHTOOL_PATH}) {
    std::vector<std::string> libraries = ImportedLibraries(ReadFile(program));
    EXPECT_FALSE(libraries.empty()) << program << ": no import directory found";
    for (const std::string& library : libraries) EXPECT_EQ(system.count(library), 1u) << program << " imports " << library;
  }
#else
  if (!FileExists("/usr/bin/ldd")) GTEST_SKIP() << "ldd is not installed";
  ProcessResult r = RunProgram({"/usr/bin/ldd", ORVEXUPD_PATH}, "", "");
  EXPECT_NE((r.out + r.err).find("not a dynamic executable"), std::string::npos) << r.out << r.err;
#endif
}

// The Linux updater linked against musl carries nothing of glibc: a link
// that falls back to glibc, or mixes the two, is caught here and not only
// by the updater's size (about 750 KB against glibc, 120 KB against musl).
// The decoder's test program is built the same way.
TEST(Build, UpdaterIsLinkedAgainstMusl) {
  if (std::string(ORVEX_UPDATER_LIBC) != "musl") GTEST_SKIP() << "the updater is linked against " << ORVEX_UPDATER_LIBC;
  for (const char* program : {ORVEXUPD_PATH, ZSTD_PROBE_PATH}) {
    const std::string image = ReadFile(program);
    EXPECT_EQ(image.find("glibc"), std::string::npos) << program;
    EXPECT_EQ(image.find("GLIBC"), std::string::npos) << program;
    if (!FileExists("/usr/bin/ldd")) continue;
    ProcessResult r = RunProgram({"/usr/bin/ldd", program}, "", "");
    EXPECT_NE((r.out + r.err).find("not a dynamic executable"), std::string::npos) << program << ": " << r.out << r.err;
  }
}

// A file is named for what it holds: a name that says "several things"
// (common, util, misc, helpers) is to be split by concern, as tools/common.*
// was.
TEST(Build, ToolSourcesAreNamedForWhatTheyHold) {
  const std::set<std::string> vague = {"common", "util", "utils", "utility", "misc", "helpers", "shared"};
  size_t sources = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(ORVEX_SOURCE_DIR) + "/tools")) {
    ++sources;
    EXPECT_EQ(vague.count(entry.path().stem().string()), 0u) << entry.path().filename().string();
  }
  EXPECT_GT(sources, 10u);
}

}  // namespace
