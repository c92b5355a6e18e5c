// The streaming decoder of coded blocks.
#include "codec/decode.h"

#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"

namespace {
constexpr uint32_t kLimit = 0x80000000u;  // positions and sizes stay below 2^31
}  // namespace

namespace {

constexpr uint32_t kInputSize = 64 * 1024;
constexpr uint32_t kChunkSize = 64 * 1024;

// The coded data, read from its file in fixed pieces.
struct CodedInput {
  File* file;
  int64_t position;  // of the next byte to read from the file
  int64_t end;
  uint8_t* buffer;   // kInputSize
  uint32_t at, fill;
  bool failed;
};

// Makes bytes available; false at the end or when a read fails.
bool InputRefill(CodedInput* in) {
  if (in->at < in->fill) return true;
  if (in->position >= in->end) return false;
  uint32_t n = in->end - in->position < kInputSize ? (uint32_t)(in->end - in->position) : kInputSize;
  if (!ReadItemAt(in->file, in->position, in->buffer, n)) {
    in->failed = true;
    return false;
  }
  in->position += n;
  in->at = 0;
  in->fill = n;
  return true;
}

// One zstd frame of `left` coded bytes, read through the input.
struct FrameSource {
  ZSTD_DStream* stream;
  CodedInput* in;
  uint32_t left;  // coded bytes of the frame not yet handed to zstd
  uint8_t* out;   // decoded bytes not yet taken
  size_t outSize, outAt, outFill;
  bool ended;
  bool damaged;
};

// Decodes more of the frame into the output buffer; false when nothing more
// comes (the frame's end, damage or a failed read).
bool FrameRefill(FrameSource* f) {
  f->outAt = f->outFill = 0;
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
struct Decoding {
  CodedInput in;
  ZSTD_DStream* stream;
  uint8_t* frameOut;
  uint8_t* chunk;      // kChunkSize
  uint8_t* baseChunk;  // kChunkSize
  uint32_t crcRegister;
  uint64_t produced;
  DecodeSinkFn sink;
  void* context;
};

DecodeStatus Emit(Decoding* d, const uint8_t* data, uint32_t n) {
  d->crcRegister = CRCUpdateFast(data, n, d->crcRegister);
  d->produced += n;
  return d->sink(d->context, data, n) ? DECODE_DONE : DECODE_SINK_FAILED;
}

DecodeStatus FrameFailure(const FrameSource& f) {
  return f.in->failed ? DECODE_CODED_UNREADABLE : DECODE_DAMAGED;
}

DecodeStatus OpenFrame(Decoding* d, uint32_t codedLength, FrameSource* f) {
  if (ZSTD_isError(ZSTD_DCtx_reset(d->stream, ZSTD_reset_session_only))) return DECODE_OUT_OF_MEMORY;
  *f = {d->stream, &d->in, codedLength, d->frameOut, ZSTD_DStreamOutSize(), 0, 0, false, false};
  return DECODE_DONE;
}

DecodeStatus DecodeZstd(Decoding* d, uint32_t codedLength, uint32_t decodedLength) {
  FrameSource f;
  DecodeStatus status = OpenFrame(d, codedLength, &f);
  for (uint32_t done = 0; status == DECODE_DONE && done < decodedLength;) {
    uint32_t k = decodedLength - done < kChunkSize ? decodedLength - done : kChunkSize;
    if (!FrameTake(&f, d->chunk, k)) return FrameFailure(f);
    status = Emit(d, d->chunk, k);
    done += k;
  }
  if (status == DECODE_DONE && !FrameFinished(&f)) return FrameFailure(f);
  return status;
}

// Delta records from the open frame until they have produced
// `decodedLength` bytes from `base`.
DecodeStatus DecodeRecords(Decoding* d, FrameSource* f, uint32_t decodedLength, const DecodeBase& base) {
  DecodeStatus status = DECODE_DONE;
  int64_t basePos = 0;
  for (uint32_t done = 0; status == DECODE_DONE && done < decodedLength;) {
    uint32_t add, copy, seekCode;
    if (!FrameVarint(f, &add) || !FrameVarint(f, &copy) || !FrameVarint(f, &seekCode)) return FrameFailure(*f);
    const int64_t seek = UnZigZag(seekCode);
    if ((uint64_t)done + add + copy > decodedLength || basePos + add > base.length) return DECODE_DAMAGED;
    if (add + copy == 0 && seek == 0) return DECODE_DAMAGED;  // a record that does nothing never ends
    for (uint32_t i = 0; i < add && status == DECODE_DONE;) {
      uint32_t k = add - i < kChunkSize ? add - i : kChunkSize;
      if (!FrameTake(f, d->chunk, k)) return FrameFailure(*f);
      if (!ReadItemAt(base.file, base.offset + basePos, d->baseChunk, k)) return DECODE_BASE_UNREADABLE;
      for (uint32_t j = 0; j < k; ++j) d->chunk[j] = (uint8_t)(d->chunk[j] + d->baseChunk[j]);
      status = Emit(d, d->chunk, k);
      basePos += k;
      i += k;
    }
    for (uint32_t i = 0; i < copy && status == DECODE_DONE;) {
      uint32_t k = copy - i < kChunkSize ? copy - i : kChunkSize;
      if (!FrameTake(f, d->chunk, k)) return FrameFailure(*f);
      status = Emit(d, d->chunk, k);
      i += k;
    }
    basePos += seek;
    if (basePos < 0 || basePos > base.length) return DECODE_DAMAGED;
    done += add + copy;
  }
  return status;
}

DecodeStatus DecodeDelta(Decoding* d, uint32_t codedLength, uint32_t decodedLength, const DecodeBase& base) {
  FrameSource f;
  DecodeStatus status = OpenFrame(d, codedLength, &f);
  if (status == DECODE_DONE) status = DecodeRecords(d, &f, decodedLength, base);
  if (status == DECODE_DONE && !FrameFinished(&f)) return FrameFailure(f);
  return status;
}

// A stored piece: its bytes as the frame holds them.
DecodeStatus DecodeStoredPiece(Decoding* d, FrameSource* f, uint32_t length) {
  DecodeStatus status = DECODE_DONE;
  for (uint32_t done = 0; status == DECODE_DONE && done < length;) {
    uint32_t k = length - done < kChunkSize ? length - done : kChunkSize;
    if (!FrameTake(f, d->chunk, k)) return FrameFailure(*f);
    status = Emit(d, d->chunk, k);
    done += k;
  }
  return status;
}

DecodeStatus DecodeArchive(Decoding* d, const CodedHeader& header, const DecodeBases& bases) {
  FrameSource f;
  DecodeStatus status = OpenFrame(d, header.codedLength, &f);
  while (status == DECODE_DONE && d->produced < header.decodedLength) {
    PieceHeader piece = {};
    uint8_t coding;
    if (!FrameTake(&f, &coding, 1) || !FrameVarint(&f, &piece.decodedLength)) return FrameFailure(f);
    piece.coding = coding;
    if (piece.decodedLength == 0 || piece.decodedLength > header.decodedLength - d->produced)
      return DECODE_DAMAGED;  // a piece that makes no progress, or too much
    if (piece.coding == CODING_STORED) {
      status = DecodeStoredPiece(d, &f, piece.decodedLength);
      continue;
    }
    if (piece.coding != CODING_DELTA) return DECODE_DAMAGED;
    uint8_t nameLength;
    if (!FrameVarint(&f, &piece.baseLength) || !FrameTake(&f, &nameLength, 1)) return FrameFailure(f);
    if (nameLength == 0 || nameLength > kPieceNameField) return DECODE_DAMAGED;
    if (!FrameTake(&f, reinterpret_cast<uint8_t*>(piece.baseName), nameLength)) return FrameFailure(f);
    DecodeBase base = {nullptr, 0, 0};
    if (bases.find == nullptr || !bases.find(bases.context, piece.baseName, &base)) return DECODE_NO_BASE;
    if (base.length != piece.baseLength) return DECODE_NO_BASE;
    status = DecodeRecords(d, &f, piece.decodedLength, base);
  }
  if (status == DECODE_DONE && !FrameFinished(&f)) return FrameFailure(f);
  return status;
}

}  // namespace


DecodeStatus ReadCodedHeader(File* coded, int64_t offset, uint32_t size, CodedHeader* header) {
  uint8_t raw[kCodedHeaderSize];
  if (size < kCodedHeaderSize) return DECODE_DAMAGED;
  if (!ReadItemAt(coded, offset, raw, sizeof raw)) return DECODE_CODED_UNREADABLE;
  DecodeCodedHeader(raw, header);
  if (header->coding < CODING_ZSTD || header->coding > CODING_ARCHIVE) return DECODE_DAMAGED;
  if (header->codedLength != size - kCodedHeaderSize || header->decodedLength >= kLimit) return DECODE_DAMAGED;
  if (header->baseLength >= kLimit || (header->coding != CODING_DELTA && header->baseLength != 0)) return DECODE_DAMAGED;
  return DECODE_DONE;
}

DecodeStatus CheckCodedData(File* coded, int64_t offset, const CodedHeader& header) {
  uint32_t checksum = 0;
  if (!RangeCRC(coded, offset + kCodedHeaderSize, header.codedLength, &checksum)) return DECODE_CODED_UNREADABLE;
  return checksum == header.codedCRC ? DECODE_DONE : DECODE_DAMAGED;
}

DecodeStatus DecodeBlock(File* coded, int64_t offset, const CodedHeader& header, const DecodeBases& bases,
                         DecodeSinkFn sink, void* context) {
  if (header.coding == CODING_DELTA && (bases.whole.file == nullptr || bases.whole.length != header.baseLength))
    return DECODE_NO_BASE;
  Decoding d = {};
  d.stream = ZSTD_createDStream();
  uint8_t* memory = static_cast<uint8_t*>(malloc(kInputSize + ZSTD_DStreamOutSize() + 2 * kChunkSize));
  if (d.stream == nullptr || memory == nullptr ||
      ZSTD_isError(ZSTD_DCtx_setParameter(d.stream, ZSTD_d_windowLogMax, kMaxWindowLog))) {
    free(memory);
    ZSTD_freeDStream(d.stream);
    return DECODE_OUT_OF_MEMORY;
  }
  const int64_t start = offset + kCodedHeaderSize;
  d.in = {coded, start, start + header.codedLength, memory, 0, 0, false};
  d.frameOut = memory + kInputSize;
  d.chunk = d.frameOut + ZSTD_DStreamOutSize();
  d.baseChunk = d.chunk + kChunkSize;
  d.crcRegister = 0xFFFFFFFFu;
  d.sink = sink;
  d.context = context;

  DecodeStatus status;
  switch (header.coding) {
    case CODING_ZSTD:
      status = DecodeZstd(&d, header.codedLength, header.decodedLength);
      break;
    case CODING_DELTA:
      status = DecodeDelta(&d, header.codedLength, header.decodedLength, bases.whole);
      break;
    default:
      status = DecodeArchive(&d, header, bases);
  }
  if (status == DECODE_DONE && (d.produced != header.decodedLength || CRCFinish(d.crcRegister) != header.decodedCRC))
    status = DECODE_DAMAGED;
  free(memory);
  ZSTD_freeDStream(d.stream);
  return status;
}
