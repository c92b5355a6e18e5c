// The coded block: how a payload block flagged PF_CODED is laid out. It is
// the one home of the format's constants and header layouts; the decoder
// (codec/decode.h) and the tool's encoder both read it. docs/coded-format.md
// describes the same layout for readers of the files.
//
// A coded block is a CodedHeader of 6 to 19 bytes followed by `codedLength`
// bytes of coded data. Integers are little-endian.
//
//   CODING_ZSTD     the content compressed: one zstd frame.
//   CODING_DELTA    a binary delta from a base (the installed target, which
//                   the verification proved to be the old version): delta
//                   records in three streams.
//   CODING_ARCHIVE  a delta archive in pieces: the classic delta archive cut
//                   into consecutive pieces, each stored or a delta from the
//                   installed resource of the name the piece gives, in the
//                   same three streams.
//   CODING_SHARED   the content is a slice of the shared block's content.
//
// The shared block (the payload entry flagged PF_SHARED) is a CODING_ZSTD
// block of at most kMaxSharedLength decoded bytes, which the updater decodes
// once and keeps in memory. The blocks that join it carry no frames of their
// own: a CODING_SHARED block names its slice, and a delta or an archive
// whose `stored` byte has kSharedStreams names the slice holding its three
// streams, one behind the other (with kSplitDifferences, the differences in
// three parts of their own). Blocks that are alike (one version string
// in many files, the same names in every archive's directory) then share
// one compression context.
//
// Lengths, counts and seeks are varints: seven bits a byte, the lowest
// first, the top bit set on every byte but the last; at most five bytes for
// 32 bits. A seek is zigzag-coded (0, -1, 1, -2 ... as 0, 1, 2, 3).
//
// The three streams each hold bytes of one kind, so that each compresses
// with its own kind: the control stream (the records' lengths and seeks, the
// pieces' headers and a stored piece's bytes, so that an archive's directory
// sits beside the names of its pieces), the differences (as runs of zeros
// and of the bytes between them) and the new bytes (a record's copied bytes). The coded data starts with the lengths of
// the first two streams' frames (varints); the three frames follow in turn,
// the new bytes' frame taking the rest. A stream of no bytes is empty.
//
// A delta record is three varints in the control stream (the lengths `add`
// and `copy`, then the signed `seek`): `add` bytes of the differences each
// added (mod 256) to the byte at the base position, which then advances by
// `add`, then `copy` bytes of the new bytes as they are; the base position
// then moves by `seek`. The base position never leaves the base.
#pragma once

#include <cstdint>

#include "format/payload_format.h"  // PF_CODED, the payload flag of a coded block

enum Coding : uint32_t {
  CODING_STORED = 0,   // only for pieces of an archive coding
  CODING_ZSTD = 1,
  CODING_DELTA = 2,
  CODING_ARCHIVE = 3,
  CODING_SHARED = 4,
  // Pieces of an archive coding only: the delta archive's header and its
  // directory, which the decoder derives from the pieces between them.
  CODING_DERIVED_HEADER = 5,
  CODING_DERIVED_DIRECTORY = 6,
  // A piece of an archive coding only: a delta from the installed resource
  // at an index of the installed archive's directory.
  CODING_DELTA_BY_INDEX = 7,
};

// The streams of CODING_DELTA and CODING_ARCHIVE, in their order in the
// coded data.
enum CodedStream { STREAM_CONTROL, STREAM_DIFFERENCES, STREAM_NEW, kStreamCount };

constexpr uint32_t kMaxVarintSize = 5;  // bytes of a varint of 32 bits

// The most the shared block decodes to: the updater holds it whole in
// memory for the run.
constexpr uint32_t kMaxSharedLength = 4u << 20;
// The bit of a delta's or an archive's `stored` byte that says its streams
// lie in the shared block's content: then, instead of the two lengths and
// the frames, the coded data holds the slice's offset and the three
// streams' lengths (varints), and nothing else. No other bit is set with it.
constexpr uint8_t kSharedStreams = 0x08;
// With kSharedStreams, the bit that says the differences lie in three parts
// one behind the other: the runs' zero counts (varints), the runs' byte
// counts (varints), then the differences' bytes. Counts of one kind compress
// better beside each other than between the bytes. The coded data then holds
// the slice's offset and five lengths: the control stream, the three parts,
// the new bytes' stream.
constexpr uint8_t kSplitDifferences = 0x10;
enum DifferencePart { PART_ZEROS, PART_COUNTS, PART_BYTES, kDifferencePartCount };
// With kSharedStreams, the bit that says the slice's lengths lie in the
// shared content too, where they compress with the others: the coded data
// then holds only the slice's offset, and the slice starts with the
// lengths (varints: the control stream, the differences or their three
// parts, the new bytes' stream), the streams right behind them.
constexpr uint8_t kLengthsInShared = 0x20;
// The longest lead of a delta's or an archive's coded data: the `stored`
// byte and six varints (the split differences' slice).
constexpr uint32_t kMaxStreamsLead = 1 + 6 * kMaxVarintSize;
// The bit of the header's coding byte that says the block joins the shared
// block: its header then carries no codedCRC. One checksum over every
// joining block, header and coded data, in directory order, stands for
// theirs: the shared block's entry holds it as its oldCRC, and the payload
// check tests it before the verification. Only CODING_SHARED, a delta and an
// archive whose streams lie in the shared content carry it, and such a block
// (a header and a slice) is at most kMaxJoiningBlock bytes.
constexpr uint8_t kJoinsShared = 0x80;
constexpr uint32_t kMaxJoiningBlock = 1 + kMaxVarintSize + 4 + kMaxVarintSize + kMaxStreamsLead;
// The bit of the header's coding byte that says the header carries no
// decodedCRC, since something else proves the decoded content: a whole
// file's decodedCRC is its entry's newCRC (and the shared block's its
// entry's newCRC); a checked delta archive (CODING_ARCHIVE of an entry
// without PF_NOCHECK) is applied whole to a virtual copy of the archive
// before anything is written, and the result's checksum must be newCRC.
// Anywhere else (a PF_NOCHECK archive, an archive that is not
// CODING_ARCHIVE) it is damage. Transit damage is still the codedCRC's, or
// the joining blocks' checksum's, to see.
constexpr uint8_t kNoDecodedCRC = 0x40;

// The header, at the block's start: the coding (a byte, with kJoinsShared
// where the block joins the shared block and kNoDecodedCRC where it carries
// no decoded checksum), the decoded length (varint), but for kNoDecodedCRC
// the decoded content's checksum (4 bytes), for CODING_DELTA the base's length
// (varint), and but for a joining block the coded data's checksum (4
// bytes). The coded data fills the rest of the block.
constexpr uint32_t kMaxCodedHeaderSize = 1 + kMaxVarintSize + 4 + kMaxVarintSize + 4;
struct CodedHeader {
  uint32_t coding;
  uint32_t decodedLength;
  uint32_t decodedCRC;    // checksum of the decoded content
  uint32_t baseLength;    // CODING_DELTA: the base's length; else 0
  uint32_t codedCRC;      // checksum of the coded data: transit damage is seen
                          // before the base of a delta is known
  bool joins;             // kJoinsShared: no codedCRC (it is 0); the shared
                          // block's entry's checksum covers the whole block
  bool omitsCRC;          // kNoDecodedCRC: no decodedCRC in the block
  bool checkDecoded;      // whether the decoder compares the content with
                          // decodedCRC: not where the block omits it and it
                          // was not taken from the entry (TakeEntryChecksum)
  uint32_t headerLength;  // bytes of the header itself
  uint32_t codedLength;   // bytes of coded data behind the header
};

// A piece of CODING_ARCHIVE, in the control stream: a coding byte, the
// decoded length (varint); a stored piece's bytes follow; a delta piece then gives the base's length (varint), the base
// name's length (a byte, 1 to 32) and the name, and its delta records follow.
constexpr uint32_t kPieceNameField = 32;
// A CODING_DELTA_BY_INDEX piece gives, after its decoded length, how much
// longer it is than its base (a zigzag varint, mostly 0 or small: the
// base's length is the decoded length less it) and the base's index in the
// installed archive's directory (varint): its name is that entry's. The
// installed archive is the one whose checksum the verification proved, so
// its directory is the one the patch was built from; the length lets a
// check of another installation judge the base.
constexpr uint32_t kMaxPieceHeaderSize = 1 + 2 * kMaxVarintSize + 1 + kPieceNameField;
struct PieceHeader {
  uint32_t coding;  // CODING_STORED, CODING_DELTA or CODING_DELTA_BY_INDEX; or derived (below)
  uint32_t decodedLength;
  uint32_t baseLength;               // CODING_DELTA and CODING_DELTA_BY_INDEX
  char baseName[kPieceNameField];    // CODING_DELTA only, NUL-padded
  uint32_t baseIndex;                // CODING_DELTA_BY_INDEX only
};

// A delta archive whose header and directory the decoder derives. Its first
// piece is a CODING_DERIVED_HEADER piece: the coding byte and the resource
// count (varint). It decodes to the delta archive's 25-byte header: the
// signature and stamp every delta archive has, the count, and the
// directory's offset, which is the decoded length less the directory's
// count * 46 bytes. Then come exactly `count` stored or delta pieces, one
// resource each in directory order (a stored one may be empty), up to the
// directory's offset: the last of them gives no decoded length, since it
// fills the data up to there. Then a CODING_DERIVED_DIRECTORY piece: the coding
// byte and, for each resource in turn, its aux (varint, below 2^16) and the
// length of its name (a byte, 0 to 32) followed by the name's bytes. A name
// of length 0 is the resource's delta piece's base name (a delta piece
// only; for one by index, the installed entry's name up to its NUL). The
// piece decodes to the directory: each entry's offset and size are its
// piece's, its checksum that of the bytes its piece decoded, its name and
// aux the directory piece's. The directory piece ends the content. The
// decoder keeps the entries until then: at most 750.

// The decoder keeps at most this window of a zstd frame: 8 MiB for the one
// frame of CODING_ZSTD; for the three streams, 4 MiB of control (which holds
// the stored pieces), 1 MiB of differences and 4 MiB of new bytes, 9 MiB in
// all. The encoder never writes
// a frame that needs more, so the updater's memory stays bounded whatever
// the content's size.
constexpr int kMaxWindowLog = 23;
constexpr int kStreamWindowLog[kStreamCount] = {22, 20, 22};

// The header of a block of `blockSize` bytes from its first `n` bytes at
// `raw`: false when it is cut short or a varint runs past 32 bits.
bool DecodeCodedHeader(const uint8_t* raw, uint32_t n, uint32_t blockSize, CodedHeader* h);
// The header (its headerLength and codedLength ignored) at `raw`
// (kMaxCodedHeaderSize bytes of room); its length.
uint32_t EncodeCodedHeader(const CodedHeader& h, uint8_t raw[kMaxCodedHeaderSize]);
// A varint of `v` at `out` (kMaxVarintSize bytes of room); its length.
uint32_t PutVarint(uint8_t* out, uint32_t v);
// The varint at `in` of `n` bytes into `v`: its length, 0 when it is cut
// short or runs past 32 bits.
uint32_t GetVarint(const uint8_t* in, uint32_t n, uint32_t* v);
uint32_t ZigZag(int32_t v);
int32_t UnZigZag(uint32_t v);
// The lead of a delta's or an archive's coded data: the `stored` byte, then
// either the first two streams' lengths (the streams follow as frames or as
// they are, the new bytes' stream taking the rest) or, with kSharedStreams,
// the slice of the shared content that holds the three streams in turn,
// with kSplitDifferences the differences in their three parts.
struct StreamsLead {
  uint8_t stored;
  uint32_t sharedOffset;             // kSharedStreams only: where the streams start
  uint32_t sliceOffset;              // kSharedStreams only: where the slice starts
                                     // (before the lengths, with kLengthsInShared)
  bool lengthsPending;               // kLengthsInShared, and TakeSharedLengths not yet made
  uint32_t length[kStreamCount];     // each stream's coded bytes (the split differences' parts in all)
  uint32_t leadLength;               // bytes of the lead itself
  uint32_t part[kDifferencePartCount];  // kSplitDifferences only: each part's bytes
};
// The lead of `codedLength` bytes of coded data from its first `n` bytes at
// `raw`: false when it is cut short, has an unknown bit, or its lengths do
// not fill the coded data exactly (the slice's range in the shared content
// is the decoder's to test).
bool DecodeStreamsLead(const uint8_t* raw, uint32_t n, uint32_t codedLength, StreamsLead* lead);
// With kLengthsInShared, the lead's lengths from the start of its slice in
// the shared content (`length` bytes at `content`); the streams' offset
// then moves behind them. False when they run past the content or past 32
// bits. Nothing to do for another lead.
bool TakeSharedLengths(const uint8_t* content, uint32_t length, StreamsLead* lead);
// True when the lead (decoded) places the streams in the shared content.
inline bool StreamsInShared(const StreamsLead& lead) { return (lead.stored & kSharedStreams) != 0; }
// The piece's header at `raw` (kMaxPieceHeaderSize bytes of room); its
// length. Without `withLength` the decoded length is left out (the last
// resource piece of a derived archive).
uint32_t EncodePieceHeader(const PieceHeader& p, uint8_t* raw, bool withLength = true);
