// The decoder against coded blocks whose coded data is intact (its codedCRC
// right, so the payload check passes them) but which break the layout:
// streams that run past the last record, frames that ask for more window
// than the decoder keeps, records that leave the base, header fields and
// pieces out of their range. The blocks are built by hand from the
// documented layout (docs/coded-format.md), not by the tool's encoder, so
// that the encoder cannot hide a fault of the decoder's; where it can, a
// case's decoded checksum is that of what a decoder without the rule would
// give, so that only the rule refuses it.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format
#include <zstd.h>

#include <cstring>
#include <string>

#include "checksum/crc_register.h"
#include "codec/decode.h"
#include "tools/memory_file.h"

using tool::MemoryFile;

namespace {

void Varint(std::string* out, uint32_t v) {
  for (; v >= 0x80; v >>= 7) out->push_back((char)(v | 0x80));
  out->push_back((char)v);
}

void U32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back((char)(v >> (8 * i)));
}

uint32_t Checksum(const std::string& bytes) { return BufferCRC(bytes.data(), (uint32_t)bytes.size()); }

// The three streams of a delta or an archive coding, as their bytes.
struct Streams {
  std::string control, differences, added;

  // A delta record: `add` differences, `copy` new bytes, then the seek.
  void Record(uint32_t add, uint32_t copy, int32_t seek) {
    Varint(&control, add);
    Varint(&control, copy);
    Varint(&control, ((uint32_t)seek << 1) ^ (uint32_t)(seek >> 31));
  }
  // A run of the differences stream: `zeros` zero differences, then `bytes`.
  void Run(uint32_t zeros, const std::string& bytes) {
    Varint(&differences, zeros);
    Varint(&differences, (uint32_t)bytes.size());
    differences += bytes;
  }
};

// A magicless zstd frame of `bytes`, without checksum or content size, in
// the window the decoder keeps for the streams.
std::string Frame(const std::string& bytes) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  frame.resize(ZSTD_isError(n) ? 0 : n);
  return frame;
}

// How the streams are carried: each as its bytes (the stored bits set), or
// each as a zstd frame, optionally with `trailing` bytes behind the new
// bytes' frame (still inside the coded data, so its checksum covers them).
struct Form {
  const char* what;
  bool frames;
  std::string trailing;
};

// The coded data: the stored byte, the first two streams' lengths, the
// three streams as they are carried.
std::string Assemble(uint8_t stored, const std::string (&streams)[kStreamCount]) {
  std::string data(1, (char)stored);
  Varint(&data, (uint32_t)streams[0].size());
  Varint(&data, (uint32_t)streams[1].size());
  return data + streams[0] + streams[1] + streams[2];
}

std::string CodedData(const Streams& s, const Form& form) {
  std::string streams[kStreamCount] = {s.control, s.differences, s.added};
  uint8_t stored = 0;
  for (int i = 0; i < kStreamCount; ++i) {
    if (!form.frames) stored |= (uint8_t)(1u << i);
    else if (!streams[i].empty()) streams[i] = Frame(streams[i]);
  }
  streams[STREAM_NEW] += form.trailing;
  return Assemble(stored, streams);
}

// The whole block: the header (coding, decoded length, decoded checksum,
// a delta's base length, the coded checksum), then the coded data.
std::string Block(uint32_t coding, const std::string& content, uint32_t baseLength, const std::string& data) {
  std::string block(1, (char)coding);
  Varint(&block, (uint32_t)content.size());
  U32(&block, Checksum(content));
  if (coding == CODING_DELTA) Varint(&block, baseLength);
  U32(&block, Checksum(data));
  return block + data;
}

const std::string kBase = [] {
  std::string b;
  for (int i = 0; i < 100; ++i) b.push_back((char)('A' + i % 26));
  return b;
}();
const char kBaseName[] = "BASE.RES";

// The one delta this file decodes: the base's first 10 bytes with the last
// 6 raised by 1..6, then "hello", then the base's last 4 bytes unchanged.
// `damage` adds what runs past the records.
struct Damage {
  const char* what;
  void (*apply)(Streams*);
};

void DeltaRecords(Streams* s, const Damage& damage) {
  s->Record(10, 5, 86);
  s->Run(4, std::string("\1\2\3\4\5\6"));
  s->added += "hello";
  s->Record(4, 0, 0);
  s->Run(4, "");
  if (damage.apply) damage.apply(s);
}

std::string DeltaContent() {
  std::string c = kBase.substr(0, 10);
  for (int i = 0; i < 6; ++i) c[4 + i] = (char)(c[4 + i] + 1 + i);
  return c + "hello" + kBase.substr(96, 4);
}

bool Collect(void* context, const uint8_t* data, uint32_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return true;
}

// The installed file a base is read from: the base sits between other
// bytes, so that a read outside it gives bytes no base holds.
constexpr int64_t kBaseAt = 10;
const std::string kInstalled = std::string(kBaseAt, '<') + kBase + std::string(10, '>');

// Finds the base by name: kBaseName, or a name of 32 bytes of 'N' (the
// longest a piece names; only the field's 32 bytes are compared).
bool FindBase(void* context, const char* name, DecodeBase* base) {
  if (strncmp(name, kBaseName, kPieceNameField) != 0 && std::string(name, kPieceNameField) != std::string(32, 'N'))
    return false;
  *base = {static_cast<MemoryFile*>(context)->file(), kBaseAt, (int64_t)kBase.size()};
  return true;
}

// Decodes `block` as the readiness check does (its coded checksum tested
// first), with the base given both ways: as a whole file's and by name.
DecodeStatus Decode(const std::string& block, std::string* out) {
  MemoryFile file(block), installed(kInstalled);
  CodedHeader header;
  DecodeStatus status = ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header);
  EXPECT_EQ(status, DECODE_DONE);
  if (status != DECODE_DONE) return status;
  EXPECT_EQ(CheckCodedData(file.file(), 0, header), DECODE_DONE) << "the coded checksum is right";
  DecodeBases bases = {{installed.file(), kBaseAt, (int64_t)kBase.size()}, FindBase, &installed};
  return DecodeBlock(file.file(), 0, header, bases, Collect, out);
}

// The delta block of DeltaRecords with `damage`, its streams as `form` says.
std::string DeltaBlock(const Damage& damage, const Form& form) {
  Streams s;
  DeltaRecords(&s, damage);
  return Block(CODING_DELTA, DeltaContent(), (uint32_t)kBase.size(), CodedData(s, form));
}

const std::string kHead = "HEAD-of-the-archive", kTail = "TAIL";

std::string ArchiveContent() { return kHead + DeltaContent() + kTail; }

// The streams of an archive block: a stored head, a delta piece from the
// base named `name` (the records of DeltaRecords) and a stored tail, with
// `between` (pieces' bytes of the control stream) after the head.
Streams ArchiveStreams(const std::string& name, const std::string& between = "") {
  Streams s;
  s.control.push_back((char)CODING_STORED);
  Varint(&s.control, (uint32_t)kHead.size());
  s.control += kHead + between;
  s.control.push_back((char)CODING_DELTA);
  Varint(&s.control, (uint32_t)DeltaContent().size());
  Varint(&s.control, (uint32_t)kBase.size());
  s.control.push_back((char)name.size());
  s.control += name;
  Streams records;
  DeltaRecords(&records, {"", nullptr});
  s.control += records.control;
  s.differences = records.differences;
  s.added = records.added;
  s.control.push_back((char)CODING_STORED);
  Varint(&s.control, (uint32_t)kTail.size());
  s.control += kTail;
  return s;
}

std::string ArchiveBlock(const Damage& damage, const Form& form) {
  Streams s = ArchiveStreams(kBaseName);
  if (damage.apply) damage.apply(&s);
  return Block(CODING_ARCHIVE, ArchiveContent(), 0, CodedData(s, form));
}

// What runs past the last record, each in one stream. The content the
// records produce is the same in every case: only the end of the streams
// tells these blocks from the sound ones.
const Damage kDamages[] = {
    {"a run of differences left over", [](Streams* s) { s->Run(0, "xyz"); }},
    {"a run of zero differences left over", [](Streams* s) { s->Run(7, ""); }},
    {"the last run longer than the records",
     [](Streams* s) {
       s->differences.resize(s->differences.size() - 2);
       Varint(&s->differences, 9);  // 9 zeros where the records take 4
       Varint(&s->differences, 0);
     }},
    {"the last run with more bytes than the records take",
     [](Streams* s) {
       s->differences.resize(s->differences.size() - 2);
       s->Run(4, "ab");
     }},
    {"new bytes left over", [](Streams* s) { s->added += "!!"; }},
    {"one new byte left over", [](Streams* s) { s->added += "!"; }},
    {"a record left over", [](Streams* s) { s->Record(0, 0, 1); }},
};

const Form kForms[] = {
    {"stored streams", false, ""},
    {"compressed streams", true, ""},
};

TEST(DecodeDamage, SoundBlocksDecodeToTheirContent) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.what);
    std::string out;
    EXPECT_EQ(Decode(DeltaBlock({"", nullptr}, form), &out), DECODE_DONE);
    EXPECT_EQ(out, DeltaContent());
    out.clear();
    EXPECT_EQ(Decode(ArchiveBlock({"", nullptr}, form), &out), DECODE_DONE);
    EXPECT_EQ(out, ArchiveContent());
  }
}

// Every stream must end with the last record: bytes left over are damage
// even though the content decoded is whole and its checksum right.
TEST(DecodeDamage, StreamsRunningPastTheRecordsAreRefused) {
  for (const Form& form : kForms) {
    for (const Damage& damage : kDamages) {
      SCOPED_TRACE(std::string(form.what) + ": " + damage.what);
      std::string out;
      EXPECT_EQ(Decode(DeltaBlock(damage, form), &out), DECODE_DAMAGED) << "delta";
      out.clear();
      EXPECT_EQ(Decode(ArchiveBlock(damage, form), &out), DECODE_DAMAGED) << "archive";
    }
  }
}

// Bytes behind a stream's frame, inside the coded data: the frame ends but
// its stream does not.
TEST(DecodeDamage, BytesBehindTheLastFrameAreRefused) {
  for (const std::string& trailing : {std::string(1, '\0'), std::string("junk")}) {
    SCOPED_TRACE(std::to_string(trailing.size()) + " bytes behind");
    const Form form = {"compressed, bytes behind", true, trailing};
    std::string out;
    EXPECT_EQ(Decode(DeltaBlock({"", nullptr}, form), &out), DECODE_DAMAGED) << "delta";
    out.clear();
    EXPECT_EQ(Decode(ArchiveBlock({"", nullptr}, form), &out), DECODE_DAMAGED) << "archive";
  }
}

// A frame made by hand of one raw block and an empty last block, whose
// decoded bytes are the content's last bytes and a leftover. Where the
// decoder's input runs out before the last block's header (the frame is
// read in pieces), the content's last bytes and the leftover sit in the
// decoder's buffer together while the frame has not yet ended, and the
// frame's end then brings no more bytes. The raw block's length is tried at
// the lengths that put the frame's end before its last block at a 64 KiB
// boundary of the stream, and at the buffer's full length.
TEST(DecodeDamage, LeftoverInTheLastBufferOfAFrameIsRefused) {
  const uint32_t outSize = (uint32_t)ZSTD_DStreamOutSize();
  ASSERT_LE(outSize, 128u * 1024) << "a raw block holds at most 128 KiB";
  const uint32_t frameHead = 2 + 3;  // the frame's two header bytes, the block's header
  for (uint32_t blockSize : {64 * 1024 - frameHead, 128 * 1024 - frameHead, outSize}) {
    SCOPED_TRACE("a raw block of " + std::to_string(blockSize) + " bytes");
    std::string frame;
    frame.push_back('\0');                    // no content size, no checksum, no dictionary
    frame.push_back((char)((20 - 10) << 3));  // a window of 1 MiB
    const uint32_t raw = blockSize << 3;      // a raw block, not the last
    frame += std::string{(char)raw, (char)(raw >> 8), (char)(raw >> 16)};
    frame += "hello" + std::string(blockSize - 5, '!');
    frame += std::string{'\1', '\0', '\0'};  // the last block: raw, empty
    Streams s;
    DeltaRecords(&s, {"", nullptr});
    const uint8_t controlAndDifferencesStored = 0x3;
    std::string streams[kStreamCount] = {s.control, s.differences, frame};
    std::string out;
    EXPECT_EQ(Decode(Block(CODING_DELTA, DeltaContent(), (uint32_t)kBase.size(),
                           Assemble(controlAndDifferencesStored, streams)),
                     &out),
              DECODE_DAMAGED);
    // The same frame with no leftover is sound.
    frame = frame.substr(0, 2) + std::string{(char)(5 << 3), 0, 0} + "hello" + std::string{'\1', '\0', '\0'};
    std::string sound[kStreamCount] = {s.control, s.differences, frame};
    out.clear();
    EXPECT_EQ(Decode(Block(CODING_DELTA, DeltaContent(), (uint32_t)kBase.size(),
                           Assemble(controlAndDifferencesStored, sound)),
                     &out),
              DECODE_DONE);
    EXPECT_EQ(out, DeltaContent());
  }
}

// A magicless frame made by hand: one raw block, the last, in a frame whose
// header asks for a window of 2^windowLog bytes.
std::string RawFrame(const std::string& bytes, int windowLog) {
  std::string frame(1, '\0');  // no content size, no checksum, no dictionary
  frame.push_back((char)((windowLog - 10) << 3));
  const uint32_t header = ((uint32_t)bytes.size() << 3) | 1;  // raw, the last block
  frame += std::string{(char)header, (char)(header >> 8), (char)(header >> 16)};
  return frame + bytes;
}

// The decoder's memory is bounded by the windows it keeps: a frame that asks
// for more is refused, the largest it keeps is decoded.
TEST(DecodeDamage, FramesAskingForMoreWindowThanTheDecoderKeepsAreRefused) {
  const std::string content = DeltaContent();
  for (int windowLog : {kMaxWindowLog, kMaxWindowLog + 1}) {
    SCOPED_TRACE("compressed, a window of 2^" + std::to_string(windowLog));
    std::string out;
    EXPECT_EQ(Decode(Block(CODING_ZSTD, content, 0, RawFrame(content, windowLog)), &out),
              windowLog <= kMaxWindowLog ? DECODE_DONE : DECODE_DAMAGED);
  }
  Streams s;
  DeltaRecords(&s, {"", nullptr});
  const std::string bytes[kStreamCount] = {s.control, s.differences, s.added};
  for (int i = 0; i < kStreamCount; ++i) {
    for (int windowLog : {kStreamWindowLog[i], kStreamWindowLog[i] + 1}) {
      SCOPED_TRACE("stream " + std::to_string(i) + ", a window of 2^" + std::to_string(windowLog));
      std::string streams[kStreamCount] = {bytes[0], bytes[1], bytes[2]};
      streams[i] = RawFrame(bytes[i], windowLog);
      std::string out;
      const uint8_t othersStored = (uint8_t)(7u & ~(1u << i));
      EXPECT_EQ(Decode(Block(CODING_DELTA, content, (uint32_t)kBase.size(), Assemble(othersStored, streams)), &out),
                windowLog <= kStreamWindowLog[i] ? DECODE_DONE : DECODE_DAMAGED);
      if (windowLog <= kStreamWindowLog[i]) {
        EXPECT_EQ(out, content);
      }
    }
  }
}

// The base position stays inside the base: a record that would read before
// its start or past its end is refused, though the bytes there (the file the
// base lies in) would give the content the header's checksum names.
TEST(DecodeDamage, RecordsStayInsideTheBase) {
  const std::string base = kBase;
  struct Case {
    const char* what;
    void (*records)(Streams*);
    std::string content;  // what the records give, read from the file the base is in
    DecodeStatus expected;
  };
  const Case cases[] = {
      {"a seek to the base's end, then new bytes",
       [](Streams* s) {
         s->Record(0, 0, 100);
         s->Record(0, 3, 0);
         s->added += "abc";
       },
       "abc", DECODE_DONE},
      {"a seek one past the base's end",
       [](Streams* s) {
         s->Record(0, 0, 101);
         s->Record(0, 3, 0);
         s->added += "abc";
       },
       "abc", DECODE_DAMAGED},
      {"a seek before the base's start",
       [](Streams* s) {
         s->Record(0, 0, -1);
         s->Record(1, 0, 0);
         s->Run(1, "");
       },
       kInstalled.substr(kBaseAt - 1, 1), DECODE_DAMAGED},
      {"differences up to the base's end",
       [](Streams* s) {
         s->Record(0, 0, 95);
         s->Record(5, 0, 0);
         s->Run(5, "");
       },
       base.substr(95), DECODE_DONE},
      {"differences one past the base's end",
       [](Streams* s) {
         s->Record(0, 0, 95);
         s->Record(6, 0, 0);
         s->Run(6, "");
       },
       kInstalled.substr(kBaseAt + 95, 6), DECODE_DAMAGED},
      {"differences one past the base's end, then a seek back into it",
       [](Streams* s) {
         s->Record(0, 0, 95);
         s->Record(6, 0, -6);
         s->Run(6, "");
       },
       kInstalled.substr(kBaseAt + 95, 6), DECODE_DAMAGED},
      {"a record that does nothing",
       [](Streams* s) {
         s->Record(0, 0, 0);
         DeltaRecords(s, {"", nullptr});
       },
       DeltaContent(), DECODE_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Streams s;
    c.records(&s);
    std::string out;
    EXPECT_EQ(Decode(Block(CODING_DELTA, c.content, (uint32_t)kBase.size(), CodedData(s, kForms[0])), &out),
              c.expected);
    if (c.expected == DECODE_DONE) {
      EXPECT_EQ(out, c.content);
    }
  }
}

// The header's fields: a known coding, lengths below 2^31.
TEST(DecodeDamage, HeaderFieldsOutsideTheirRangeAreRefused) {
  struct Case {
    const char* what;
    uint8_t coding;
    uint32_t decodedLength, baseLength;
    DecodeStatus expected;
  };
  const Case cases[] = {
      {"compressed", CODING_ZSTD, 10, 0, DECODE_DONE},
      {"an archive", CODING_ARCHIVE, 10, 0, DECODE_DONE},
      {"coding 0", 0, 10, 0, DECODE_DAMAGED},
      {"coding 4", 4, 10, 0, DECODE_DAMAGED},
      {"coding 255", 255, 10, 0, DECODE_DAMAGED},
      {"a decoded length of 2^31 - 1", CODING_ZSTD, 0x7FFFFFFF, 0, DECODE_DONE},
      {"a decoded length of 2^31", CODING_ZSTD, 0x80000000u, 0, DECODE_DAMAGED},
      {"a base of 2^31 - 1", CODING_DELTA, 10, 0x7FFFFFFF, DECODE_DONE},
      {"a base of 2^31", CODING_DELTA, 10, 0x80000000u, DECODE_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string block(1, (char)c.coding);
    Varint(&block, c.decodedLength);
    U32(&block, 0);
    if (c.coding == CODING_DELTA) Varint(&block, c.baseLength);
    const std::string data = "data";
    U32(&block, Checksum(data));
    block += data;
    MemoryFile file(block);
    CodedHeader header;
    EXPECT_EQ(ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header), c.expected);
  }
}

// Pieces: a base's name of 1 to 32 bytes, at least one byte each, a known
// coding; and the coded data's stored bits name only the three streams.
TEST(DecodeDamage, PiecesAndStreamsOutsideTheLayoutAreRefused) {
  std::string emptyStored(1, (char)CODING_STORED), emptyDelta(1, (char)CODING_DELTA), zstdPiece(1, (char)CODING_ZSTD);
  Varint(&emptyStored, 0);
  Varint(&emptyDelta, 0);
  Varint(&emptyDelta, (uint32_t)kBase.size());
  emptyDelta += std::string(1, (char)strlen(kBaseName)) + kBaseName;
  Varint(&zstdPiece, 1);
  zstdPiece += "z";
  struct Case {
    const char* what;
    Streams streams;
    uint8_t stored;
    DecodeStatus expected;
  };
  const Case cases[] = {
      {"a base's name of 32 bytes", ArchiveStreams(std::string(32, 'N')), 7, DECODE_DONE},
      {"a base's name of 33 bytes", ArchiveStreams(std::string(33, 'N')), 7, DECODE_DAMAGED},
      {"a base's name of no bytes", ArchiveStreams(""), 7, DECODE_DAMAGED},
      {"an empty stored piece", ArchiveStreams(kBaseName, emptyStored), 7, DECODE_DAMAGED},
      {"an empty delta piece", ArchiveStreams(kBaseName, emptyDelta), 7, DECODE_DAMAGED},
      {"a compressed piece", ArchiveStreams(kBaseName, zstdPiece), 7, DECODE_DAMAGED},
      {"a stored bit of no stream", ArchiveStreams(kBaseName), 0x0F, DECODE_DAMAGED},
      {"the top stored bit", ArchiveStreams(kBaseName), 0x87, DECODE_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string streams[kStreamCount] = {c.streams.control, c.streams.differences, c.streams.added};
    std::string out;
    EXPECT_EQ(Decode(Block(CODING_ARCHIVE, ArchiveContent(), 0, Assemble(c.stored, streams)), &out), c.expected);
    if (c.expected == DECODE_DONE) {
      EXPECT_EQ(out, ArchiveContent());
    }
  }
}

}  // namespace
