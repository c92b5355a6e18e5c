// The patch payload's records: the data blocks, a directory of PatchEntry
// records and the 12-byte PatchTrailer at the very end of the file,
// optionally preceded by a 12-byte seal over the whole file (the program
// included). Integers are little-endian; records are decoded field by field
// so the code is right on any host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

constexpr uint32_t PATCH_MAGIC = 0x83C63AF1;
constexpr uint32_t SEAL_MAGIC = 0x4C414553;  // "SEAL"

constexpr uint32_t PF_ARCHIVE = 0x0001;
constexpr uint32_t PF_NOCHECK = 0x0002;
constexpr uint32_t PF_CURRENT = 0x1000;  // in memory only
// A block holding a coded form of its content, laid out as the coded format
// says (codec/coded_format.h).
constexpr uint32_t PF_CODED = 0x0004;
// The shared block (always with PF_CODED): not a target, but the content
// the coded blocks that join it take their bytes from. The payload layer
// takes it out of the directory the passes walk.
constexpr uint32_t PF_SHARED = 0x0008;
constexpr uint32_t kStoredFlags = PF_ARCHIVE | PF_NOCHECK | PF_CODED | PF_SHARED;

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

// The seal stands in the 12 bytes right before the trailer. It covers the
// `covered` bytes right before itself: the whole file from its first byte
// (covered equals the seal's position), or, as older builds sealed it, only
// the payload from its first block (covered smaller than that).
struct PatchSeal {
  uint32_t magic;
  uint32_t covered;   // bytes right before the seal that it covers
  uint32_t checksum;  // of those bytes followed by the trailer's 12 bytes
};

void DecodeTrailer(const uint8_t raw[kTrailerSize], PatchTrailer* t);
void EncodeTrailer(const PatchTrailer& t, uint8_t raw[kTrailerSize]);
void DecodeSeal(const uint8_t raw[kSealSize], PatchSeal* s);
void EncodeSeal(const PatchSeal& s, uint8_t raw[kSealSize]);
// Decodes in place: the block read from the file becomes the entry array
// (the on-disk layout and the struct's layout are the same 36 bytes).
void DecodeEntries(PatchEntry* entries, uint32_t count);
void EncodeEntry(const PatchEntry& e, uint8_t raw[kEntrySize]);

// True when `seal`, decoded from the 12 bytes before the trailer of a file
// of `fileLength` bytes, is one: it begins with the magic and covers no more
// bytes than stand in front of it. Anything else there belongs to a payload
// of another builder, which has no seal.
bool IsSeal(const PatchSeal& seal, int64_t fileLength);
// True when a seal covers the whole file, as this build seals it; false for
// an older build's seal over the payload only.
bool SealCoversWholeFile(const PatchSeal& seal, int64_t fileLength);

// The verdict of a check of the payload or of one of its parts.
// PAYLOAD_DAMAGED comes with a short reason; PAYLOAD_UNREADABLE means a read
// of the patch file failed inside the file's bounds (an I/O error, not
// damage).
enum PayloadVerdict { PAYLOAD_SOUND, PAYLOAD_DAMAGED, PAYLOAD_UNREADABLE };
