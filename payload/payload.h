// The patch payload behind the updater's program image: the data blocks, a
// directory of PatchEntry records and the 12-byte PatchTrailer at the very
// end of the file, optionally preceded by a 12-byte seal. Integers are
// little-endian; records are decoded field by field so the code is right on
// any host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

constexpr uint32_t PATCH_MAGIC = 0x83C63AF1;
constexpr uint32_t SEAL_MAGIC = 0x4C414553;  // "SEAL"

constexpr uint32_t PF_ARCHIVE = 0x0001;
constexpr uint32_t PF_NOCHECK = 0x0002;
constexpr uint32_t PF_CURRENT = 0x1000;  // in memory only
constexpr uint32_t kStoredFlags = PF_ARCHIVE | PF_NOCHECK;

constexpr uint32_t kTrailerSize = 12;
constexpr uint32_t kSealSize = 12;
constexpr uint32_t kEntrySize = 36;
constexpr uint32_t kMaxEntries = 1820;  // 65,520 bytes: the directory's one block
constexpr uint32_t kNameField = 16;

struct PatchTrailer {
  uint32_t magic;
  uint32_t entryCount;
  uint32_t dirOffset;
};

struct PatchEntry {
  char name[kNameField];  // NUL-terminated inside the field (checked by the payload check)
  uint32_t oldCRC;
  uint32_t newCRC;
  uint32_t size;
  uint32_t dataOffset;
  uint32_t flags;
};
static_assert(sizeof(PatchEntry) == kEntrySize, "PatchEntry is 36 bytes on disk");

struct PatchSeal {
  uint32_t magic;
  uint32_t covered;   // payload bytes right before the seal that it covers
  uint32_t checksum;  // of those bytes followed by the trailer's 12 bytes
};

inline uint16_t GetU16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

void DecodeTrailer(const uint8_t raw[kTrailerSize], PatchTrailer* t);
void EncodeTrailer(const PatchTrailer& t, uint8_t raw[kTrailerSize]);
void DecodeSeal(const uint8_t raw[kSealSize], PatchSeal* s);
void EncodeSeal(const PatchSeal& s, uint8_t raw[kSealSize]);
// Decodes in place: the block read from the file becomes the entry array
// (the on-disk layout and the struct's layout are the same 36 bytes).
void DecodeEntries(PatchEntry* entries, uint32_t count);
void EncodeEntry(const PatchEntry& e, uint8_t raw[kEntrySize]);

// The payload check, run right after the directory is loaded and before any
// target is examined. It reads the patch file silently (no output, no
// spinner). PAYLOAD_DAMAGED comes with a short reason naming the entry
// ("orvex.exe: checksum") in `reason`; PAYLOAD_UNREADABLE means a read of the
// patch file failed inside the file's bounds (an I/O error, not damage).
// `copyBuffer` is the run's 64000-byte buffer.
enum PayloadVerdict { PAYLOAD_SOUND, PAYLOAD_DAMAGED, PAYLOAD_UNREADABLE };
PayloadVerdict CheckPayload(File* patch, int64_t fileLength, const PatchTrailer& trailer, const PatchEntry* entries,
                  uint8_t* copyBuffer, char* reason, size_t reasonSize);
