// Decoding and encoding the payload's records.
#include "format/payload_format.h"

#include <cstring>

// Takes the fields as they stand and judges none of them, the magic included.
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
    // Built in a local first, because `raw` points at the very entry being replaced; writing
    // fields straight back could overwrite bytes still to be read.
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

// The right side is signed 64-bit, so a file under 24 bytes makes it negative and no seal passes.
// In a file of 1000 bytes, `covered` may be at most 976.
bool IsSeal(const PatchSeal& seal, int64_t fileLength) {
  return seal.magic == SEAL_MAGIC && (int64_t)seal.covered <= fileLength - kTrailerSize - kSealSize;
}

// Does not look at the magic, so the answer means something only for a seal that IsSeal accepts.
bool SealCoversWholeFile(const PatchSeal& seal, int64_t fileLength) {
  return (int64_t)seal.covered == fileLength - kTrailerSize - kSealSize;
}
