// Decoding the payload's records and the payload check.
#include "payload/payload.h"

#include <cstdio>
#include <cstring>

#include "checksum/crc.h"
#include "platform/names.h"
#include "update/archive.h"

void DecodeTrailer(const uint8_t raw[kTrailerSize], PatchTrailer* t) {
  t->magic = GetU32(raw);
  t->entryCount = GetU32(raw + 4);
  t->dirOffset = GetU32(raw + 8);
}

void EncodeTrailer(const PatchTrailer& t, uint8_t raw[kTrailerSize]) {
  PutU32(raw, t.magic);
  PutU32(raw + 4, t.entryCount);
  PutU32(raw + 8, t.dirOffset);
}

void DecodeSeal(const uint8_t raw[kSealSize], PatchSeal* s) {
  s->magic = GetU32(raw);
  s->covered = GetU32(raw + 4);
  s->checksum = GetU32(raw + 8);
}

void EncodeSeal(const PatchSeal& s, uint8_t raw[kSealSize]) {
  PutU32(raw, s.magic);
  PutU32(raw + 4, s.covered);
  PutU32(raw + 8, s.checksum);
}

void DecodeEntries(PatchEntry* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&entries[i]);
    PatchEntry e;
    memcpy(e.name, raw, kNameField);
    e.oldCRC = GetU32(raw + 16);
    e.newCRC = GetU32(raw + 20);
    e.size = GetU32(raw + 24);
    e.dataOffset = GetU32(raw + 28);
    e.flags = GetU32(raw + 32);
    entries[i] = e;
  }
}

void EncodeEntry(const PatchEntry& e, uint8_t raw[kEntrySize]) {
  memcpy(raw, e.name, kNameField);
  PutU32(raw + 16, e.oldCRC);
  PutU32(raw + 20, e.newCRC);
  PutU32(raw + 24, e.size);
  PutU32(raw + 28, e.dataOffset);
  PutU32(raw + 32, e.flags);
}

namespace {

constexpr uint32_t kLimit = 0x80000000u;  // positions and sizes stay below 2^31

PayloadVerdict Fail(char* reason, size_t size, const char* format, const char* name) {
  snprintf(reason, size, format, name);
  return PAYLOAD_DAMAGED;
}

PayloadVerdict Unreadable(char* reason, size_t size) {
  snprintf(reason, size, "unreadable");
  return PAYLOAD_UNREADABLE;
}

// The seal, where the 12 bytes before the trailer carry one: the checksum of
// the covered bytes and the trailer must match.
PayloadVerdict CheckSeal(File* patch, int64_t fileLength, uint8_t* buffer, char* reason, size_t size) {
  int64_t sealPos = fileLength - kTrailerSize - kSealSize;
  uint8_t raw[kSealSize];
  if (sealPos < 0) return PAYLOAD_SOUND;
  if (!ReadItemAt(patch, sealPos, raw, kSealSize)) return Unreadable(reason, size);
  PatchSeal seal;
  DecodeSeal(raw, &seal);
  if (seal.magic != SEAL_MAGIC || seal.covered > sealPos) return PAYLOAD_SOUND;  // another builder's payload
  uint32_t crcRegister = 0xFFFFFFFFu;
  if (!FileSeek(patch, sealPos - seal.covered)) return Unreadable(reason, size);
  for (int64_t left = seal.covered; left > 0;) {
    uint32_t piece = left < 64000 ? (uint32_t)left : 64000u;
    if (!ReadItem(patch, buffer, piece)) return Unreadable(reason, size);
    crcRegister = CRCUpdateFast(buffer, piece, crcRegister);
    left -= piece;
  }
  uint8_t trailer[kTrailerSize];
  if (!ReadItemAt(patch, fileLength - kTrailerSize, trailer, kTrailerSize))
    return Unreadable(reason, size);
  crcRegister = CRCUpdateFast(trailer, kTrailerSize, crcRegister);
  if (CRCFinish(crcRegister) != seal.checksum) return Fail(reason, size, "%s", "seal");
  return PAYLOAD_SOUND;
}

}  // namespace

PayloadVerdict CheckPayload(File* patch, int64_t fileLength, const PatchTrailer& trailer, const PatchEntry* entries,
                            uint8_t* copyBuffer, char* reason, size_t reasonSize) {
  PayloadVerdict verdict = CheckSeal(patch, fileLength, copyBuffer, reason, reasonSize);
  if (verdict != PAYLOAD_SOUND) return verdict;
  if (trailer.dirOffset >= kLimit) return Fail(reason, reasonSize, "%s", "directory offset");
  for (uint32_t i = 0; i < trailer.entryCount; ++i) {
    const PatchEntry& e = entries[i];
    if (memchr(e.name, '\0', kNameField) == nullptr || !IsPlainTargetName(e.name)) {
      char which[32];
      snprintf(which, sizeof which, "entry %u", i);
      return Fail(reason, reasonSize, "%s: name", which);
    }
    if ((e.flags & ~kStoredFlags) != 0) return Fail(reason, reasonSize, "%s: flags", e.name);
    if (e.size >= kLimit || e.dataOffset >= kLimit || (int64_t)e.dataOffset + e.size > fileLength)
      return Fail(reason, reasonSize, "%s: block outside the file", e.name);
    if (e.flags & PF_ARCHIVE) {
      verdict = CheckDeltaArchive(patch, e, copyBuffer, reason, reasonSize);
      if (verdict != PAYLOAD_SOUND) return verdict;
      continue;
    }
    uint32_t checksum = 0;
    if (!RangeCRC(patch, e.dataOffset, e.size, &checksum)) return Unreadable(reason, reasonSize);
    if (checksum != e.newCRC) return Fail(reason, reasonSize, "%s: checksum", e.name);
  }
  return PAYLOAD_SOUND;
}
