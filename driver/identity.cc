// The patch's own name and its payload's identity.
#include "driver/identity.h"

#include <cstdio>
#include <cstring>

#include "payload/payload.h"
#include "platform/file.h"
#include "platform/system.h"

PayloadIdentity ReadPayloadIdentity(const char* argv0) {
  PayloadIdentity identity = {false, false, 0, 0};
  File* self = FileOpen(SelfImage(argv0), OPEN_READ);
  if (self == nullptr) return identity;
  const int64_t length = FileLength(self);
  uint8_t raw[kSealSize + kTrailerSize];
  // Seal and trailer are read as one block from the file's end. The length test keeps the start
  // position from going negative; a shorter file leaves `present` false.
  if (length >= (int64_t)sizeof raw && ReadItemAt(self, length - (int64_t)sizeof raw, raw, sizeof raw)) {
    PatchTrailer trailer;
    PatchSeal seal;
    DecodeSeal(raw, &seal);
    DecodeTrailer(raw + kSealSize, &trailer);
    if (trailer.magic == PATCH_MAGIC) {
      identity.present = true;
      identity.targets = trailer.entryCount;
      // A shared block, which only the first entry can be, is no target.
      PatchEntry first;
      // A count of 0 must not reach the decrement below, which would wrap the unsigned number.
      if (trailer.entryCount > 0 && trailer.dirOffset <= length - (int64_t)kEntrySize &&
          ReadItemAt(self, trailer.dirOffset, &first, kEntrySize)) {
        DecodeEntries(&first, 1);
        if ((first.flags & PF_SHARED) != 0) --identity.targets;
      }
      // The checksum is stored even when `sealed` is false, so callers have to test `sealed`
      // before using it.
      identity.sealed = IsSeal(seal, length);
      identity.seal = seal.checksum;
    }
  }
  FileClose(self);
  return identity;
}

void ProgramName(const char* argv0, char* name, size_t size) {
  const char* base = argv0 != nullptr && argv0[0] != '\0' ? argv0 : "orvexupd";
  for (const char* p = base; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  snprintf(name, size, "%s", base[0] != '\0' ? base : "orvexupd");
  // A Windows program is named without its ".exe", as it is typed.
  size_t n = strlen(name);
  // OR with 0x20 lowers ASCII capitals, so 'E' (0x45) matches 'e' (0x65). A name that is just
  // ".exe" has length 4 and is kept whole.
  if (n > 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'e' && (name[n - 2] | 0x20) == 'x' &&
      (name[n - 1] | 0x20) == 'e')
    name[n - 4] = '\0';
}
