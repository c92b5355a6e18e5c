// The checksum engine's file operations.
#include "checksum/crc.h"

#include <cerrno>

#include "checksum/crc_parallel.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"

void* CRCMem(uint32_t size) {
  void* block = BlockAlloc(size);
  if (block == nullptr) FatalError("MEMORY ERROR", "CRCMem", "Cannot Allocate buffer memory.");
  return block;
}

// ValidateFP's report of a failed read or positioning. Its buffer goes
// first: under a trap (the readiness check's dry run) the run goes on.
[[noreturn]] static void ValidateFailed(void* buffer, const char* message) {
  BlockFree(buffer);
  FatalError("ERROR", "ValidateFP", message);
}

// The spinner's steps over `length` bytes read in blocks: one before each
// block, and one for the last, short or empty, block.
static int64_t StepsOver(int64_t length) { return length <= (int64_t)kCRCBlock ? 1 : 1 + (length - 1) / kCRCBlock; }

static void Steps(int64_t count) {
  for (int64_t i = 0; i < count; ++i) ReportStep();
}

uint32_t ValidateFP(File* stream, int32_t start, int32_t length) {
  uint32_t crcRegister = 0xFFFFFFFFu;
  EnsureCRCTable();
  uint8_t* buffer = static_cast<uint8_t*>(CRCMem(kCRCBlock));
  int64_t saved = FileTell(stream);
  // A negative start is refused like any bad position.
  if (start < 0 || !FileSeek(stream, start)) ValidateFailed(buffer, "File Seek Error!");
  // A large range is read by several workers in the same blocks; the
  // spinner then steps as often as it does over the blocks read one by one,
  // up to the block whose read failed.
  if (int32_t workers = ChecksumWorkersFor(length); workers > 1) {
    ChecksumRange range = {start, length, 0};
    RangesFailure failure = {0, 0};
    RangesResult result = ChecksumRanges(stream, &range, 1, workers, &failure);
    if (result == RANGES_FAILED) {
      Steps(failure.offset / kCRCBlock + 1);
      ValidateFailed(buffer, "File Read Error!");
    }
    if (result == RANGES_DONE) {
      Steps(StepsOver(length));
      if (saved < 0 || !FileSeek(stream, saved)) ValidateFailed(buffer, "File Seek Error!");
      BlockFree(buffer);
      return CRCFinish(range.crcRegister);
    }
  }
  for (;;) {
    ReportStep();
    if (length <= (int32_t)kCRCBlock) break;
    if (!ReadItem(stream, buffer, kCRCBlock)) ValidateFailed(buffer, "File Read Error!");
    crcRegister = CRCUpdateFast(buffer, kCRCBlock, crcRegister);
    length -= (int32_t)kCRCBlock;
  }
  if (length > 0) {
    if (!ReadItem(stream, buffer, (uint32_t)length)) ValidateFailed(buffer, "File Read Error!");
    crcRegister = CRCUpdateFast(buffer, (uint32_t)length, crcRegister);
  }
  if (saved < 0 || !FileSeek(stream, saved)) ValidateFailed(buffer, "File Seek Error!");
  BlockFree(buffer);
  return CRCFinish(crcRegister);
}

int64_t ValidateSteps(int64_t length) { return StepsOver(length); }

void ValidateReadFailed(int64_t stepsBefore, int64_t offset) {
  Steps(stepsBefore + offset / kCRCBlock + 1);
  FatalError("ERROR", "ValidateFP", "File Read Error!");
}

uint32_t ValidateKnown(int32_t length, uint32_t crcRegister) {
  Steps(StepsOver(length));
  return CRCFinish(crcRegister);
}

bool TargetCRC(const char* name, uint32_t* checksum) {
  *checksum = 0;
  char resolved[kMaxHostName];
  ResolveResult found = ResolveTarget(name, resolved);
  if (found != RESOLVE_EXISTING) return found == RESOLVE_NEW;
  File* file = FileOpen(resolved, OPEN_READ);
  // Gone since the lookup, a link that leads nowhere, or no file at all (a
  // device, a FIFO, a folder): nothing of the game is there. Any other
  // refusal is of a file that is there.
  if (file == nullptr) return errno == ENOENT || errno == ENOTDIR || errno == ENXIO || errno == EISDIR;
  int64_t length = FileLength(file);
  // A file of 2^31 bytes or more is no file of the game: its checksum cannot
  // match, and the engine counts in signed 32 bits.
  if (length >= 0 && length <= INT32_MAX) *checksum = ValidateFP(file, 0, (int32_t)length);
  FileClose(file);
  return length >= 0;
}

uint32_t FileCRC(const char* name) {
  uint32_t checksum = 0;
  return TargetCRC(name, &checksum) ? checksum : 0;
}

int SelfVerify(const char* name) {
  File* file = FileOpen(name, OPEN_READ);
  if (file == nullptr) FatalError("ERROR", "SelfVerify", "Cannot open for reading.");
  int64_t length = FileLength(file);
  if (length < 0) FatalError("ERROR", "SelfVerify", "File Seek Error!");
  // Shorter than its stored checksum: it cannot hold one.
  if (length < 4 || length - 4 > INT32_MAX) {
    FileClose(file);
    return 0;
  }
  uint32_t computed = ValidateFP(file, 0, (int32_t)(length - 4));
  uint8_t stored[4];
  if (!FileSeek(file, length - 4)) FatalError("ERROR", "SelfVerify", "File Seek Error!");
  if (!ReadItem(file, stored, 4)) FatalError("ERROR", "SelfVerify", "File Read Error!");
  FileClose(file);
  uint32_t value = (uint32_t)stored[0] | ((uint32_t)stored[1] << 8) | ((uint32_t)stored[2] << 16) |
                   ((uint32_t)stored[3] << 24);
  return computed == value ? 1 : 0;
}

bool RangeCRC(File* file, int64_t start, int64_t length, uint32_t* checksum) {
  if (int32_t workers = ChecksumWorkersFor(length); workers > 1 && start >= 0) {
    ChecksumRange range = {start, length, 0};
    RangesResult result = ChecksumRanges(file, &range, 1, workers, nullptr);
    if (result == RANGES_FAILED) return false;
    if (result == RANGES_DONE) {
      *checksum = CRCFinish(range.crcRegister);
      return true;
    }
  }
  uint8_t buffer[kCRCBlock];  // as the engine reads: fewer, longer transfers
  uint32_t crcRegister = 0xFFFFFFFFu;
  if (start < 0 || length < 0 || !FileSeek(file, start)) return false;
  while (length > 0) {
    uint32_t piece = length < (int64_t)sizeof buffer ? (uint32_t)length : (uint32_t)sizeof buffer;
    if (!ReadItem(file, buffer, piece)) return false;
    crcRegister = CRCUpdateFast(buffer, piece, crcRegister);
    length -= piece;
  }
  *checksum = CRCFinish(crcRegister);
  return true;
}
