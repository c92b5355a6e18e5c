// Case-folded names of the game's files and the names a payload may carry.
#include "platform/names.h"

#include <cstring>

namespace {

bool IsDeviceName(const char* name) {
  // The part before the first dot is what DOS compares with its devices.
  char base[8];
  size_t n = 0;
  while (name[n] != '\0' && name[n] != '.') {
    if (n >= 7) return false;  // no device name is longer than seven letters
    base[n] = FoldCase(name[n]);
    ++n;
  }
  base[n] = '\0';
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices)
    if (strcmp(base, d) == 0) return true;
  if (n == 4 && (memcmp(base, "COM", 3) == 0 || memcmp(base, "LPT", 3) == 0) && base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

struct Lookup {
  const char* wanted;
  char* out;
  bool exact;
  bool folded;
};

void VisitName(void* context, const char* candidate) {
  Lookup* lookup = static_cast<Lookup*>(context);
  if (lookup->exact) return;
  if (strcmp(candidate, lookup->wanted) == 0) {
    lookup->exact = true;
    strcpy(lookup->out, candidate);
    return;
  }
  if (strlen(candidate) >= kMaxHostName || !NamesEqualFolded(candidate, lookup->wanted)) return;
  // Several spellings in different case: take the lowest, so the choice does
  // not depend on the order in which the folder lists them.
  if (!lookup->folded || strcmp(candidate, lookup->out) < 0) {
    strcpy(lookup->out, candidate);
    lookup->folded = true;
  }
}

}  // namespace

bool NamesEqualFolded(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (FoldCase(*a) != FoldCase(*b)) return false;
    if (*a == '\0') return true;
  }
}

bool IsPlainTargetName(const char* name) {
  size_t n = strlen(name);
  if (n < 1 || n > 15) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // Besides the separators, the bytes no DOS or Windows name may hold; and a
  // trailing dot or blank, which Windows drops, so two names would meet.
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)name[i];
    if (c < 0x20 || c == 0x7F || strchr("/\\:<>\"|?*", c) != nullptr) return false;
  }
  if (name[n - 1] == '.' || name[n - 1] == ' ') return false;
  return !IsDeviceName(name);
}

ResolveResult ResolveTarget(const char* name, char out[kMaxHostName]) {
  // The exact spelling wins whatever else the folder holds, so a name that
  // exists as written needs no listing.
  FileStatus status;
  if (!g_fileSystem->Status(name, &status)) return RESOLVE_FAILED;
  if (status.exists && strlen(name) < kMaxHostName) {
    strcpy(out, name);
    return RESOLVE_EXISTING;
  }
  Lookup lookup = {name, out, false, false};
  if (!g_fileSystem->List(VisitName, &lookup)) return RESOLVE_FAILED;
  if (lookup.exact || lookup.folded) return RESOLVE_EXISTING;
  strncpy(out, name, kMaxHostName - 1);
  out[kMaxHostName - 1] = '\0';
  return RESOLVE_NEW;
}

File* OpenTarget(const char* name, OpenMode mode) {
  char resolved[kMaxHostName];
  if (ResolveTarget(name, resolved) == RESOLVE_FAILED) return nullptr;
  return FileOpen(resolved, mode);
}
