// The one-pass writer of an archive in place: given where every byte of the
// result comes from (the dry run's extents: the installed archive at an
// offset, another file such as the patch at an offset, bytes the dry run
// made, or zeros), it turns the installed archive into the result writing
// each byte of the result at most once, and no byte that is already where
// it belongs.
//
// The bytes moved within the archive are the hard part: a move overwrites
// what a later move may still have to read. The writer cuts the moves into
// pieces no longer than its copy buffer (a move by less than a buffer into
// pieces of its distance, see InplaceShortMove) and orders them so that
// every piece is read before any other piece overwrites its source: a run
// of pieces moving down goes front to back, one moving up back to front,
// and where the pieces depend on each other in a circle, one piece's
// source is kept in a bounded staging buffer first. The whole order is settled before the
// first byte is written, so a layout that would need more staging than
// given is refused with the archive untouched. Bytes from elsewhere (the
// patch, made bytes, zeros) are written last, when nothing reads the
// archive any more.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "update/virtual_file.h"

enum InplaceSource : uint8_t {
  INPLACE_ARCHIVE,  // the installed archive's bytes at `origin`
  INPLACE_FILE,     // the bytes of `file` (never the archive) at `origin`
  INPLACE_BYTES,    // the bytes at `bytes`
  INPLACE_ZERO,     // zeros
};

// One extent of the result: `length` bytes at `destination`.
struct InplaceExtent {
  InplaceSource source;
  int64_t destination;
  int64_t length;
  int64_t origin;
  File* file;
  const uint8_t* bytes;
};

enum InplaceResult {
  INPLACE_DONE,
  INPLACE_REFUSED,       // the extents do not tile the result, or need more staging: nothing written
  INPLACE_OUT_OF_MEMORY, // the order could not be worked out: nothing written
  INPLACE_READ_FAILED,   // a read of the archive or of another file failed part-way
  INPLACE_WRITE_FAILED,  // a write of the archive failed part-way
};

// What the writer did, for its caller's figures.
struct InplaceCounts {
  int64_t bytesWritten;  // bytes written to the archive
  int64_t bytesStaged;   // bytes held in the staging buffer on the way
  int32_t pieces;        // pieces moved within the archive
};

// Writes the result described by `extents` (`count` of them, in order of
// destination, tiling [0, result length) without gaps or overlaps) over
// `archive`, whose `archiveLength` bytes are the installed archive. The
// pieces are at most `bufferSize` bytes and pass through `buffer`; as many
// pieces as fit in `staging` (`stagingSize` bytes, at least one buffer) may
// wait there at once. Where that is too few, the moves are cut in smaller
// pieces, down to a 64th of the buffer and while they number no more than
// 32768, before the layout is refused. The
// archive's length is the caller's to set afterwards (a result shorter than
// the installed archive leaves its old tail). `counts` may be null.
InplaceResult WriteResultInPlace(File* archive, int64_t archiveLength, const InplaceExtent* extents, int32_t count,
                                 uint8_t* buffer, uint32_t bufferSize, uint8_t* staging, int64_t stagingSize,
                                 InplaceCounts* counts);

// The writer's order worked out ahead, for a caller that carries it out in
// groups and records how far it got (the journal of an update in place):
// the same extents, buffer and staging sizes always give the same steps.
// The steps are the moves within the archive (a piece moved, a piece's
// source staged, a staged piece written) followed by one step for each
// extent from outside the archive.
struct InplaceOrder;

enum InplaceStepKind : uint8_t {
  INPLACE_STEP_MOVE,     // reads `source`, writes `destination`
  INPLACE_STEP_STAGE,    // reads `source` into staging slot `slot`
  INPLACE_STEP_UNSTAGE,  // writes slot `slot` to `destination`
  INPLACE_STEP_OTHER,    // writes extent `extent` (not from the archive) to `destination`
};

struct InplaceStep {
  InplaceStepKind kind;
  int64_t source;       // MOVE, STAGE: the archive's bytes read
  int64_t destination;  // MOVE, UNSTAGE, OTHER: the archive's bytes written
  int64_t length;       // of the bytes read or written
  int32_t slot;         // STAGE, UNSTAGE
  int32_t extent;       // OTHER
};

// Works out the order of `extents` as WriteResultInPlace does, writing
// nothing; *order is null unless INPLACE_DONE. The order refers to
// `extents`, which must outlive it.
InplaceResult PlanInPlace(File* archive, int64_t archiveLength, const InplaceExtent* extents, int32_t count,
                          uint32_t bufferSize, int64_t stagingSize, InplaceOrder** order);
int32_t InplaceStepCount(const InplaceOrder* order);
InplaceStep InplaceStepAt(const InplaceOrder* order, int32_t index);
// The length of each staging slot (the longest piece's).
uint32_t InplaceSlotLength(const InplaceOrder* order);
// A move by at least this distance (but less than a buffer) is cut in
// pieces of its distance, so that no piece overlaps its own source: a
// group of such pieces that reads nothing the group writes needs no
// pre-image to be done again. A move by less is cut in whole buffers.
uint32_t InplaceShortMove(uint32_t bufferSize);
// Carries out steps [from, to) of the order over `archive`; the staging
// slots of pieces staged before `from` must hold their bytes. `counts`
// (not null) is added to.
InplaceResult CarryOutInPlace(File* archive, const InplaceOrder* order, int32_t from, int32_t to,
                              const InplaceExtent* extents, uint8_t* buffer, uint32_t bufferSize, uint8_t* staging,
                              InplaceCounts* counts);
void ReleaseInplaceOrder(InplaceOrder* order);

// The extents of the dry run's result `virtualArchive`, a virtual file over
// `installed` (the archive to be written in place): the installed archive's
// bytes as INPLACE_ARCHIVE, another real file's as INPLACE_FILE, the bytes
// the dry run made as INPLACE_BYTES (valid until its session next writes)
// and zeros. `out` has room for VirtualExtentCount(virtualArchive).
void InplaceExtentsOf(File* virtualArchive, File* installed, InplaceExtent* out);
