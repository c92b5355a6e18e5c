// A virtual file: a File whose content is a list of extents, each a range of
// a real file (the installed archive or the patch file), a run of zeros, or
// bytes written through it and held in a small arena. The readiness check
// applies a whole delta to a virtual copy of the archive this way, so that
// nothing real is written and no copy of the archive's data is ever made.
//
// A copy or move said through the file table (CopyItemAt, CopyItem) from a
// file of the same session records the extents it covers and moves no byte;
// a copy from any other file goes through its buffer. A write is recorded
// as the bytes it is given, whatever buffer holds them, and a read delivers
// the real bytes. A read of a real file that fails is
// recorded in the session (which file) and the transfer returns -1.
//
// The files of one session share the arena. Memory grows with the records
// written and the number of places edited, never with the number of bytes
// moved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/crc_parallel.h"
#include "platform/file.h"

struct VirtualExtent;
struct VirtualFile;
struct KnownRealRange;

struct VirtualSession {
  // Bytes written through the files: appended, overwritten in place where a
  // write covers written bytes only, compacted once mostly garbage.
  uint8_t* arena;
  int64_t arenaUsed;
  int64_t arenaCapacity;
  int64_t arenaGarbage;
  // The pieces of the copy in progress, as offsets from its range's start.
  VirtualExtent* scratch;
  int32_t scratchCount;
  int32_t scratchCapacity;
  VirtualFile* files;  // the open files of the session
  File* failedRead;    // the first real file whose read failed, or null
  bool outOfMemory;    // an allocation was refused: transfers fail from then on
  // Ranges of the real files whose checksums are known unread
  // (VirtualKnowRealRange).
  KnownRealRange* knownReal;
  int32_t knownRealCount;
  int32_t knownRealCapacity;
};

void VirtualSessionInit(VirtualSession* session);
// Releases the arena; every file of the session must be closed first.
void VirtualSessionRelease(VirtualSession* session);

// A virtual file of `length` bytes over the real file `real`, opened for
// reading and writing at position 0; FileClose releases it. `real` must
// outlive it and is never written. Null when memory is refused.
File* OpenVirtualFile(VirtualSession* session, File* real, int64_t length);

// The checksum of the whole virtual file, reading the real bytes of its
// extents through `buffer` (64000 bytes). False when a real read fails (the
// session records which file). A range whose checksum was noted (below) and
// that no write has touched since is combined from that checksum unread.
bool VirtualFileCRC(File* file, uint8_t* buffer, uint32_t* checksum);

// Notes that the `length` bytes at `start` of `file` have the checksum
// `checksum`, computed over them through the file just now: VirtualFileCRC
// then takes it instead of reading them again. Every write that touches any
// of those bytes drops the note. Nothing for a file that is not virtual, an
// empty or out-of-file range, or when memory is refused (the bytes are then
// read as before).
void VirtualNoteChecksum(File* file, int64_t start, int64_t length, uint32_t checksum);

// Notes that the `length` bytes at `origin` of the real file `real` have the
// checksum `checksum`: VirtualChecksumRanges then takes it, unread, for a
// range's part that is exactly those bytes of `real`, wherever the dry run
// moved them. The caller vouches for it. Nothing for an empty range, or
// when memory is refused (the bytes are then read).
void VirtualKnowRealRange(VirtualSession* session, File* real, int64_t origin, int64_t length, uint32_t checksum);

// Whether `file` is a virtual file.
bool IsVirtualFile(File* file);

// The registers of `count` ranges of a virtual file, as ChecksumRanges
// gives them for a real one, the bytes of its real extents read by
// `workers` workers at once. RANGES_FAILED when a read of a real file
// fails or comes back short: the session records that file, and `failure`
// (may be null) the first range and offset in it that could not be read.
// RANGES_REFUSED when `file` is not virtual, a range reaches past its end,
// a real file is not read that way or memory is refused: the caller then
// reads the ranges through the file itself.
RangesResult VirtualChecksumRanges(File* file, ChecksumRange* ranges, int32_t count, int32_t workers,
                                   RangesFailure* failure);

// The number of extents the file is made of.
int32_t VirtualExtentCount(File* file);

enum ExtentKind : uint8_t { EXTENT_REAL, EXTENT_DATA, EXTENT_ZERO };

// One extent of a virtual file, as a reader of the whole file sees it.
struct VirtualExtentView {
  ExtentKind kind;
  int64_t start;   // its position in the virtual file
  int64_t length;  // at least 1
  File* real;      // EXTENT_REAL: the real file, and the bytes' position in it
  int64_t origin;
  const uint8_t* bytes;  // EXTENT_DATA: the bytes, valid until the session next writes
};

// Extent `index` (0 <= index < VirtualExtentCount) of a virtual file; in
// index order the extents cover [0, FileLength) without gaps or overlaps.
VirtualExtentView VirtualExtentAt(File* file, int32_t index);

