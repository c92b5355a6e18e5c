// Checksums of large ranges, read by several workers at once. The pieces
// read are the engine's own (64000 bytes from each range's start), through
// FileSystem::ReadAt, so only the order of the reads changes; the registers
// are joined with the combination rules of crc_combine.h.
#pragma once

#include <cstdint>

#include "platform/file.h"

// Each worker is worth its start for this many bytes of checksums: fewer
// bytes in all are read by the caller alone.
inline constexpr int64_t kBytesPerWorker = 4 * 1024 * 1024;

struct ChecksumRange {
  int64_t start;
  int64_t length;
  uint32_t crcRegister;  // out: the register after the range's bytes, from the preset 0xFFFFFFFF
};

enum RangesResult {
  RANGES_DONE,
  RANGES_FAILED,   // a piece could not be read whole (failed, or the file ended)
  RANGES_REFUSED,  // the file is not read this way, or memory was refused: nothing is known
};

// Where the first piece that could not be read lies, in the order of the
// ranges and of the pieces inside each: its range, and its offset from the
// range's start (a multiple of 64000).
struct RangesFailure {
  int32_t range;
  int64_t offset;
};

// The registers of `count` ranges of `file`, read by `workers` workers (at
// least 1). `failure` (may be null) is set for RANGES_FAILED.
RangesResult ChecksumRanges(File* file, ChecksumRange* ranges, int32_t count, int32_t workers,
                            RangesFailure* failure);

// The workers worth starting for `bytes` bytes of checksums: one for every
// kBytesPerWorker, at most WorkerCount(); 1 (the caller alone) below twice
// that, or where the platform shares no work.
int32_t ChecksumWorkersFor(int64_t bytes);
