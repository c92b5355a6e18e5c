// The Windows programs' resources, read from their files by a small PE
// reader of the test's own: each carries one application manifest (run as
// the invoker, long paths, UTF-8 as its code page, the Windows versions it
// was made for) and version information with the product, the version and
// the maker. (.ci/windows.sh checks a built patch with objdump.)
#ifdef _WIN32

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;

uint32_t U16(const std::string& b, size_t at) {
  return at + 2 <= b.size() ? (uint8_t)b[at] | (uint8_t)b[at + 1] << 8 : 0;
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

// The bytes of resource `type`/`id` (first language), empty when the file
// has none: the PE header, its section table, the resource section's
// three-level directory, then the data entry's address mapped back to the
// file through the section.
std::string Resource(const std::string& image, uint32_t type, uint32_t id) {
  if (image.size() < 0x40 || image.compare(0, 2, "MZ") != 0) return "";
  size_t pe = U32(image, 0x3C);
  if (image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return "";
  size_t sections = U16(image, pe + 6);
  size_t optional = pe + 24;
  size_t optionalSize = U16(image, pe + 20);
  if (U16(image, optional) != 0x20B) return "";  // PE32+
  uint32_t rsrcRva = U32(image, optional + 112 + 2 * 8);  // data directory 2
  size_t table = optional + optionalSize;
  for (size_t s = 0; s < sections; ++s) {
    size_t at = table + 40 * s;
    uint32_t rva = U32(image, at + 12), rawSize = U32(image, at + 16), raw = U32(image, at + 20);
    if (rsrcRva < rva || rsrcRva >= rva + rawSize) continue;
    size_t base = raw + (rsrcRva - rva);
    // One level: the entry whose id is `wanted` (0 takes the first),
    // answering the offset it points to within the section.
    auto Find = [&](size_t dir, uint32_t wanted, bool* leaf) -> size_t {
      size_t names = U16(image, base + dir + 12), ids = U16(image, base + dir + 14);
      for (size_t e = 0; e < names + ids; ++e) {
        size_t entry = base + dir + 16 + 8 * e;
        if (e < names || (wanted != 0 && U32(image, entry) != wanted)) continue;
        uint32_t to = U32(image, entry + 4);
        *leaf = !(to & 0x80000000u);
        return to & 0x7FFFFFFFu;
      }
      return SIZE_MAX;
    };
    bool leaf = false;
    size_t level = Find(0, type, &leaf);
    if (level == SIZE_MAX || leaf) return "";
    level = Find(level, id, &leaf);
    if (level == SIZE_MAX || leaf) return "";
    level = Find(level, 0, &leaf);
    if (level == SIZE_MAX || !leaf) return "";
    uint32_t dataRva = U32(image, base + level), size = U32(image, base + level + 4);
    size_t from = raw + (dataRva - rva);
    return from + size <= image.size() ? image.substr(from, size) : "";
  }
  return "";
}

// ASCII text as the version resource's UTF-16 strings hold it.
std::string Utf16(const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  return wide;
}

class PeResources : public ::testing::TestWithParam<const char*> {};

TEST_P(PeResources, ManifestAndVersionInformation) {
  std::string image = ReadFile(GetParam());
  ASSERT_FALSE(image.empty());
  std::string manifest = Resource(image, 24, 1);
  ASSERT_FALSE(manifest.empty()) << "no application manifest";
  for (const char* part : {"level=\"asInvoker\"", ">true</longPathAware>", ">UTF-8</activeCodePage>",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"})
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  std::string version = Resource(image, 16, 1);
  ASSERT_FALSE(version.empty()) << "no version information";
  EXPECT_NE(version.find(Utf16("VS_VERSION_INFO")), std::string::npos);
  for (const char* part : {"ProductName", "orvexupd", "ProductVersion", ORVEX_VERSION, "CompanyName",
                           "orvexupd maintainers"})
    EXPECT_NE(version.find(Utf16(part)), std::string::npos) << part;
  // The fixed part's file version: 0xFEEF04BD, then major.minor, patch.build.
  size_t fixed = version.find("\xBD\x04\xEF\xFE");
  ASSERT_NE(fixed, std::string::npos);
  int major = 0, minor = 0, patch = 0;
  ASSERT_EQ(sscanf(ORVEX_VERSION, "%d.%d.%d", &major, &minor, &patch), 3);
  EXPECT_EQ(U32(version, fixed + 8), (uint32_t)(major << 16 | minor));
  EXPECT_EQ(U32(version, fixed + 12), (uint32_t)(patch << 16));
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, PeResources, ::testing::Values(ORVEXUPD_PATH, PATCHTOOL_PATH));

}  // namespace

#endif  // _WIN32
