// The archive's fixed texts and the tests on resource names.
#include "format/archive_format.h"

#include <cstring>

#include "platform/names.h"

const char kArchiveSignature[13] = {'T', 'a', 'r', 'q', 's', ':', 'O', 'r', 'v', 'e', 'x', 0x1A, 0};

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

NameText NameOf(const char* field) {
  NameText name;
  memcpy(name.text, field, kResourceNameField);
  name.text[kResourceNameField] = '\0';
  return name;
}
