// libdivsufsort as the tool links it (orvex::divsufsort, orvex::divsufsort64:
// built here from Debian's source for the static and the Windows builds):
// its headers give the index types it was built with, and the suffix
// arrays and transforms are the right ones. In one static link with zstd,
// whose dictionary builder exports functions of the same names with other
// arguments, these names are libdivsufsort's.
#include <gtest/gtest.h>
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;

namespace {

// The suffix array by plain comparison of the suffixes.
std::vector<int64_t> NaiveSuffixArray(const std::string& text) {
  std::vector<int64_t> sa(text.size());
  for (size_t i = 0; i < sa.size(); ++i) sa[i] = (int64_t)i;
  std::sort(sa.begin(), sa.end(), [&](int64_t a, int64_t b) {
    return text.compare((size_t)a, std::string::npos, text, (size_t)b, std::string::npos) < 0;
  });
  return sa;
}

const sauchar_t* Bytes(const std::string& text) { return reinterpret_cast<const sauchar_t*>(text.data()); }

TEST(Divsufsort, SuffixArraysInBothIndexWidths) {
  static_assert(sizeof(saidx_t) == 4 && sizeof(saidx64_t) == 8, "the index types of the two builds");
  const std::string texts[] = {"a", "banana", "mississippi", std::string(1000, 'z'), RandomBytes(5000, 1),
                               RandomBytes(300, 2) + RandomBytes(300, 2) + "tail"};
  for (const std::string& text : texts) {
    std::vector<int64_t> want = NaiveSuffixArray(text);
    std::vector<saidx_t> sa32(text.size());
    std::vector<saidx64_t> sa64(text.size());
    ASSERT_EQ(divsufsort(Bytes(text), sa32.data(), (saidx_t)text.size()), 0);
    ASSERT_EQ(divsufsort64(Bytes(text), sa64.data(), (saidx64_t)text.size()), 0);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), sa32.begin())) << text.size() << " bytes, 32-bit";
    EXPECT_TRUE(std::equal(want.begin(), want.end(), sa64.begin())) << text.size() << " bytes, 64-bit";
  }
}

TEST(Divsufsort, TheLibrarysOwnFunctionsAreLinked) {
  // divbwt(T, U, A, n) is zstd's divbwt(T, U, A, n, indexes, ..., openMP)
  // in name only: the transform of "banana" and its primary index say
  // which one the link took.
  const std::string text = "banana";
  std::string bwt(text.size(), '\0');
  std::vector<saidx_t> work(text.size());
  saidx_t primary = divbwt(Bytes(text), reinterpret_cast<sauchar_t*>(bwt.data()), work.data(), (saidx_t)text.size());
  EXPECT_EQ(bwt, "annbaa");
  EXPECT_EQ(primary, 4);
  EXPECT_EQ(std::string(divsufsort_version()), "2.0.1");
}

}  // namespace
