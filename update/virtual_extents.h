// The inside of a virtual file (update/virtual_file.h), shared by its three
// parts: the extent list and the arena (virtual_extents.cc), the file's
// methods (virtual_file.cc) and its checksums (virtual_checksums.cc).
//
// The extents of a file cover [0, length) in order without gaps; each knows
// its start, so a write, which replaces a range by one of the same length,
// leaves every other extent's start as it was. Every byte of the arena
// belongs to at most one extent (bytes copied within the session are copied
// in the arena, never shared), so a write over written bytes can go in
// place: the tables of the bitmap collections, rebased again after every
// move, do not make the arena grow.
#pragma once

#include <cstdint>

#include "update/virtual_file.h"

struct VirtualExtent {
  int64_t start;   // position in the file (in a copy's pieces: from the range's start)
  int64_t length;
  int64_t origin;  // EXTENT_REAL: position in `real`; EXTENT_DATA: offset in the arena
  File* real;
  uint8_t kind;
};

// A range of a real file whose checksum is known: its register from the
// preset.
struct KnownRealRange {
  File* real;
  int64_t origin;
  int64_t length;
  uint32_t crcRegister;
};

// A range of the file whose checksum is known: its register from the preset.
struct KnownChecksum {
  int64_t start;
  int64_t length;
  uint32_t crcRegister;
};

struct VirtualFile {
  File base;
  VirtualSession* session;
  VirtualExtent* extents;
  int32_t count;
  int32_t capacity;
  int64_t length;
  int64_t position;
  bool seekFailed;
  VirtualFile* next;
  KnownChecksum* known;  // noted by VirtualNoteChecksum, dropped by writes
  int32_t knownCount;
  int32_t knownCapacity;
};

inline VirtualFile* AsVirtual(File* f) { return reinterpret_cast<VirtualFile*>(f); }

// --- The extent list (virtual_extents.cc). Allocations that fail set the
// session's outOfMemory and return false.

// Room for `needed` extents in *array.
bool ReserveExtents(VirtualSession* session, VirtualExtent** array, int32_t* capacity, int64_t needed);
// Room for n more bytes at the arena's end; the arena may move.
bool ReserveArena(VirtualSession* session, int64_t n);
// The extent that holds byte `position` (< the file's length).
int32_t FindExtent(const VirtualFile* vf, int64_t position);
// The part [from, to) of an extent, as an extent of its own.
VirtualExtent Clip(const VirtualExtent& e, int64_t from, int64_t to);
// The part of extent `e` that [from, to) covers.
inline VirtualExtent ClipTo(const VirtualExtent& e, int64_t from, int64_t to) {
  return Clip(e, e.start > from ? e.start : from, e.start + e.length < to ? e.start + e.length : to);
}
// Merges neighbours among extents [lo, hi] of the file.
void CoalesceWindow(VirtualFile* vf, int32_t lo, int32_t hi);
// Replaces [at, at + n) by `pieces` (starts counted from `at`, lengths
// adding up to n), lengthening the file where the range reaches past its
// end; a gap before `at` reads as zeros, as on a real file.
bool ReplaceRange(VirtualFile* vf, int64_t at, const VirtualExtent* pieces, int32_t k, int64_t n);
// Writes the bytes into the arena where [at, at + n) is written bytes
// already; false when any part of the range is not.
bool WriteInPlace(VirtualFile* vf, int64_t at, const uint8_t* bytes, int64_t n);
// Appends n bytes to the arena as one data extent, into *piece (start 0).
bool AppendToArena(VirtualSession* session, const void* bytes, int64_t n, VirtualExtent* piece);
// The pieces of [at, at + n) of the file (at + n <= its length), starts
// counted from `at`, into the session's scratch list; the written bytes
// among them copied in the arena, so that they can join another range.
bool CopyPieces(VirtualFile* vf, int64_t at, int64_t n);
// Copies the live bytes of the arena into a fresh one, in file order, once
// most of it is garbage.
void MaybeCompact(VirtualSession* session);

// --- The checksums (virtual_checksums.cc).

// Drops every known checksum of a range that [at, at + n) touches: before
// a write changes a byte, so that no note outlives the bytes it stands for.
void ForgetKnownChecksums(VirtualFile* vf, int64_t at, int64_t n);
// Records the first real file whose read failed.
inline void RecordFailedRead(VirtualSession* session, File* real) {
  if (session->failedRead == nullptr) session->failedRead = real;
}
