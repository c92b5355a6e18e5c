// The coded block's headers, encoded and decoded field by field.
#include "codec/coded_format.h"

#include <cstring>

#include "platform/endian.h"

// Converts block headers to and from bytes, encodes piece headers and decodes stream leads, with
// varints as the common number form. The decoders walk an offset through the given bytes and
// return false at the first field cut short, which can leave the struct partly filled. A lead
// whose lengths lie in the shared content takes two steps: DecodeStreamsLead records its slice and
// marks the lengths pending, then TakeSharedLengths reads them and moves sharedOffset behind them.
bool DecodeCodedHeader(const uint8_t* raw, uint32_t n, uint32_t blockSize, CodedHeader* h) {
  uint32_t at = 1, used;
  *h = {};
  if (n < 1) return false;
  h->coding = raw[0] & ~(kJoinsShared | kNoDecodedCRC);
  h->joins = (raw[0] & kJoinsShared) != 0;
  h->omitsCRC = (raw[0] & kNoDecodedCRC) != 0;
  h->checkDecoded = !h->omitsCRC;
  if ((used = GetVarint(raw + at, n - at, &h->decodedLength)) == 0) return false;
  at += used;
  if (!h->omitsCRC) {
    // GetVarint uses no more than the bytes it is given, so at stays within n and the subtraction
    // cannot wrap.
    if (n - at < 4) return false;
    h->decodedCRC = GetU32(raw + at);
    at += 4;
  }
  if (h->coding == CODING_DELTA && ((used = GetVarint(raw + at, n - at, &h->baseLength)) == 0)) return false;
  if (h->coding == CODING_DELTA) at += used;
  if (!h->joins) {
    if (n - at < 4) return false;
    h->codedCRC = GetU32(raw + at);
    at += 4;
  }
  h->headerLength = at;
  h->codedLength = blockSize - h->headerLength;  // n is at most blockSize
  return true;
}

uint32_t EncodeCodedHeader(const CodedHeader& h, uint8_t raw[kMaxCodedHeaderSize]) {
  uint32_t n = 0;
  raw[n++] = (uint8_t)(h.coding | (h.joins ? kJoinsShared : 0) | (h.omitsCRC ? kNoDecodedCRC : 0));
  n += PutVarint(raw + n, h.decodedLength);
  if (!h.omitsCRC) {
    PutU32(raw + n, h.decodedCRC);
    n += 4;
  }
  if (h.coding == CODING_DELTA) n += PutVarint(raw + n, h.baseLength);
  if (h.joins) return n;
  PutU32(raw + n, h.codedCRC);
  return n + 4;
}

uint32_t PutVarint(uint8_t* out, uint32_t v) {
  uint32_t n = 0;
  // The cast keeps the low eight bits: 300 gives 0xAC, then 300 >> 7 leaves 2 as the last byte.
  for (; v >= 0x80; v >>= 7) out[n++] = (uint8_t)(v | 0x80);
  out[n++] = (uint8_t)v;
  return n;
}

uint32_t GetVarint(const uint8_t* in, uint32_t n, uint32_t* v) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < n && i < kMaxVarintSize; ++i) {
    // The fifth byte holds bits 28 to 31 only; a larger value would overflow or call for a sixth
    // byte.
    if (i == kMaxVarintSize - 1 && in[i] > 0x0F) return 0;
    value |= (uint32_t)(in[i] & 0x7F) << (7 * i);
    if (!(in[i] & 0x80)) {
      *v = value;
      return i + 1;
    }
  }
  return 0;
}

// The shift spreads the sign over all bits, so -3 becomes 0xFFFFFFFA ^ 0xFFFFFFFF = 5.
uint32_t ZigZag(int32_t v) { return ((uint32_t)v << 1) ^ (uint32_t)(v >> 31); }
int32_t UnZigZag(uint32_t v) { return (int32_t)((v >> 1) ^ (0u - (v & 1))); }

uint32_t EncodePieceHeader(const PieceHeader& p, uint8_t* raw, bool withLength) {
  uint32_t n = 0;
  raw[n++] = (uint8_t)p.coding;
  if (withLength) n += PutVarint(raw + n, p.decodedLength);
  if (p.coding == CODING_DELTA_BY_INDEX) {
    // Subtracted in 64 bits to keep the sign: 100 bytes from a base of 103 give -3, written as 5.
    n += PutVarint(raw + n, ZigZag((int32_t)((int64_t)p.decodedLength - p.baseLength)));
    return n + PutVarint(raw + n, p.baseIndex);
  }
  if (p.coding != CODING_DELTA) return n;
  n += PutVarint(raw + n, p.baseLength);
  // A name that fills the whole field has no NUL, so the search is bounded.
  const uint32_t nameLength = (uint32_t)strnlen(p.baseName, sizeof p.baseName);
  raw[n++] = (uint8_t)nameLength;
  memcpy(raw + n, p.baseName, nameLength);
  return n + nameLength;
}

namespace {

// The lengths a slice gives: the control stream's, the differences' (or
// their three parts'), the new bytes'.
int SliceLengthCount(bool split) { return split ? 2 + kDifferencePartCount : kStreamCount; }

// A slice's lengths from `values` in that order into *lead; false when the
// parts of the differences come to more than 32 bits.
bool SetSliceLengths(const uint32_t* values, bool split, StreamsLead* lead) {
  lead->length[STREAM_CONTROL] = values[0];
  if (!split) {
    lead->length[STREAM_DIFFERENCES] = values[1];
    lead->length[STREAM_NEW] = values[2];
    return true;
  }
  // Summed in 64 bits, since three 32-bit lengths could wrap and pass the test.
  const uint64_t differences = (uint64_t)values[1] + values[2] + values[3];
  if (differences > UINT32_MAX) return false;
  for (int i = 0; i < kDifferencePartCount; ++i) lead->part[i] = values[1 + i];
  lead->length[STREAM_DIFFERENCES] = (uint32_t)differences;
  lead->length[STREAM_NEW] = values[1 + kDifferencePartCount];
  return true;
}

bool IsSplit(const StreamsLead& lead) { return (lead.stored & kSplitDifferences) != 0; }

}  // namespace

bool DecodeStreamsLead(const uint8_t* raw, uint32_t n, uint32_t codedLength, StreamsLead* lead) {
  *lead = {};
  if (n == 0) return false;
  lead->stored = raw[0];
  const uint8_t slice = lead->stored & ~kLengthsInShared;
  const bool split = slice == (kSharedStreams | kSplitDifferences);
  const bool shared = slice == kSharedStreams || split;
  const bool lengthsInShared = (lead->stored & kLengthsInShared) != 0;
  // Without a valid shared form only the three stream bits may be set; this also refuses
  // kSplitDifferences or kLengthsInShared without kSharedStreams.
  if (!shared && (lead->stored >> kStreamCount) != 0) return false;
  uint32_t at = 1;
  // The shared slice's offset and (but for kLengthsInShared) its streams'
  // lengths, or the first two streams' lengths.
  const int given = !shared ? kStreamCount - 1 : lengthsInShared ? 1 : 1 + SliceLengthCount(split);
  uint32_t values[1 + 2 + kDifferencePartCount] = {};
  for (int i = 0; i < given; ++i) {
    const uint32_t used = GetVarint(raw + at, n - at, &values[i]);
    if (used == 0) return false;
    at += used;
  }
  lead->leadLength = at;
  if (shared) {
    lead->sharedOffset = lead->sliceOffset = values[0];
    lead->lengthsPending = lengthsInShared;
    if (!lengthsInShared && !SetSliceLengths(values + 1, split, lead)) return false;
    return at == codedLength;  // the slice is all the coded data says
  }
  // This test also keeps the remainder given to the new bytes' stream from going below zero.
  if ((uint64_t)at + values[0] + values[1] > codedLength) return false;
  lead->length[STREAM_CONTROL] = values[0];
  lead->length[STREAM_DIFFERENCES] = values[1];
  lead->length[STREAM_NEW] = codedLength - at - values[0] - values[1];
  return true;
}

bool TakeSharedLengths(const uint8_t* content, uint32_t length, StreamsLead* lead) {
  if (!lead->lengthsPending) return true;
  // An offset past the end would make length - at wrap; one exactly at the end fails in GetVarint.
  if (content == nullptr || lead->sliceOffset > length) return false;
  uint32_t values[2 + kDifferencePartCount] = {};
  uint32_t at = lead->sliceOffset;
  for (int i = 0; i < SliceLengthCount(IsSplit(*lead)); ++i) {
    const uint32_t used = GetVarint(content + at, length - at, &values[i]);
    if (used == 0) return false;
    at += used;
  }
  // With lengths 5, 300 and 7 at offset 100, four bytes are read and the streams start at 104.
  lead->sharedOffset = at;
  lead->lengthsPending = false;
  return SetSliceLengths(values, IsSplit(*lead), lead);
}
