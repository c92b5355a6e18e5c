// The decoder of coded blocks (codec/coded_format.h), as the updater runs it:
// it streams. The coded data is read from its file in fixed pieces, a delta's
// base is read by position, and every decoded byte is handed to a sink as it
// comes; the buffers are fixed (a few hundred KB and a zstd window of at most
// 8 MiB), whatever the content's size. It uses only the file layer and the
// checksum, so the payload check, the update pass and the tool all run the
// same code.
#pragma once

#include <cstdint>

#include "codec/coded_format.h"
#include "platform/file.h"

// A delta's base: `length` bytes of `file` from `offset`.
struct DecodeBase {
  File* file;
  int64_t offset;
  int64_t length;
};
// Finds the base of an archive piece: the installed resource whose name is
// the 32-byte field `name`. False when there is none.
typedef bool (*FindBaseFn)(void* context, const char* name, DecodeBase* base);
// Finds the base of an archive piece by its index in the installed
// archive's directory, and puts that entry's 32-byte name field at `name`.
// False when there is none.
typedef bool (*FindBaseAtFn)(void* context, uint32_t index, DecodeBase* base, char* name);
// The shared block's decoded content, which the blocks that join it take
// their bytes from; bytes null when there is none.
struct SharedContent {
  const uint8_t* bytes;
  uint32_t length;
};
// What a decoding reads besides its block.
struct DecodeBases {
  DecodeBase whole;  // CODING_DELTA of a whole file; file null when unknown
  FindBaseFn find;   // CODING_ARCHIVE's delta pieces; null when unknown
  void* context;
  SharedContent shared = {nullptr, 0};  // for a block that joins the shared block
  FindBaseAtFn findAt = nullptr;        // CODING_ARCHIVE's pieces by index, with `context`
};

// Takes the next `n` decoded bytes; false ends the decoding (DECODE_SINK_FAILED).
typedef bool (*DecodeSinkFn)(void* context, const uint8_t* data, uint32_t n);

enum DecodeStatus {
  DECODE_DONE,
  DECODE_DAMAGED,            // the coded data is not a valid coding of its header's content
  DECODE_CODED_UNREADABLE,   // a read of the coded data failed
  DECODE_BASE_UNREADABLE,    // a read of a base failed
  DECODE_NO_BASE,            // a delta whose base was not given or not found
  DECODE_NO_SHARED,          // a block that joins the shared block, and none was given
  DECODE_SINK_FAILED,
  DECODE_OUT_OF_MEMORY,
};

// Reads the header of the coded block of `size` bytes at `offset` of `coded`
// and tests its shape: a known coding, the coded length filling the block,
// lengths below 2^31, a base only for a delta, a block that joins the
// shared block (kJoinsShared) no compressed one and at most kMaxJoiningBlock
// bytes.
DecodeStatus ReadCodedHeader(File* coded, int64_t offset, uint32_t size, CodedHeader* header);

// Completes the header of `entry`'s block where it omits its decodedCRC
// (kNoDecodedCRC): a whole file's (and the shared block's) is the entry's
// newCRC, and the decoder then checks it; a checked CODING_ARCHIVE block's
// content is proven by its result (the readiness check's dry run compares
// it with newCRC), and the decoder checks only its length. False where the
// block omits it and nothing proves the content: a PF_NOCHECK archive, or
// an archive's block of another coding.
bool TakeEntryChecksum(const PatchEntry& entry, CodedHeader* header);

// The checksum of the block's coded data (behind its header) against the
// header's codedCRC: DECODE_DAMAGED when they differ. A block that joins
// the shared block has none (the shared block's entry has the checksum of
// all of them).
DecodeStatus CheckCodedData(File* coded, int64_t offset, const CodedHeader& header);

// Decodes the block (its header already read by ReadCodedHeader) and hands
// every decoded byte to `sink` in order; DECODE_DONE only when the content
// has the header's length and checksum.
DecodeStatus DecodeBlock(File* coded, int64_t offset, const CodedHeader& header, const DecodeBases& bases,
                         DecodeSinkFn sink, void* context);

// Decodes the shared block (its header read by ReadCodedHeader: CODING_ZSTD,
// at most kMaxSharedLength bytes) into `content` (header.decodedLength bytes
// of room), the frame decoded straight into it: no window is kept beside it.
// DECODE_DONE only when the coded data has its checksum and the content its
// length and checksum.
DecodeStatus DecodeSharedBlock(File* coded, int64_t offset, const CodedHeader& header, uint8_t* content);

// True when the block (its header read) takes bytes from the shared block:
// CODING_SHARED, or a delta or an archive whose streams lie there. False
// when its coded data cannot be read or is not such a block.
bool JoinsSharedBlock(File* coded, int64_t offset, const CodedHeader& header);
