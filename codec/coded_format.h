// The coded block: how a payload block flagged PF_CODED is laid out. It is
// the one home of the format's constants and header layouts; the decoder
// (codec/decode.h) and the tool's encoder both read it. docs/coded-format.md
// describes the same layout for readers of the files.
//
// A coded block is a 24-byte CodedHeader followed by `codedLength` bytes of
// coded data. Integers are little-endian.
//
//   CODING_ZSTD     the content compressed: one zstd frame.
//   CODING_DELTA    a binary delta from a base (the installed target, which
//                   the verification proved to be the old version): one zstd
//                   frame whose content is a sequence of delta records.
//   CODING_ARCHIVE  a delta archive in pieces: the decoded content is the
//                   classic delta archive, cut into consecutive pieces, each
//                   stored, compressed, or a delta from the installed
//                   resource of the name the piece gives.
//
// A delta record is a 12-byte control (the lengths `add` and `copy`, then a
// signed `seek`), followed by `add` bytes each added (mod 256) to the byte at
// the base position, which then advances by `add`, and `copy` bytes copied as
// they are; the base position then moves by `seek`. The base position never
// leaves the base.
#pragma once

#include <cstdint>

constexpr uint32_t PF_CODED = 0x0004;

enum Coding : uint32_t {
  CODING_STORED = 0,   // only for pieces of an archive coding
  CODING_ZSTD = 1,
  CODING_DELTA = 2,
  CODING_ARCHIVE = 3,
};

constexpr uint32_t kCodedHeaderSize = 24;
struct CodedHeader {
  uint32_t coding;
  uint32_t decodedLength;
  uint32_t decodedCRC;   // checksum of the decoded content
  uint32_t codedLength;  // bytes of coded data behind the header
  uint32_t baseLength;   // CODING_DELTA: the base's length; else 0
  uint32_t codedCRC;     // checksum of the coded data: transit damage is seen
                         // before the base of a delta is known
};

// A piece of CODING_ARCHIVE: its coding, decoded and coded lengths; a delta
// piece adds the base's length and a name field (NUL-padded) naming the
// installed resource it is a delta from.
constexpr uint32_t kPieceHeaderSize = 12;
constexpr uint32_t kPieceBaseSize = 4 + 32;
struct PieceHeader {
  uint32_t coding;  // CODING_STORED, CODING_ZSTD or CODING_DELTA
  uint32_t decodedLength;
  uint32_t codedLength;
  uint32_t baseLength;  // CODING_DELTA only
  char baseName[32];    // CODING_DELTA only
};

constexpr uint32_t kDeltaControlSize = 12;

// The decoder keeps at most this window of a zstd frame: 8 MiB. The encoder
// never writes a frame that needs more, so the updater's memory stays
// bounded whatever the content's size.
constexpr int kMaxWindowLog = 23;

void DecodeCodedHeader(const uint8_t raw[kCodedHeaderSize], CodedHeader* h);
void EncodeCodedHeader(const CodedHeader& h, uint8_t raw[kCodedHeaderSize]);
// The piece's header size on disk: kPieceHeaderSize, plus kPieceBaseSize for
// a delta.
uint32_t PieceHeaderLength(uint32_t coding);
void DecodePieceHeader(const uint8_t* raw, PieceHeader* p);  // reads PieceHeaderLength bytes
void EncodePieceHeader(const PieceHeader& p, uint8_t* raw);
