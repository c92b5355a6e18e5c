// The journal's records (format/journal_format.h), encoded and checked.
#include "format/journal_format.h"

#include <cstring>

#include "checksum/crc_register.h"

namespace {

constexpr uint32_t kTargetFixed = 10;  // kind, name length, the two checksums
constexpr uint32_t kProgressFixed = 20;
constexpr uint32_t kSegmentSize = 16;

// Returns 0 for an empty name as well as for one over the limit, so callers have one value to
// refuse. The scan stops after 256 characters, the size of JournalTarget's name array, so a name
// without a terminator is not followed past its array.
uint32_t NameLength(const char* name) {
  size_t n = strnlen(name, kJournalNameLimit + 1);
  return n == 0 || n > kJournalNameLimit ? 0 : (uint32_t)n;
}

// `length` is that of the whole record, this header and the trailing checksum included;
// CheckedRecord finds the checksum from it.
void PutRecordHeader(uint8_t* out, JournalRecordKind kind, uint32_t length) {
  PutU32(out, kJournalMagic);
  PutU16(out + 4, kJournalVersion);
  PutU16(out + 6, kind);
  PutU32(out + 8, length);
}

// Has to run last: the checksum covers every byte before it, the header's length field included.
void Seal(uint8_t* out, uint32_t length) {
  PutU32(out + length - kJournalRecordTrailer, BufferCRC(out, length - kJournalRecordTrailer));
}

// The record's length when the bytes begin a whole record of `kind` of
// this version whose checksum matches; 0 otherwise.
uint32_t CheckedRecord(const uint8_t* in, uint32_t length, JournalRecordKind kind, uint32_t least) {
  if (length < kJournalRecordHeader + kJournalRecordTrailer) return 0;
  uint32_t recordLength = GetU32(in + 8);
  // `least` includes header and trailer in both callers, so the subtractions below cannot wrap.
  // The record may be shorter than `length`: bytes behind it are ignored.
  if (GetU32(in) != kJournalMagic || GetU16(in + 4) != kJournalVersion || GetU16(in + 6) != kind ||
      recordLength < least || recordLength > length)
    return 0;
  uint32_t sum = GetU32(in + recordLength - kJournalRecordTrailer);
  return BufferCRC(in, recordLength - kJournalRecordTrailer) == sum ? recordLength : 0;
}

}  // namespace

namespace {

constexpr uint32_t kPlanFixed = 29;  // target, two lengths, source kind, its length and checksum, two counts
// A head without targets, extents or made bytes: 12 + 12 + 4 + 29 + 4 = 61 bytes.
constexpr uint32_t kHeadLeast = kJournalRecordHeader + kSealSize + 4 + kPlanFixed + kJournalRecordTrailer;

void PutExtent(uint8_t* p, const JournalExtent& e) {
  p[0] = e.kind;
  PutU32(p + 1, e.destination);
  PutU32(p + 5, e.length);
  PutU32(p + 9, e.origin);
}

// Whether the extents tile the result and each reads inside what it reads.
bool PlanFits(const JournalHead& head) {
  uint64_t end = 0;
  for (uint32_t i = 0; i < head.extentCount; ++i) {
    JournalExtent e = JournalExtentAt(head, i);
    // Extents must come in order of destination, with no gap, overlap or empty piece. For a result
    // of 150 bytes, 0+100 then 100+50 passes; a second extent at 90 or 110 does not.
    if (e.destination != end || e.length == 0) return false;
    end += e.length;
    // Summed in 64 bits, since origin and length may each be close to 2^32 in a decoded record.
    uint64_t reach = (uint64_t)e.origin + e.length;
    switch (e.kind) {
      case JOURNAL_FROM_ARCHIVE:
        if (reach > head.oldLength) return false;
        break;
      case JOURNAL_FROM_SOURCE:
        if (reach > head.sourceLength) return false;
        break;
      case JOURNAL_FROM_HEAD:
        if (reach > head.bytesLength) return false;
        break;
      case JOURNAL_ZEROS:
        break;
      default:
        return false;
    }
  }
  // Catches a plan that stops short or runs over; a plan with no extents fits only an empty
  // result.
  return end == head.newLength;
}

}  // namespace

// A non-null extentTable decides for the encoded form, so a head built for encoding must leave it
// null. The index is not checked against extentCount.
JournalExtent JournalExtentAt(const JournalHead& head, uint32_t index) {
  if (head.extentTable == nullptr) return head.extents[index];
  const uint8_t* p = head.extentTable + (size_t)index * kJournalExtentSize;
  return {p[0], GetU32(p + 1), GetU32(p + 5), GetU32(p + 9)};
}

uint32_t JournalHeadLength(const JournalHead& head) {
  // Counted in 64 bits so that large extent or byte counts reach the limit test below instead of
  // wrapping. One target with a 9-character name and two extents give 61 + 19 + 26 = 106.
  uint64_t length = kHeadLeast;
  for (uint32_t i = 0; i < head.targetCount; ++i) {
    uint32_t name = NameLength(head.targets[i].name);
    if (name == 0) return 0;
    length += kTargetFixed + name;
  }
  length += (uint64_t)head.extentCount * kJournalExtentSize + head.bytesLength;
  return length >= 0x80000000u ? 0 : (uint32_t)length;
}

int64_t JournalRoom(const JournalHead& head) {
  uint32_t length = JournalHeadLength(head);
  return length == 0 ? 0 : (int64_t)length + 2 * (int64_t)kJournalProgressRoom;
}

// The full length is settled before the first byte is written, so the writes below need no bounds
// tests of their own. The plan is written as given; PlanFits is applied when the head is decoded.
uint32_t EncodeJournalHead(const JournalHead& head, uint8_t* out, uint32_t room) {
  uint32_t length = JournalHeadLength(head);
  if (length == 0 || length > room) return 0;
  PutRecordHeader(out, JOURNAL_HEAD, length);
  uint8_t* p = out + kJournalRecordHeader;
  EncodeSeal(head.seal, p);
  p += kSealSize;
  PutU32(p, head.targetCount);
  p += 4;
  for (uint32_t i = 0; i < head.targetCount; ++i) {
    const JournalTarget& t = head.targets[i];
    uint32_t name = NameLength(t.name);
    p[0] = t.kind;
    // One byte is enough because kJournalNameLimit is 255.
    p[1] = (uint8_t)name;
    PutU32(p + 2, t.oldCRC);
    PutU32(p + 6, t.newCRC);
    memcpy(p + kTargetFixed, t.name, name);
    p += kTargetFixed + name;
  }
  PutU32(p, head.planTarget);
  PutU32(p + 4, head.oldLength);
  PutU32(p + 8, head.newLength);
  p[12] = head.source;
  PutU32(p + 13, head.sourceLength);
  PutU32(p + 17, head.sourceCRC);
  PutU32(p + 21, head.extentCount);
  PutU32(p + 25, head.bytesLength);
  p += kPlanFixed;
  for (uint32_t i = 0; i < head.extentCount; ++i, p += kJournalExtentSize) PutExtent(p, JournalExtentAt(head, i));
  if (head.bytesLength > 0) memcpy(p, head.bytes, head.bytesLength);
  Seal(out, length);
  return length;
}

bool DecodeJournalHead(const uint8_t* in, uint32_t length, JournalHead* head, JournalTarget* targets,
                       uint32_t maxTargets, uint32_t* used) {
  // kHeadLeast guarantees that the seal and the target count can be read without a further test.
  // After a false return from here on, `head` and `targets` may be partly filled and must not be
  // used.
  uint32_t recordLength = CheckedRecord(in, length, JOURNAL_HEAD, kHeadLeast);
  if (recordLength == 0) return false;
  const uint8_t* p = in + kJournalRecordHeader;
  const uint8_t* end = in + recordLength - kJournalRecordTrailer;
  *head = {};
  DecodeSeal(p, &head->seal);
  p += kSealSize;
  head->targetCount = GetU32(p);
  head->targets = targets;
  p += 4;
  // Must come before the loop, which writes one element of the caller's array per target.
  if (head->targetCount > maxTargets) return false;
  for (uint32_t i = 0; i < head->targetCount; ++i) {
    if (end - p < (ptrdiff_t)kTargetFixed) return false;
    JournalTarget& t = targets[i];
    t.kind = p[0];
    uint32_t name = p[1];
    t.oldCRC = GetU32(p + 2);
    t.newCRC = GetU32(p + 6);
    p += kTargetFixed;
    // A zero byte inside the name would make the stored string shorter than its recorded length.
    // The length comes from one byte, so name and terminator fit the 256-byte array.
    if (name == 0 || end - p < (ptrdiff_t)name || memchr(p, 0, name) != nullptr) return false;
    if (t.kind != JOURNAL_ARCHIVE && t.kind != JOURNAL_WHOLE_FILE) return false;
    memcpy(t.name, p, name);
    t.name[name] = '\0';
    p += name;
  }
  if (end - p < (ptrdiff_t)kPlanFixed) return false;
  head->planTarget = GetU32(p);
  head->oldLength = GetU32(p + 4);
  head->newLength = GetU32(p + 8);
  head->source = p[12];
  head->sourceLength = GetU32(p + 13);
  head->sourceCRC = GetU32(p + 17);
  head->extentCount = GetU32(p + 21);
  head->bytesLength = GetU32(p + 25);
  p += kPlanFixed;
  // Also refuses a head without targets, as no index is below 0.
  if (head->planTarget >= head->targetCount || targets[head->planTarget].kind != JOURNAL_ARCHIVE) return false;
  if (head->source != JOURNAL_SOURCE_PATCH && head->source != JOURNAL_SOURCE_STAGED) return false;
  // Table and made bytes must fill the rest of the record exactly; this is what keeps the two
  // pointers set below inside it.
  if ((uint64_t)(end - p) != (uint64_t)head->extentCount * kJournalExtentSize + head->bytesLength) return false;
  head->extentTable = p;
  head->bytes = p + (size_t)head->extentCount * kJournalExtentSize;
  // Needs extentTable set first, since PlanFits reads the extents through JournalExtentAt.
  if (!PlanFits(*head)) return false;
  *used = recordLength;
  return true;
}

uint32_t EncodeJournalProgress(const JournalProgress& progress, uint8_t* out, uint32_t room) {
  if (progress.segmentCount > kJournalSegments || progress.preimageLength > kJournalPreimageLimit) return 0;
  for (uint32_t i = 0; i < progress.segmentCount; ++i) {
    const JournalSegment& s = progress.segments[i];
    // Compared by subtraction because offset + length could wrap: offset 10 with length 0xFFFFFFFF
    // would sum to 9.
    if (s.offset > progress.preimageLength || s.length > progress.preimageLength - s.offset) return 0;
  }
  // The limits checked above keep this sum at or below 12 + 20 + 8192 + 512000 + 4 = 520228, so it
  // cannot wrap.
  uint32_t length = kJournalRecordHeader + kProgressFixed + progress.segmentCount * kSegmentSize +
                    progress.preimageLength + kJournalRecordTrailer;
  if (length > room) return 0;
  PutRecordHeader(out, JOURNAL_PROGRESS, length);
  uint8_t* p = out + kJournalRecordHeader;
  PutU32(p, progress.sequence);
  PutU32(p + 4, progress.target);
  PutU32(p + 8, progress.step);
  PutU32(p + 12, progress.groupSteps);
  PutU32(p + 16, progress.segmentCount);
  p += kProgressFixed;
  for (uint32_t i = 0; i < progress.segmentCount; ++i) {
    PutU32(p, progress.segments[i].position);
    PutU32(p + 4, progress.segments[i].length);
    PutU32(p + 8, progress.segments[i].offset);
    PutU32(p + 12, progress.segments[i].slot);
    p += kSegmentSize;
  }
  if (progress.preimageLength > 0) memcpy(p, progress.preimage, progress.preimageLength);
  Seal(out, length);
  return length;
}

bool DecodeJournalProgress(const uint8_t* in, uint32_t length, JournalProgress* progress) {
  uint32_t least = kJournalRecordHeader + kProgressFixed + kJournalRecordTrailer;
  uint32_t recordLength = CheckedRecord(in, length, JOURNAL_PROGRESS, least);
  if (recordLength == 0) return false;
  const uint8_t* p = in + kJournalRecordHeader;
  progress->sequence = GetU32(p);
  progress->target = GetU32(p + 4);
  progress->step = GetU32(p + 8);
  progress->groupSteps = GetU32(p + 12);
  progress->segmentCount = GetU32(p + 16);
  p += kProgressFixed;
  // The pre-image length is not stored but is what remains after the segments: a 168-byte record
  // has a body of 168 - 36 = 132, and with 2 segments 100 bytes of pre-image.
  uint32_t body = recordLength - least;
  // The count is limited first, as a huge one could wrap the product to a small number.
  if (progress->segmentCount > kJournalSegments || progress->segmentCount * kSegmentSize > body) return false;
  progress->preimageLength = body - progress->segmentCount * kSegmentSize;
  if (progress->preimageLength > kJournalPreimageLimit) return false;
  for (uint32_t i = 0; i < progress->segmentCount; ++i) {
    JournalSegment& s = progress->segments[i];
    s.position = GetU32(p);
    s.length = GetU32(p + 4);
    s.offset = GetU32(p + 8);
    s.slot = GetU32(p + 12);
    if (s.offset > progress->preimageLength || s.length > progress->preimageLength - s.offset) return false;
    p += kSegmentSize;
  }
  // `p` now stands behind the last segment. The pre-image is not copied, so `in` must outlive
  // `progress`.
  progress->preimage = p;
  return true;
}
