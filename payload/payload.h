// The patch payload behind the updater's program image: the data blocks, a
// directory of PatchEntry records and the 12-byte PatchTrailer at the very
// end of the file, optionally preceded by a 12-byte seal over the whole file
// (the program included). Integers are little-endian; records are decoded
// field by field so the code is right on any host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/coded_format.h"
#include "platform/file.h"

constexpr uint32_t PATCH_MAGIC = 0x83C63AF1;
constexpr uint32_t SEAL_MAGIC = 0x4C414553;  // "SEAL"

constexpr uint32_t PF_ARCHIVE = 0x0001;
constexpr uint32_t PF_NOCHECK = 0x0002;
constexpr uint32_t PF_CURRENT = 0x1000;  // in memory only
// PF_CODED (0x0004), a block holding a coded form of its content, is
// defined with the coded format (codec/coded_format.h).
constexpr uint32_t kStoredFlags = PF_ARCHIVE | PF_NOCHECK | PF_CODED;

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

// True when `seal`, decoded from the 12 bytes before the trailer of a file
// of `fileLength` bytes, is one: it begins with the magic and covers no more
// bytes than stand in front of it. Anything else there belongs to a payload
// of another builder, which has no seal.
bool IsSeal(const PatchSeal& seal, int64_t fileLength);
// True when a seal covers the whole file, as this build seals it; false for
// an older build's seal over the payload only.
bool SealCoversWholeFile(const PatchSeal& seal, int64_t fileLength);
// The seal of a file of `fileLength` bytes: SEAL_NONE when there is none
// (IsSeal), else whether the checksum of the covered bytes and the trailer
// matches. SEAL_UNREADABLE when a read of the patch file fails. `buffer` is
// 64000 bytes; *seal gets the decoded seal whenever its 12 bytes were read.
enum SealVerdict { SEAL_NONE, SEAL_MATCHES, SEAL_BROKEN, SEAL_UNREADABLE };
SealVerdict CheckSeal(File* patch, int64_t fileLength, uint8_t* buffer, PatchSeal* seal);

// The payload check, run right after the directory is loaded and before any
// target is examined. It reads the patch file silently (no output, no
// spinner). The seal is its first test; the tests of the parts follow (the
// directory offset, then every entry in order: its name, its flags, its block
// inside the file, the checksum of a whole file or the delta archive read
// whole). PAYLOAD_DAMAGED comes with a short reason in `reason`: the first
// part whose own test fails ("orvex.exe: checksum", "entry 3: name"), and
// "seal" only when the seal does not match and every part passes its own
// test (damage to the program, or to bytes no part covers). PAYLOAD_UNREADABLE
// means a read of the patch file failed inside the file's bounds (an I/O
// error, not damage). `copyBuffer` is the run's 64000-byte buffer.
enum PayloadVerdict { PAYLOAD_SOUND, PAYLOAD_DAMAGED, PAYLOAD_UNREADABLE };
PayloadVerdict CheckPayload(File* patch, int64_t fileLength, const PatchTrailer& trailer, const PatchEntry* entries,
                            uint8_t* copyBuffer, char* reason, size_t reasonSize);

// The same check for a caller that wants every fault, not only the first
// (patchtool verify): each one found is handed to `found` with its verdict
// (PAYLOAD_DAMAGED, or PAYLOAD_UNREADABLE with "NAME: unreadable") and its
// reason, in the order the check meets them, and the check goes on while
// `found` returns true. After a fault of an entry's name or block the rest
// of that entry is skipped; a delta archive gives its first fault. "seal"
// comes last, and only when nothing else was found. Returns the verdict of
// the first fault, PAYLOAD_SOUND when there is none; a seal that cannot be
// read ends the check at once with PAYLOAD_UNREADABLE.
typedef bool (*PayloadFaultSink)(void* context, PayloadVerdict verdict, const char* reason);
PayloadVerdict CheckPayloadFaults(File* patch, int64_t fileLength, const PatchTrailer& trailer,
                                  const PatchEntry* entries, uint8_t* copyBuffer, PayloadFaultSink found,
                                  void* context);
