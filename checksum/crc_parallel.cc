// The work list of a shared checksum: every range cut into chunks of whole
// pieces, kept in a block the workers share, the chunks taken by the
// workers in turn, each chunk's register joined into its range's in order
// afterwards.
#include "checksum/crc_parallel.h"

#include <cstdlib>

#include "checksum/crc_combine.h"
#include "checksum/crc_register.h"
#include "platform/parallel.h"

namespace {

// A chunk is at least this many pieces (about 4 MB); a large range is cut
// into about four chunks per worker, so that a worker held up by another
// program still leaves the rest to the others.
constexpr int64_t kLeastChunkPieces = 64;
constexpr int64_t kChunksPerWorker = 4;

struct Chunk {
  int32_t range;
  int64_t offset;  // from the range's start
  int64_t length;
  uint32_t crcRegister;
  int64_t failedOffset;  // from the range's start; -1 when read whole
  bool refused;
  bool done;  // set last, by whichever worker read the chunk
};

// Shared by the workers: the chunks and the next one to take.
struct Shared {
  int64_t next;  // taken atomically
  Chunk chunks[1];
};

struct Work {
  File* file;
  const ChecksumRange* ranges;
  Shared* shared;
  int64_t chunkCount;
  uint8_t* buffers;  // one piece's room per worker
};

void ReadChunk(Work* work, Chunk* chunk, uint8_t* buffer) {
  const int64_t at = work->ranges[chunk->range].start + chunk->offset;
  uint32_t crcRegister = 0xFFFFFFFFu;
  chunk->failedOffset = -1;
  chunk->refused = false;
  for (int64_t done = 0; done < chunk->length;) {
    int64_t left = chunk->length - done;
    uint32_t piece = left < (int64_t)kCRCBlock ? (uint32_t)left : kCRCBlock;
    int64_t got = FileReadAt(work->file, at + done, buffer, piece);
    if (got == kReadRefused) {
      chunk->refused = true;
      break;
    }
    if (got != (int64_t)piece) {
      chunk->failedOffset = chunk->offset + done;
      break;
    }
    crcRegister = CRCUpdateFast(buffer, piece, crcRegister);
    done += piece;
  }
  chunk->crcRegister = crcRegister;
  __atomic_store_n(&chunk->done, true, __ATOMIC_RELEASE);
}

void RunWorker(void* context, int32_t worker) {
  Work* work = static_cast<Work*>(context);
  uint8_t* buffer = work->buffers + (size_t)worker * kCRCBlock;
  for (;;) {
    int64_t i = __atomic_fetch_add(&work->shared->next, 1, __ATOMIC_RELAXED);
    if (i >= work->chunkCount) return;
    ReadChunk(work, &work->shared->chunks[i], buffer);
  }
}

}  // namespace

int32_t ChecksumWorkersFor(int64_t bytes) {
  const int64_t worth = bytes / kBytesPerWorker;
  if (worth < 2) return 1;
  const int32_t most = WorkerCount();
  return worth < most ? (int32_t)worth : most;
}

RangesResult ChecksumRanges(File* file, ChecksumRange* ranges, int32_t count, int32_t workers,
                            RangesFailure* failure) {
  if (workers < 1) workers = 1;
  if (workers > kMostWorkers) workers = kMostWorkers;
  int64_t total = 0;
  for (int32_t r = 0; r < count; ++r) {
    if (ranges[r].start < 0 || ranges[r].length < 0) return RANGES_REFUSED;
    total += ranges[r].length;
  }
  int64_t chunkPieces = (total / kCRCBlock + 1) / (workers * kChunksPerWorker);
  if (chunkPieces < kLeastChunkPieces) chunkPieces = kLeastChunkPieces;
  const int64_t chunkBytes = chunkPieces * kCRCBlock;
  int64_t chunkCount = 0;
  for (int32_t r = 0; r < count; ++r) chunkCount += (ranges[r].length + chunkBytes - 1) / chunkBytes;

  const size_t sharedBytes = sizeof(Shared) + (size_t)chunkCount * sizeof(Chunk);
  Shared* shared = static_cast<Shared*>(SharedBlock(sharedBytes));
  uint8_t* buffers = static_cast<uint8_t*>(malloc((size_t)workers * kCRCBlock));
  if (shared == nullptr || buffers == nullptr) {
    FreeSharedBlock(shared, sharedBytes);
    free(buffers);
    return RANGES_REFUSED;
  }
  Chunk* chunks = shared->chunks;
  int64_t c = 0;
  for (int32_t r = 0; r < count; ++r) {
    for (int64_t offset = 0; offset < ranges[r].length; offset += chunkBytes) {
      int64_t left = ranges[r].length - offset;
      chunks[c++] = {r, offset, left < chunkBytes ? left : chunkBytes, 0xFFFFFFFFu, -1, false, false};
    }
  }
  // The fast checksum chooses its path on its first call: made here, before
  // the workers start, so each has it chosen.
  uint8_t none = 0;
  (void)CRCUpdateFast(&none, 0, 0xFFFFFFFFu);
  Work work = {file, ranges, shared, chunkCount, buffers};
  if (workers > chunkCount) workers = chunkCount > 0 ? (int32_t)chunkCount : 1;
  RunWorkers(workers, RunWorker, &work);
  // A chunk whose worker was ended before it was done is read here.
  for (int64_t i = 0; i < chunkCount; ++i) {
    if (!__atomic_load_n(&chunks[i].done, __ATOMIC_ACQUIRE)) ReadChunk(&work, &chunks[i], buffers);
  }

  RangesResult result = RANGES_DONE;
  for (int64_t i = 0; i < chunkCount && result == RANGES_DONE; ++i) {
    if (chunks[i].refused) result = RANGES_REFUSED;
  }
  for (int64_t i = 0; i < chunkCount && result == RANGES_DONE; ++i) {
    if (chunks[i].failedOffset < 0) continue;
    if (failure != nullptr) *failure = {chunks[i].range, chunks[i].failedOffset};
    result = RANGES_FAILED;
  }
  if (result == RANGES_DONE) {
    c = 0;
    for (int32_t r = 0; r < count; ++r) {
      uint32_t crcRegister = 0xFFFFFFFFu;
      for (; c < chunkCount && chunks[c].range == r; ++c)
        crcRegister = CRCAppendRange(crcRegister, chunks[c].crcRegister, (uint64_t)chunks[c].length);
      ranges[r].crcRegister = crcRegister;
    }
  }
  FreeSharedBlock(shared, sharedBytes);
  free(buffers);
  return result;
}
