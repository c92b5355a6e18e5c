// The streaming decoder of coded blocks.
#include "codec/decode.h"

#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "format/archive_format.h"
#include "format/limits.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t kInputSize = 64 * 1024;
constexpr uint32_t kChunkSize = 64 * 1024;

// The coded data, read from its file in fixed pieces; or, for the streams
// of a block that joins the shared block, from the shared content.
struct CodedInput {
  File* file;
  int64_t position;  // of the next byte to read from the file (or memory)
  int64_t end;
  uint8_t* buffer;   // kInputSize
  uint32_t at, fill;
  bool failed;
  const uint8_t* memory;  // the shared content, when the bytes come from there
};

// Makes bytes available; false at the end or when a read fails.
bool InputRefill(CodedInput* in) {
  if (in->at < in->fill) return true;
  if (in->position >= in->end) return false;
  uint32_t n = in->end - in->position < kInputSize ? (uint32_t)(in->end - in->position) : kInputSize;
  if (in->memory != nullptr) {
    memcpy(in->buffer, in->memory + in->position, n);
  } else if (!ReadItemAt(in->file, in->position, in->buffer, n)) {
    in->failed = true;
    return false;
  }
  in->position += n;
  in->at = 0;
  in->fill = n;
  return true;
}

// One zstd frame of `left` coded bytes, read through the input; or, for a
// stored stream, those bytes as they are.
struct FrameSource {
  ZSTD_DStream* stream;
  CodedInput* in;
  uint32_t left;  // coded bytes of the frame not yet handed to zstd
  uint8_t* out;   // decoded bytes not yet taken
  size_t outSize, outAt, outFill;
  bool ended;
  bool damaged;
  bool stored;
};

// The next bytes of a stored stream into the output buffer.
bool StoredRefill(FrameSource* f) {
  if (f->left == 0 || !InputRefill(f->in)) return false;
  uint32_t k = f->in->fill - f->in->at;
  if (k > f->left) k = f->left;
  if (k > f->outSize) k = (uint32_t)f->outSize;
  memcpy(f->out, f->in->buffer + f->in->at, k);
  f->in->at += k;
  f->left -= k;
  f->outFill = k;
  f->ended = f->left == 0;
  return true;
}

// Decodes more of the frame into the output buffer; false when nothing more
// comes (the frame's end, damage or a failed read).
bool FrameRefill(FrameSource* f) {
  f->outAt = f->outFill = 0;
  if (f->stored) return !f->ended && StoredRefill(f);
  while (f->outFill == 0) {
    if (f->ended) return false;
    ZSTD_inBuffer input = {nullptr, 0, 0};
    if (f->left > 0) {
      if (!InputRefill(f->in)) return false;
      uint32_t avail = f->in->fill - f->in->at;
      input = {f->in->buffer + f->in->at, avail < f->left ? avail : f->left, 0};
    }
    ZSTD_outBuffer output = {f->out, f->outSize, 0};
    size_t r = ZSTD_decompressStream(f->stream, &output, &input);
    if (ZSTD_isError(r)) {
      f->damaged = true;
      return false;
    }
    f->in->at += (uint32_t)input.pos;
    f->left -= (uint32_t)input.pos;
    f->outFill = output.pos;
    if (r == 0) f->ended = true;
    if (input.pos == 0 && output.pos == 0 && !f->ended) {
      f->damaged = true;  // the frame wants bytes it does not have
      return false;
    }
  }
  return true;
}

bool FrameTake(FrameSource* f, uint8_t* out, uint32_t n) {
  while (n > 0) {
    if (f->outAt == f->outFill && !FrameRefill(f)) {
      f->damaged = f->damaged || !f->in->failed;
      return false;
    }
    uint32_t k = f->outFill - f->outAt < n ? (uint32_t)(f->outFill - f->outAt) : n;
    memcpy(out, f->out + f->outAt, k);
    f->outAt += k;
    out += k;
    n -= k;
  }
  return true;
}

// After the last byte the content calls for, the frame must end there and
// use all of its coded bytes.
bool FrameFinished(FrameSource* f) {
  if (f->outAt < f->outFill) return false;
  while (!f->ended) {
    if (FrameRefill(f)) return false;  // more content than the header says
    if (f->damaged || f->in->failed) return false;
  }
  return f->outAt == f->outFill && f->left == 0;
}

// A varint of the frame: false when the frame fails or ends inside it, or it
// runs past 32 bits (`*damaged` then).
bool FrameVarint(FrameSource* f, uint32_t* value) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < kMaxVarintSize; ++i) {
    uint8_t byte;
    if (!FrameTake(f, &byte, 1)) return false;
    if (i == kMaxVarintSize - 1 && byte > 0x0F) break;
    v |= (uint32_t)(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) {
      *value = v;
      return true;
    }
  }
  f->damaged = true;
  return false;
}

// The decoding in progress: buffers, the running checksum and the sink.
// Each stream is a frame with its own input and zstd context; a coding of
// one frame uses the first.
struct Decoding {
  CodedInput in[kStreamCount];
  ZSTD_DStream* stream[kStreamCount];
  FrameSource frame[kStreamCount];
  uint8_t* chunk;      // kChunkSize
  uint8_t* baseChunk;  // kChunkSize
  uint32_t zerosLeft, differencesLeft;  // of the differences' run under way
  // Split differences (kSplitDifferences): the runs come from three parts of
  // the shared content, each read where it has got to.
  bool split;
  const uint8_t* part[kDifferencePartCount];
  uint32_t partLeft[kDifferencePartCount];
  uint32_t crcRegister;
  uint64_t produced;
  DecodeSinkFn sink;
  void* context;
  // The checksum of the resource under way, where the decoder derives the
  // delta archive's directory.
  bool resourceChecksum;
  uint32_t resourceRegister;
};

DecodeStatus Emit(Decoding* d, const uint8_t* data, uint32_t n) {
  d->crcRegister = CRCUpdateFast(data, n, d->crcRegister);
  if (d->resourceChecksum) d->resourceRegister = CRCUpdateFast(data, n, d->resourceRegister);
  d->produced += n;
  return d->sink(d->context, data, n) ? DECODE_DONE : DECODE_SINK_FAILED;
}

DecodeStatus FrameFailure(const FrameSource& f) {
  return f.in->failed ? DECODE_CODED_UNREADABLE : DECODE_DAMAGED;
}

// Opens stream `which` as the `length` coded bytes at `position` of the
// coded file: a frame, or the bytes as they are when `stored`. A stream of
// no bytes is empty.
DecodeStatus OpenFrame(Decoding* d, int which, int64_t position, uint32_t length, bool stored,
                       const uint8_t* memory = nullptr) {
  if (ZSTD_isError(ZSTD_DCtx_reset(d->stream[which], ZSTD_reset_session_only))) return DECODE_OUT_OF_MEMORY;
  CodedInput* in = &d->in[which];
  *in = {in->file, position, position + length, in->buffer, 0, 0, false, memory};
  d->frame[which] = {d->stream[which], in, length, d->frame[which].out, ZSTD_DStreamOutSize(), 0, 0, length == 0,
                     false, stored};
  return DECODE_DONE;
}

// The next `length` bytes of the content as `added` holds them.
DecodeStatus DecodeBytes(Decoding* d, FrameSource* added, uint32_t length) {
  DecodeStatus status = DECODE_DONE;
  for (uint32_t done = 0; status == DECODE_DONE && done < length;) {
    uint32_t k = length - done < kChunkSize ? length - done : kChunkSize;
    if (!FrameTake(added, d->chunk, k)) return FrameFailure(*added);
    status = Emit(d, d->chunk, k);
    done += k;
  }
  return status;
}

DecodeStatus DecodeZstd(Decoding* d, int64_t start, uint32_t codedLength, uint32_t decodedLength) {
  FrameSource* f = &d->frame[STREAM_CONTROL];
  DecodeStatus status = OpenFrame(d, STREAM_CONTROL, start, codedLength, false);
  if (status == DECODE_DONE) status = DecodeBytes(d, f, decodedLength);
  if (status == DECODE_DONE && !FrameFinished(f)) return FrameFailure(*f);
  return status;
}

// The lead of a delta's or an archive's coded data (coded_format.h).
DecodeStatus ReadStreamsLead(File* coded, int64_t start, uint32_t codedLength, StreamsLead* lead) {
  uint8_t raw[kMaxStreamsLead] = {};
  const uint32_t n = codedLength < sizeof raw ? codedLength : (uint32_t)sizeof raw;
  if (n == 0) return DECODE_DAMAGED;
  if (!ReadItemAt(coded, start, raw, n)) return DECODE_CODED_UNREADABLE;
  return DecodeStreamsLead(raw, n, codedLength, lead) ? DECODE_DONE : DECODE_DAMAGED;
}

// Opens the three streams of a delta or an archive coding: frames (or bytes
// as they are) behind the lead, or consecutive bytes of the shared content.
DecodeStatus OpenStreams(Decoding* d, int64_t start, uint32_t codedLength, const SharedContent& shared) {
  StreamsLead lead;
  DecodeStatus status = ReadStreamsLead(d->in[0].file, start, codedLength, &lead);
  if (status != DECODE_DONE) return status;
  const bool inShared = StreamsInShared(lead);
  if (inShared && shared.bytes == nullptr) return DECODE_NO_SHARED;
  if (inShared && !TakeSharedLengths(shared.bytes, shared.length, &lead)) return DECODE_DAMAGED;
  int64_t position = inShared ? lead.sharedOffset : start + lead.leadLength;
  if (inShared && (uint64_t)position + lead.length[0] + lead.length[1] + lead.length[2] > shared.length)
    return DECODE_DAMAGED;  // a slice past the shared content's end
  d->split = (lead.stored & kSplitDifferences) != 0;
  for (int i = 0; i < kStreamCount && status == DECODE_DONE; position += lead.length[i++]) {
    // Split differences are read from their parts; their stream stays empty.
    const uint32_t length = d->split && i == STREAM_DIFFERENCES ? 0 : lead.length[i];
    status = OpenFrame(d, i, position, length, inShared || ((lead.stored >> i) & 1), inShared ? shared.bytes : nullptr);
  }
  uint64_t at = (uint64_t)lead.sharedOffset + lead.length[STREAM_CONTROL];
  for (int k = 0; d->split && k < kDifferencePartCount; at += lead.part[k++]) {
    d->part[k] = shared.bytes + at;
    d->partLeft[k] = lead.part[k];
  }
  d->zerosLeft = d->differencesLeft = 0;
  return status;
}

// A count of the differences' runs: from their stream, or split, from the
// part of counts of that kind.
bool RunCount(Decoding* d, DifferencePart kind, uint32_t* count) {
  if (!d->split) return FrameVarint(&d->frame[STREAM_DIFFERENCES], count);
  const uint32_t used = GetVarint(d->part[kind], d->partLeft[kind], count);
  d->part[kind] += used;
  d->partLeft[kind] -= used;
  return used != 0;
}

// The next `n` bytes of the differences' runs.
bool RunBytes(Decoding* d, uint8_t* out, uint32_t n) {
  if (!d->split) return FrameTake(&d->frame[STREAM_DIFFERENCES], out, n);
  if (d->partLeft[PART_BYTES] < n) return false;
  memcpy(out, d->part[PART_BYTES], n);
  d->part[PART_BYTES] += n;
  d->partLeft[PART_BYTES] -= n;
  return true;
}

// The next `n` differences. They are runs, each a count of zeros and a
// count of the bytes that follow them (varints), then those bytes: a
// delta's differences are mostly zeros.
bool TakeDifferences(Decoding* d, uint8_t* out, uint32_t n) {
  while (n > 0) {
    if (d->zerosLeft == 0 && d->differencesLeft == 0) {
      if (!RunCount(d, PART_ZEROS, &d->zerosLeft) || !RunCount(d, PART_COUNTS, &d->differencesLeft)) return false;
      if (d->zerosLeft == 0 && d->differencesLeft == 0) return false;  // a run of nothing
    }
    uint32_t k;
    if (d->zerosLeft > 0) {
      k = d->zerosLeft < n ? d->zerosLeft : n;
      memset(out, 0, k);
      d->zerosLeft -= k;
    } else {
      k = d->differencesLeft < n ? d->differencesLeft : n;
      if (!RunBytes(d, out, k)) return false;
      d->differencesLeft -= k;
    }
    out += k;
    n -= k;
  }
  return true;
}

// After the content's last byte every stream must end there.
DecodeStatus StreamsFinished(Decoding* d) {
  if (d->zerosLeft != 0 || d->differencesLeft != 0) return DECODE_DAMAGED;  // a run longer than the records
  for (int k = 0; d->split && k < kDifferencePartCount; ++k)
    if (d->partLeft[k] != 0) return DECODE_DAMAGED;  // a part longer than the records' runs
  for (FrameSource& f : d->frame)
    if (!FrameFinished(&f)) return FrameFailure(f);
  return DECODE_DONE;
}

// Delta records from the open streams until they have produced
// `decodedLength` bytes from `base`.
DecodeStatus DecodeRecords(Decoding* d, uint32_t decodedLength, const DecodeBase& base) {
  FrameSource* control = &d->frame[STREAM_CONTROL];
  FrameSource* differences = &d->frame[STREAM_DIFFERENCES];
  DecodeStatus status = DECODE_DONE;
  int64_t basePos = 0;
  for (uint32_t done = 0; status == DECODE_DONE && done < decodedLength;) {
    uint32_t add, copy, seekCode;
    if (!FrameVarint(control, &add) || !FrameVarint(control, &copy) || !FrameVarint(control, &seekCode))
      return FrameFailure(*control);
    const int64_t seek = UnZigZag(seekCode);
    if ((uint64_t)done + add + copy > decodedLength || basePos + add > base.length) return DECODE_DAMAGED;
    if (add + copy == 0 && seek == 0) return DECODE_DAMAGED;  // a record that does nothing never ends
    for (uint32_t i = 0; i < add && status == DECODE_DONE;) {
      uint32_t k = add - i < kChunkSize ? add - i : kChunkSize;
      if (!TakeDifferences(d, d->chunk, k)) return FrameFailure(*differences);
      if (!ReadItemAt(base.file, base.offset + basePos, d->baseChunk, k)) return DECODE_BASE_UNREADABLE;
      // Through locals: a store through d->chunk could alias *d, and the
      // loop would then reload the pointers on every byte instead of
      // running in vector registers.
      uint8_t* sum = d->chunk;
      const uint8_t* from = d->baseChunk;
      for (uint32_t j = 0; j < k; ++j) sum[j] = (uint8_t)(sum[j] + from[j]);
      status = Emit(d, d->chunk, k);
      basePos += k;
      i += k;
    }
    if (status == DECODE_DONE) status = DecodeBytes(d, &d->frame[STREAM_NEW], copy);
    basePos += seek;
    if (basePos < 0 || basePos > base.length) return DECODE_DAMAGED;
    done += add + copy;
  }
  return status;
}

DecodeStatus DecodeDelta(Decoding* d, int64_t start, const CodedHeader& header, const DecodeBases& bases) {
  const DecodeBase& base = bases.whole;
  DecodeStatus status = OpenStreams(d, start, header.codedLength, bases.shared);
  if (status == DECODE_DONE) status = DecodeRecords(d, header.decodedLength, base);
  if (status == DECODE_DONE) status = StreamsFinished(d);
  return status;
}

// A delta archive whose header and directory the decoder derives
// (coded_format.h): the entries of the resources decoded so far, in the
// directory's layout, until the directory piece writes them.
struct DerivedArchive {
  ResourceEntry* entries;  // `count` of them; null before a header piece
  uint8_t* fromDelta;      // per resource: 1 where its piece was a delta
  uint32_t count;          // resources the header piece gives
  uint32_t resources;      // resource pieces decoded so far
  uint32_t dirOffset;
  bool ended;              // the directory piece came: the content is whole
};

// A header piece: the count; the header it decodes to is known but for that.
DecodeStatus DeriveHeader(Decoding* d, const CodedHeader& header, DerivedArchive* derived) {
  uint32_t count;
  if (!FrameVarint(&d->frame[STREAM_CONTROL], &count)) return FrameFailure(d->frame[STREAM_CONTROL]);
  // Only first, once; a count the directory's buffer holds, its directory
  // inside the content behind the header.
  if (d->produced != 0 || derived->entries != nullptr || count > (uint32_t)kMaxResources ||
      kResourceHeaderSize + (uint64_t)count * kResourceEntrySize > header.decodedLength)
    return DECODE_DAMAGED;
  uint8_t* memory = static_cast<uint8_t*>(calloc(count > 0 ? count : 1, kResourceEntrySize + 1));
  if (memory == nullptr) return DECODE_OUT_OF_MEMORY;
  derived->entries = reinterpret_cast<ResourceEntry*>(memory);
  derived->fromDelta = memory + (size_t)count * kResourceEntrySize;
  derived->count = count;
  derived->dirOffset = header.decodedLength - count * kResourceEntrySize;
  ResourceHeader h;
  memcpy(h.signature, kArchiveSignature, sizeof h.signature);
  h.stamp = kArchiveStamp;
  h.count = count;
  h.dirOffset = derived->dirOffset;
  return Emit(d, reinterpret_cast<const uint8_t*>(&h), kResourceHeaderSize);
}

// The directory piece: each resource's aux and name, the rest from its piece.
DecodeStatus DeriveDirectory(Decoding* d, DerivedArchive* derived) {
  FrameSource* control = &d->frame[STREAM_CONTROL];
  // Right behind the last of the header's resources, which ends at the
  // directory's offset (so only once).
  if (derived->entries == nullptr || derived->resources != derived->count) return DECODE_DAMAGED;
  for (uint32_t i = 0; i < derived->count; ++i) {
    ResourceEntry* e = &derived->entries[i];
    uint32_t aux;
    uint8_t nameLength;
    if (!FrameVarint(control, &aux) || !FrameTake(control, &nameLength, 1)) return FrameFailure(*control);
    if (aux > 0xFFFF || nameLength > kResourceNameField || (nameLength == 0 && !derived->fromDelta[i]))
      return DECODE_DAMAGED;
    e->aux = (uint16_t)aux;
    if (nameLength == 0) continue;  // its base's name, which its piece gave
    memset(e->name, 0, sizeof e->name);
    if (!FrameTake(control, reinterpret_cast<uint8_t*>(e->name), nameLength)) return FrameFailure(*control);
  }
  derived->ended = true;
  if (derived->count == 0) return DECODE_DONE;
  return Emit(d, reinterpret_cast<const uint8_t*>(derived->entries), derived->count * kResourceEntrySize);
}

// A stored or a delta piece; where the directory is derived, one resource.
DecodeStatus DecodePiece(Decoding* d, uint8_t coding, const CodedHeader& header, const DecodeBases& bases,
                         DerivedArchive* derived) {
  FrameSource* control = &d->frame[STREAM_CONTROL];
  PieceHeader piece = {};
  piece.coding = coding;
  const bool resource = derived->entries != nullptr;
  // The last of the header's resources fills the data up to the directory.
  if (resource && derived->resources + 1 == derived->count)
    piece.decodedLength = (uint32_t)(derived->dirOffset - d->produced);
  else if (!FrameVarint(control, &piece.decodedLength))
    return FrameFailure(*control);
  // A piece makes progress and stays inside the content; a resource, which
  // may be empty, one of the header's, in the data behind it.
  if (resource ? derived->resources == derived->count || piece.decodedLength > derived->dirOffset - d->produced
               : piece.decodedLength == 0 || piece.decodedLength > header.decodedLength - d->produced)
    return DECODE_DAMAGED;
  if (piece.coding != CODING_STORED && piece.coding != CODING_DELTA && piece.coding != CODING_DELTA_BY_INDEX)
    return DECODE_DAMAGED;
  DecodeBase base = {nullptr, 0, 0};
  if (piece.coding == CODING_DELTA_BY_INDEX) {
    uint32_t lengthChange;
    if (!FrameVarint(control, &lengthChange) || !FrameVarint(control, &piece.baseIndex))
      return FrameFailure(*control);
    const int64_t baseLength = (int64_t)piece.decodedLength - UnZigZag(lengthChange);
    if (baseLength < 0 || baseLength >= kPositionLimit) return DECODE_DAMAGED;
    piece.baseLength = (uint32_t)baseLength;
    if (bases.findAt == nullptr || !bases.findAt(bases.context, piece.baseIndex, &base, piece.baseName))
      return DECODE_NO_BASE;
    // The name as a piece would give it: up to its NUL, the rest NULs.
    const size_t nameLength = strnlen(piece.baseName, sizeof piece.baseName);
    memset(piece.baseName + nameLength, 0, sizeof piece.baseName - nameLength);
  } else if (piece.coding == CODING_DELTA) {
    uint8_t nameLength;
    if (!FrameVarint(control, &piece.baseLength) || !FrameTake(control, &nameLength, 1)) return FrameFailure(*control);
    if (nameLength == 0 || nameLength > kPieceNameField) return DECODE_DAMAGED;
    if (!FrameTake(control, reinterpret_cast<uint8_t*>(piece.baseName), nameLength)) return FrameFailure(*control);
    if (bases.find == nullptr || !bases.find(bases.context, piece.baseName, &base)) return DECODE_NO_BASE;
  }
  if (piece.coding != CODING_STORED && base.length != piece.baseLength) return DECODE_NO_BASE;
  const uint64_t offset = d->produced;
  d->resourceChecksum = resource;
  d->resourceRegister = 0xFFFFFFFFu;
  const DecodeStatus status = piece.coding == CODING_STORED ? DecodeBytes(d, control, piece.decodedLength)
                                                            : DecodeRecords(d, piece.decodedLength, base);
  d->resourceChecksum = false;
  if (!resource || status != DECODE_DONE) return status;
  ResourceEntry* e = &derived->entries[derived->resources];
  static_assert(sizeof piece.baseName == sizeof e->name, "a base's name fills a name field");
  const bool delta = piece.coding != CODING_STORED;
  if (delta) memcpy(e->name, piece.baseName, sizeof e->name);
  derived->fromDelta[derived->resources++] = delta;
  e->offset = (uint32_t)offset;
  e->size = piece.decodedLength;
  e->checksum = CRCFinish(d->resourceRegister);
  return DECODE_DONE;
}

DecodeStatus DecodeArchive(Decoding* d, int64_t start, const CodedHeader& header, const DecodeBases& bases) {
  FrameSource* control = &d->frame[STREAM_CONTROL];
  DecodeStatus status = OpenStreams(d, start, header.codedLength, bases.shared);
  DerivedArchive derived = {};
  // A derived directory ends the pieces even where it is empty.
  while (status == DECODE_DONE &&
         (d->produced < header.decodedLength || (derived.entries != nullptr && !derived.ended))) {
    uint8_t coding;
    if (!FrameTake(control, &coding, 1)) {
      status = FrameFailure(*control);
    } else if (coding == CODING_DERIVED_HEADER) {
      status = DeriveHeader(d, header, &derived);
    } else if (coding == CODING_DERIVED_DIRECTORY) {
      status = DeriveDirectory(d, &derived);
    } else {
      status = DecodePiece(d, coding, header, bases, &derived);
    }
  }
  free(derived.entries);
  if (status == DECODE_DONE) status = StreamsFinished(d);
  return status;
}

// CODING_SHARED: the coded data is the offset of the content's slice in the
// shared content (a varint, nothing else).
DecodeStatus DecodeSharedSlice(Decoding* d, int64_t start, const CodedHeader& header, const SharedContent& shared) {
  uint8_t raw[kMaxVarintSize];
  uint32_t offset = 0;
  if (header.codedLength == 0 || header.codedLength > kMaxVarintSize) return DECODE_DAMAGED;
  if (!ReadItemAt(d->in[0].file, start, raw, header.codedLength)) return DECODE_CODED_UNREADABLE;
  if (GetVarint(raw, header.codedLength, &offset) != header.codedLength) return DECODE_DAMAGED;
  if (shared.bytes == nullptr) return DECODE_NO_SHARED;
  if ((uint64_t)offset + header.decodedLength > shared.length) return DECODE_DAMAGED;
  DecodeStatus status = DECODE_DONE;
  for (uint32_t done = 0; status == DECODE_DONE && done < header.decodedLength;) {
    const uint32_t k = header.decodedLength - done < kChunkSize ? header.decodedLength - done : kChunkSize;
    status = Emit(d, shared.bytes + offset + done, k);
    done += k;
  }
  return status;
}

}  // namespace


DecodeStatus ReadCodedHeader(File* coded, int64_t offset, uint32_t size, CodedHeader* header) {
  uint8_t raw[kMaxCodedHeaderSize];
  const uint32_t n = size < kMaxCodedHeaderSize ? size : kMaxCodedHeaderSize;
  if (n > 0 && !ReadItemAt(coded, offset, raw, n)) return DECODE_CODED_UNREADABLE;
  if (!DecodeCodedHeader(raw, n, size, header)) return DECODE_DAMAGED;
  if (header->coding < CODING_ZSTD || header->coding > CODING_SHARED) return DECODE_DAMAGED;
  // Only a block that takes its bytes from the shared block joins it, and
  // such a block is a header and a slice.
  if (header->joins && (header->coding == CODING_ZSTD || size > kMaxJoiningBlock)) return DECODE_DAMAGED;
  if (header->decodedLength >= kPositionLimit || header->baseLength >= kPositionLimit) return DECODE_DAMAGED;
  return DECODE_DONE;
}

bool TakeEntryChecksum(const PatchEntry& entry, CodedHeader* header) {
  if (!header->omitsCRC) return true;
  if (!(entry.flags & PF_ARCHIVE)) {
    header->decodedCRC = entry.newCRC;
    header->checkDecoded = true;
    return true;
  }
  // A delta archive's result is proven against newCRC only where the entry
  // is checked, and only a CODING_ARCHIVE block is applied whole before a
  // write.
  return header->coding == CODING_ARCHIVE && !(entry.flags & PF_NOCHECK);
}

DecodeStatus CheckCodedData(File* coded, int64_t offset, const CodedHeader& header) {
  uint32_t checksum = 0;
  if (!RangeCRC(coded, offset + header.headerLength, header.codedLength, &checksum)) return DECODE_CODED_UNREADABLE;
  return checksum == header.codedCRC ? DECODE_DONE : DECODE_DAMAGED;
}

DecodeStatus DecodeBlock(File* coded, int64_t offset, const CodedHeader& header, const DecodeBases& bases,
                         DecodeSinkFn sink, void* context) {
  if (header.coding == CODING_DELTA && (bases.whole.file == nullptr || bases.whole.length != header.baseLength))
    return DECODE_NO_BASE;
  // A compressed block is one frame; a delta's or an archive's streams share
  // the same memory between them (kStreamWindowLog).
  const int streams = header.coding == CODING_ZSTD || header.coding == CODING_SHARED ? 1 : kStreamCount;
  const size_t outSize = ZSTD_DStreamOutSize();
  Decoding d = {};
  uint8_t* memory = static_cast<uint8_t*>(malloc(streams * (kInputSize + outSize) + 2 * kChunkSize));
  bool ready = memory != nullptr;
  for (int i = 0; i < streams; ++i) {
    d.stream[i] = ZSTD_createDStream();
    const int windowLog = streams == 1 ? kMaxWindowLog : kStreamWindowLog[i];
    ready = ready && d.stream[i] != nullptr &&
            !ZSTD_isError(ZSTD_DCtx_setParameter(d.stream[i], ZSTD_d_windowLogMax, windowLog)) &&
            !ZSTD_isError(ZSTD_DCtx_setParameter(d.stream[i], ZSTD_d_format, ZSTD_f_zstd1_magicless));
    if (!ready) continue;
    d.in[i] = {coded, 0, 0, memory + i * (kInputSize + outSize), 0, 0, false, nullptr};
    d.frame[i].out = d.in[i].buffer + kInputSize;
  }
  DecodeStatus status = DECODE_OUT_OF_MEMORY;
  if (ready) {
    d.chunk = memory + streams * (kInputSize + outSize);
    d.baseChunk = d.chunk + kChunkSize;
    d.crcRegister = 0xFFFFFFFFu;
    d.sink = sink;
    d.context = context;
    const int64_t start = offset + header.headerLength;
    switch (header.coding) {
      case CODING_ZSTD:
        status = DecodeZstd(&d, start, header.codedLength, header.decodedLength);
        break;
      case CODING_SHARED:
        status = DecodeSharedSlice(&d, start, header, bases.shared);
        break;
      case CODING_DELTA:
        status = DecodeDelta(&d, start, header, bases);
        break;
      default:
        status = DecodeArchive(&d, start, header, bases);
    }
    if (status == DECODE_DONE && (d.produced != header.decodedLength ||
                                  (header.checkDecoded && CRCFinish(d.crcRegister) != header.decodedCRC)))
      status = DECODE_DAMAGED;
  }
  free(memory);
  for (ZSTD_DStream* stream : d.stream) ZSTD_freeDStream(stream);
  return status;
}

DecodeStatus DecodeSharedBlock(File* coded, int64_t offset, const CodedHeader& header, uint8_t* content) {
  if (header.coding != CODING_ZSTD || header.decodedLength > kMaxSharedLength) return DECODE_DAMAGED;
  DecodeStatus status = CheckCodedData(coded, offset, header);
  if (status != DECODE_DONE) return status;
  uint8_t* input = static_cast<uint8_t*>(malloc(kInputSize));
  ZSTD_DStream* stream = ZSTD_createDStream();
  // The content is the frame's window: zstd keeps no buffer of its own.
  status = input != nullptr && stream != nullptr &&
                   !ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, kMaxWindowLog)) &&
                   !ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_format, ZSTD_f_zstd1_magicless)) &&
                   !ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_stableOutBuffer, 1))
               ? DECODE_DONE
               : DECODE_OUT_OF_MEMORY;
  ZSTD_outBuffer output = {content, header.decodedLength, 0};
  int64_t position = offset + header.headerLength;
  const int64_t end = position + header.codedLength;
  size_t r = 1;
  while (status == DECODE_DONE && r != 0) {
    const uint32_t n = end - position < kInputSize ? (uint32_t)(end - position) : kInputSize;
    if (n == 0) {
      status = DECODE_DAMAGED;  // the frame wants bytes the block does not have
    } else if (!ReadItemAt(coded, position, input, n)) {
      status = DECODE_CODED_UNREADABLE;
    } else {
      ZSTD_inBuffer in = {input, n, 0};
      while (r != 0 && in.pos < in.size && !ZSTD_isError(r)) {
        const size_t before = output.pos + in.pos;
        r = ZSTD_decompressStream(stream, &output, &in);
        if (!ZSTD_isError(r) && r != 0 && output.pos + in.pos == before) break;  // the content is full
      }
      if (ZSTD_isError(r) || (r != 0 && in.pos < in.size)) status = DECODE_DAMAGED;
      position += (int64_t)in.pos;
      if (r == 0 && in.pos < in.size) status = DECODE_DAMAGED;  // bytes behind the frame's end
    }
  }
  if (status == DECODE_DONE && (position != end || output.pos != header.decodedLength ||
                                (header.checkDecoded && BufferCRC(content, header.decodedLength) != header.decodedCRC)))
    status = DECODE_DAMAGED;
  ZSTD_freeDStream(stream);
  free(input);
  return status;
}

bool JoinsSharedBlock(File* coded, int64_t offset, const CodedHeader& header) {
  if (header.coding == CODING_SHARED) return true;
  if (header.coding != CODING_DELTA && header.coding != CODING_ARCHIVE) return false;
  StreamsLead lead;
  return ReadStreamsLead(coded, offset + header.headerLength, header.codedLength, &lead) == DECODE_DONE &&
         StreamsInShared(lead);
}
