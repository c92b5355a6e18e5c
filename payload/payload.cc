// Decoding the payload's records and the payload check.
#include "payload/payload.h"

#include <cstdio>
#include <cstring>

#include "checksum/crc.h"
#include "codec/decode.h"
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

// The faults of one check as they are found: the first one's verdict, and
// whether the sink wants more.
struct FaultLog {
  PayloadFaultSink found;
  void* context;
  PayloadVerdict first;
  bool more;
};

void Report(FaultLog* log, PayloadVerdict verdict, const char* reason) {
  if (log->first == PAYLOAD_SOUND) log->first = verdict;
  log->more = log->found(log->context, verdict, reason);
}

void ReportEntry(FaultLog* log, const char* name, const char* what) {
  char reason[64];
  snprintf(reason, sizeof reason, "%s: %s", name, what);
  Report(log, PAYLOAD_DAMAGED, reason);
}

void ReportUnreadable(FaultLog* log, const char* name) {
  char reason[64];
  snprintf(reason, sizeof reason, "%s: unreadable", name);
  Report(log, PAYLOAD_UNREADABLE, reason);
}

bool CountDecoded(void*, const uint8_t*, uint32_t) { return true; }

// A coded block: its header's shape and coding, the checksum of its coded
// data, and where the content needs no base, the content decoded and its
// checksum. A delta is decoded once its base is verified (the readiness
// check), before anything is written.
void CheckCodedEntry(FaultLog* log, File* patch, const PatchEntry& e, uint32_t) {
  CodedHeader header;
  DecodeStatus status = ReadCodedHeader(patch, e.dataOffset, e.size, &header);
  if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
  if (status != DECODE_DONE) return ReportEntry(log, e.name, "coding header");
  const bool archive = (e.flags & PF_ARCHIVE) != 0;
  // A target whose old content is not tested has no base to be a delta from.
  if ((header.coding == CODING_ARCHIVE) != archive || (header.coding == CODING_DELTA && (e.flags & PF_NOCHECK)))
    return ReportEntry(log, e.name, "coding");
  if (!archive && header.decodedCRC != e.newCRC) return ReportEntry(log, e.name, "checksum");
  status = CheckCodedData(patch, e.dataOffset, header);
  if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
  if (status != DECODE_DONE) return ReportEntry(log, e.name, "checksum");
  if (header.coding != CODING_ZSTD) return;
  DecodeBases none = {{nullptr, 0, 0}, nullptr, nullptr};
  status = DecodeBlock(patch, e.dataOffset, header, none, CountDecoded, nullptr);
  if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
  if (status == DECODE_OUT_OF_MEMORY) return Report(log, PAYLOAD_UNREADABLE, "out of memory");
  if (status != DECODE_DONE) ReportEntry(log, e.name, "coded data");
}

// The tests of one entry, each reported; the rest of the entry is skipped
// after a fault that leaves nothing sound to test.
void CheckEntry(FaultLog* log, File* patch, int64_t fileLength, const PatchEntry& e, uint32_t index,
                uint8_t* buffer) {
  if (memchr(e.name, '\0', kNameField) == nullptr || !IsPlainTargetName(e.name)) {
    char which[32];
    snprintf(which, sizeof which, "entry %u", index);
    ReportEntry(log, which, "name");
    return;
  }
  if ((e.flags & ~kStoredFlags) != 0) {
    ReportEntry(log, e.name, "flags");
    if (!log->more) return;
  }
  if (e.size >= kLimit || e.dataOffset >= kLimit || (int64_t)e.dataOffset + e.size > fileLength) {
    ReportEntry(log, e.name, "block outside the file");
    return;
  }
  if (e.flags & PF_CODED) return CheckCodedEntry(log, patch, e, index);
  if (e.flags & PF_ARCHIVE) {
    char reason[128];
    PayloadVerdict verdict = CheckDeltaArchive(patch, e, buffer, reason, sizeof reason);
    if (verdict == PAYLOAD_DAMAGED) Report(log, verdict, reason);
    if (verdict == PAYLOAD_UNREADABLE) ReportUnreadable(log, e.name);
    return;
  }
  uint32_t checksum = 0;
  if (!RangeCRC(patch, e.dataOffset, e.size, &checksum))
    ReportUnreadable(log, e.name);
  else if (checksum != e.newCRC)
    ReportEntry(log, e.name, "checksum");
}

struct FirstFault {
  char* reason;
  size_t size;
};

bool KeepFirst(void* context, PayloadVerdict verdict, const char* reason) {
  FirstFault* first = static_cast<FirstFault*>(context);
  snprintf(first->reason, first->size, "%s", verdict == PAYLOAD_UNREADABLE ? "unreadable" : reason);
  return false;
}

}  // namespace

SealVerdict CheckSeal(File* patch, int64_t fileLength, uint8_t* buffer, PatchSeal* seal) {
  int64_t sealPos = fileLength - kTrailerSize - kSealSize;
  uint8_t raw[kSealSize];
  if (sealPos < 0) return SEAL_NONE;
  if (!ReadItemAt(patch, sealPos, raw, kSealSize)) return SEAL_UNREADABLE;
  DecodeSeal(raw, seal);
  if (!IsSeal(*seal, fileLength)) return SEAL_NONE;
  uint32_t crcRegister = 0xFFFFFFFFu;
  if (!FileSeek(patch, sealPos - seal->covered)) return SEAL_UNREADABLE;
  for (int64_t left = seal->covered; left > 0;) {
    uint32_t piece = left < kCRCBlock ? (uint32_t)left : kCRCBlock;
    if (!ReadItem(patch, buffer, piece)) return SEAL_UNREADABLE;
    crcRegister = CRCUpdateFast(buffer, piece, crcRegister);
    left -= piece;
  }
  uint8_t trailer[kTrailerSize];
  if (!ReadItemAt(patch, fileLength - kTrailerSize, trailer, kTrailerSize)) return SEAL_UNREADABLE;
  crcRegister = CRCUpdateFast(trailer, kTrailerSize, crcRegister);
  return CRCFinish(crcRegister) == seal->checksum ? SEAL_MATCHES : SEAL_BROKEN;
}

bool IsSeal(const PatchSeal& seal, int64_t fileLength) {
  return seal.magic == SEAL_MAGIC && (int64_t)seal.covered <= fileLength - kTrailerSize - kSealSize;
}

bool SealCoversWholeFile(const PatchSeal& seal, int64_t fileLength) {
  return (int64_t)seal.covered == fileLength - kTrailerSize - kSealSize;
}

PayloadVerdict CheckPayloadFaults(File* patch, int64_t fileLength, const PatchTrailer& trailer,
                                  const PatchEntry* entries, uint8_t* copyBuffer, PayloadFaultSink found,
                                  void* context) {
  FaultLog log = {found, context, PAYLOAD_SOUND, true};
  PatchSeal seal;
  SealVerdict sealed = CheckSeal(patch, fileLength, copyBuffer, &seal);
  if (sealed == SEAL_UNREADABLE) {
    ReportUnreadable(&log, "seal");
    return log.first;
  }
  // A seal that does not match says only that something changed; the parts'
  // own tests say where, so they run in any case and the first to fail is
  // the reason.
  if (trailer.dirOffset >= kLimit) Report(&log, PAYLOAD_DAMAGED, "directory offset");
  for (uint32_t i = 0; i < trailer.entryCount && log.more; ++i)
    CheckEntry(&log, patch, fileLength, entries[i], i, copyBuffer);
  if (sealed == SEAL_BROKEN && log.first == PAYLOAD_SOUND) Report(&log, PAYLOAD_DAMAGED, "seal");
  return log.first;
}

PayloadVerdict CheckPayload(File* patch, int64_t fileLength, const PatchTrailer& trailer, const PatchEntry* entries,
                            uint8_t* copyBuffer, char* reason, size_t reasonSize) {
  FirstFault first = {reason, reasonSize};
  return CheckPayloadFaults(patch, fileLength, trailer, entries, copyBuffer, KeepFirst, &first);
}
