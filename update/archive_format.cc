// The archive's fixed texts and the two tests on resource names.
#include "update/archive_format.h"

const char kArchiveSignature[13] = {'T', 'a', 'r', 'q', 's', ':', 'O', 'r', 'v', 'e', 'x', 0x1A, 0};

namespace {

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

}  // namespace

bool ResourceNamesEqual(const char* a, const char* b) {
  for (uint32_t i = 0; i < kResourceNameField; ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  // Both fields are full and equal: a name of 32 characters has no NUL.
  return true;
}

bool IsBitmapCollection(const char* name) {
  return ResourceNamesEqual(name, "WallBitmaps") || ResourceNamesEqual(name, "ObjectBitmaps");
}
