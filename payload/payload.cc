// The seal's check and the payload check.
#include "payload/payload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "codec/decode.h"
#include "format/delta_check.h"
#include "format/limits.h"
#include "platform/names.h"

namespace {

// The faults of one check as they are found: the first one's verdict, and
// whether the sink wants more; and the shared block's content once it is
// decoded and checked.
struct FaultLog {
  PayloadFaultSink found;
  void* context;
  PayloadVerdict first;
  bool more;
  uint8_t* shared;
  uint32_t sharedLength;
  // The blocks that join the shared block, header and coded data in
  // directory order: their checksum is the shared block's entry's oldCRC.
  uint32_t joinedRegister;
  uint32_t joinedCRC;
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

// The shared block, the directory's first entry: a compressed block of at
// most kMaxSharedLength bytes whose content has the entry's newCRC. It is
// decoded here, once, and kept for the blocks that join it.
void CheckSharedEntry(FaultLog* log, File* patch, const PatchEntry& e) {
  CodedHeader header;
  DecodeStatus status = ReadCodedHeader(patch, e.dataOffset, e.size, &header);
  if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
  if (status != DECODE_DONE || !TakeEntryChecksum(e, &header)) return ReportEntry(log, e.name, "coding header");
  if (header.coding != CODING_ZSTD || header.decodedLength > kMaxSharedLength)
    return ReportEntry(log, e.name, "coding");
  if (header.decodedCRC != e.newCRC) return ReportEntry(log, e.name, "checksum");
  status = CheckCodedData(patch, e.dataOffset, header);
  if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
  if (status != DECODE_DONE) return ReportEntry(log, e.name, "checksum");
  uint8_t* content = static_cast<uint8_t*>(malloc(header.decodedLength > 0 ? header.decodedLength : 1));
  if (content == nullptr) return Report(log, PAYLOAD_UNREADABLE, "out of memory");
  status = DecodeSharedBlock(patch, e.dataOffset, header, content);
  if (status != DECODE_DONE) {
    free(content);
    if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
    if (status == DECODE_OUT_OF_MEMORY) return Report(log, PAYLOAD_UNREADABLE, "out of memory");
    return ReportEntry(log, e.name, "coded data");
  }
  log->shared = content;
  log->sharedLength = header.decodedLength;
  log->joinedCRC = e.oldCRC;
}

// A block that joins the shared block has no codedCRC of its own: its bytes
// go into the checksum of all of them, which the shared block's entry holds.
void AddJoiningBlock(FaultLog* log, File* patch, const PatchEntry& e) {
  uint8_t raw[kMaxJoiningBlock];  // ReadCodedHeader bounds a joining block
  if (!ReadItemAt(patch, e.dataOffset, raw, e.size)) return ReportUnreadable(log, e.name);
  log->joinedRegister = CRCUpdate(raw, e.size, log->joinedRegister);
}

// A coded block: its header's shape and coding, the checksum of its coded
// data, and where the content needs no base, the content decoded and its
// checksum. A delta is decoded once its base is verified (the readiness
// check), before anything is written.
void CheckCodedEntry(FaultLog* log, File* patch, const PatchEntry& e, uint32_t) {
  CodedHeader header;
  DecodeStatus status = ReadCodedHeader(patch, e.dataOffset, e.size, &header);
  if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
  if (status != DECODE_DONE || !TakeEntryChecksum(e, &header)) return ReportEntry(log, e.name, "coding header");
  const bool archive = (e.flags & PF_ARCHIVE) != 0;
  // A target whose old content is not tested has no base to be a delta from.
  if ((header.coding == CODING_ARCHIVE) != archive || (header.coding == CODING_DELTA && (e.flags & PF_NOCHECK)))
    return ReportEntry(log, e.name, "coding");
  if (!archive && header.decodedCRC != e.newCRC) return ReportEntry(log, e.name, "checksum");
  if (header.joins) {
    // It says it joins: it needs a shared block that passed its check, and
    // its coded data must name a slice of it.
    if (log->shared == nullptr || !JoinsSharedBlock(patch, e.dataOffset, header))
      return ReportEntry(log, e.name, "coding");
    AddJoiningBlock(log, patch, e);
  } else {
    status = CheckCodedData(patch, e.dataOffset, header);
    if (status == DECODE_CODED_UNREADABLE) return ReportUnreadable(log, e.name);
    if (status != DECODE_DONE) return ReportEntry(log, e.name, "checksum");
    // A block that joins the shared block needs one that passed its check.
    if (log->shared == nullptr && JoinsSharedBlock(patch, e.dataOffset, header))
      return ReportEntry(log, e.name, "coding");
  }
  if (header.coding != CODING_ZSTD && header.coding != CODING_SHARED) return;
  DecodeBases none = {{nullptr, 0, 0}, nullptr, nullptr, {log->shared, log->sharedLength}};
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
  // The shared block is the first entry, and only it carries PF_SHARED.
  const bool shared = (e.flags & PF_SHARED) != 0;
  if ((e.flags & ~kStoredFlags) != 0 || (shared && (index != 0 || e.flags != (PF_SHARED | PF_CODED)))) {
    ReportEntry(log, e.name, "flags");
    if (!log->more || shared) return;
  }
  if (e.size >= kPositionLimit || e.dataOffset >= kPositionLimit || (int64_t)e.dataOffset + e.size > fileLength) {
    ReportEntry(log, e.name, "block outside the file");
    return;
  }
  if (shared) return CheckSharedEntry(log, patch, e);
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
  static_assert(kCopyBufferSize >= kCRCBlock, "the seal's check reads checksum blocks into the run's copy buffer");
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

PayloadVerdict CheckPayloadFaults(File* patch, int64_t fileLength, const PatchTrailer& trailer,
                                  const PatchEntry* entries, uint8_t* copyBuffer, PayloadFaultSink found,
                                  void* context, SharedContent* shared) {
  FaultLog log = {found, context, PAYLOAD_SOUND, true, nullptr, 0, 0xFFFFFFFFu, 0};
  PatchSeal seal;
  SealVerdict sealed = CheckSeal(patch, fileLength, copyBuffer, &seal);
  if (sealed == SEAL_UNREADABLE) {
    ReportUnreadable(&log, "seal");
    return log.first;
  }
  // A seal that does not match says only that something changed; the parts'
  // own tests say where, so they run in any case and the first to fail is
  // the reason.
  if (trailer.dirOffset >= kPositionLimit) Report(&log, PAYLOAD_DAMAGED, "directory offset");
  for (uint32_t i = 0; i < trailer.entryCount && log.more; ++i)
    CheckEntry(&log, patch, fileLength, entries[i], i, copyBuffer);
  // The joining blocks' damage that no test of their shape saw (the shared
  // block is the first entry; with none, a joining block was refused).
  if (log.shared != nullptr && log.more && CRCFinish(log.joinedRegister) != log.joinedCRC)
    ReportEntry(&log, entries[0].name, "checksum");
  if (sealed == SEAL_BROKEN && log.first == PAYLOAD_SOUND) Report(&log, PAYLOAD_DAMAGED, "seal");
  if (shared != nullptr && log.first == PAYLOAD_SOUND) {
    *shared = {log.shared, log.sharedLength};
  } else {
    free(log.shared);
    if (shared != nullptr) *shared = {nullptr, 0};
  }
  return log.first;
}

void FreeSharedContent(SharedContent* shared) {
  free(const_cast<uint8_t*>(shared->bytes));
  *shared = {nullptr, 0};
}

PayloadVerdict CheckPayload(File* patch, int64_t fileLength, const PatchTrailer& trailer, const PatchEntry* entries,
                            uint8_t* copyBuffer, char* reason, size_t reasonSize, SharedContent* shared) {
  FirstFault first = {reason, reasonSize};
  return CheckPayloadFaults(patch, fileLength, trailer, entries, copyBuffer, KeepFirst, &first, shared);
}
