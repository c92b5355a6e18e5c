// The extent list of a virtual file and the session's arena of written
// bytes (the layout is described in update/virtual_extents.h).
#include "update/virtual_extents.h"

#include <cstdlib>
#include <cstring>

namespace {

// The arena's smallest size, both when it first grows and after compaction.
constexpr int64_t kMinArena = 65536;
// Compaction pays off only once the garbage is worth a copy of the rest.
constexpr int64_t kCompactAbove = 1 << 20;

// `b` must begin where `a` ends in the file and, unless both are zeros, where `a` ends in its
// backing bytes too. Two real extents at 0 and 100, each 100 long, merge with origins 500 and 600
// but not with 500 and 700.
bool Coalescible(const VirtualExtent& a, const VirtualExtent& b) {
  if (a.kind != b.kind || a.start + a.length != b.start) return false;
  if (a.kind == EXTENT_ZERO) return true;
  return a.real == b.real && a.origin + a.length == b.origin;
}

}  // namespace

// Grows by doubling, in 64 bits so that the doubling cannot overflow, and is capped at what the
// 32-bit capacity holds: from 16 entries, a need of 40 gives 64. On failure the old array and
// capacity stay valid, and the session is marked out of memory.
bool ReserveExtents(VirtualSession* session, VirtualExtent** array, int32_t* capacity, int64_t needed) {
  if (needed <= *capacity) return true;
  int64_t grown = *capacity < 16 ? 16 : (int64_t)*capacity * 2;
  while (grown < needed) grown *= 2;
  if (grown > INT32_MAX) grown = INT32_MAX;
  if (needed > grown) {
    session->outOfMemory = true;
    return false;
  }
  void* moved = realloc(*array, (size_t)grown * sizeof(VirtualExtent));
  if (moved == nullptr) {
    session->outOfMemory = true;
    return false;
  }
  *array = static_cast<VirtualExtent*>(moved);
  *capacity = (int32_t)grown;
  return true;
}

// Makes room only; the caller advances arenaUsed. The arena may move here, so extents hold offsets
// into it, and a pointer taken before the call must not be used after it.
bool ReserveArena(VirtualSession* session, int64_t n) {
  int64_t needed = session->arenaUsed + n;
  if (needed <= session->arenaCapacity) return true;
  int64_t grown = session->arenaCapacity < kMinArena ? kMinArena : session->arenaCapacity * 2;
  while (grown < needed) grown *= 2;
  void* moved = realloc(session->arena, (size_t)grown);
  if (moved == nullptr) {
    session->outOfMemory = true;
    return false;
  }
  session->arena = static_cast<uint8_t*>(moved);
  session->arenaCapacity = grown;
  return true;
}

// Binary search for the last extent starting at or before `position`. An empty list gives 0 and a
// position past the end gives the last extent, so callers compare with the file's length or count
// first.
int32_t FindExtent(const VirtualFile* vf, int64_t position) {
  int32_t lo = 0, hi = vf->count - 1;
  while (lo < hi) {
    // Rounded up: with lo = 0 and hi = 1 a mid of 0 could leave lo unchanged and the loop would
    // not end.
    int32_t mid = lo + (hi - lo + 1) / 2;
    if (vf->extents[mid].start <= position) lo = mid; else hi = mid - 1;
  }
  return lo;
}

// [from, to) must lie within `e`. An extent at 100 with origin 5000, clipped to [130, 150), gets
// origin 5030 and length 20.
VirtualExtent Clip(const VirtualExtent& e, int64_t from, int64_t to) {
  VirtualExtent part = e;
  part.start = from;
  part.length = to - from;
  if (e.kind != EXTENT_ZERO) part.origin = e.origin + (from - e.start);
  return part;
}

// Merges neighbours among the extents lo to hi, both inclusive, after clamping them to the list.
// `w` is the last extent kept and goes on absorbing, so a whole run folds into one.
void CoalesceWindow(VirtualFile* vf, int32_t lo, int32_t hi) {
  if (lo < 0) lo = 0;
  if (hi > vf->count - 1) hi = vf->count - 1;
  if (lo >= hi) return;
  int32_t w = lo;
  for (int32_t r = lo + 1; r <= hi; ++r) {
    if (Coalescible(vf->extents[w], vf->extents[r])) {
      vf->extents[w].length += vf->extents[r].length;
    } else {
      vf->extents[++w] = vf->extents[r];
    }
  }
  int32_t removed = hi - w;
  if (removed == 0) return;
  memmove(vf->extents + w + 1, vf->extents + hi + 1, (size_t)(vf->count - hi - 1) * sizeof(VirtualExtent));
  vf->count -= removed;
}

// Puts `k` pieces over [at, at + n), their starts counted from `at`. They should cover the range
// in order, and must not point into this file's own extents, which may be reallocated here. The
// file can grow but never shrinks.
bool ReplaceRange(VirtualFile* vf, int64_t at, const VirtualExtent* pieces, int32_t k, int64_t n) {
  VirtualSession* session = vf->session;
  if (at > vf->length) {
    // A write beyond the end first fills the hole with zeros: length 100 and at 150 add a zero
    // extent [100, 150).
    VirtualExtent gap = {0, at - vf->length, 0, nullptr, EXTENT_ZERO};
    if (!ReplaceRange(vf, vf->length, &gap, 1, gap.length)) return false;
  }
  const int64_t end = at + n;
  int32_t first = at < vf->length ? FindExtent(vf, at) : vf->count;
  int32_t last = first;  // one past the last extent that the range touches
  while (last < vf->count && vf->extents[last].start < end) ++last;

  VirtualExtent left = {}, right = {};
  // One extent can give both remainders: replacing [40, 50) inside [0, 100) leaves [0, 40) and
  // [50, 100), so one entry becomes three with a single piece.
  bool hasLeft = first < last && vf->extents[first].start < at;
  bool hasRight = first < last && vf->extents[last - 1].start + vf->extents[last - 1].length > end;
  if (hasLeft) left = Clip(vf->extents[first], vf->extents[first].start, at);
  if (hasRight) {
    const VirtualExtent& e = vf->extents[last - 1];
    right = Clip(e, end, e.start + e.length);
  }
  // Only the overlapped part of written bytes becomes garbage; the remainders still refer to
  // theirs.
  for (int32_t i = first; i < last; ++i) {
    const VirtualExtent& e = vf->extents[i];
    if (e.kind != EXTENT_DATA) continue;
    int64_t from = e.start > at ? e.start : at;
    int64_t to = e.start + e.length < end ? e.start + e.length : end;
    session->arenaGarbage += to - from;
  }

  int32_t removed = last - first;
  int32_t inserted = (hasLeft ? 1 : 0) + k + (hasRight ? 1 : 0);
  if (!ReserveExtents(session, &vf->extents, &vf->capacity, (int64_t)vf->count - removed + inserted)) return false;
  memmove(vf->extents + first + inserted, vf->extents + last, (size_t)(vf->count - last) * sizeof(VirtualExtent));
  int32_t w = first;
  if (hasLeft) vf->extents[w++] = left;
  for (int32_t i = 0; i < k; ++i) {
    vf->extents[w] = pieces[i];
    vf->extents[w++].start = at + pieces[i].start;
  }
  if (hasRight) vf->extents[w++] = right;
  vf->count += inserted - removed;
  if (end > vf->length) vf->length = end;
  // The window takes in one extent on either side of the insertion, since those may now join with
  // it.
  CoalesceWindow(vf, first - 1, first + inserted);
  return true;
}

// Overwrites bytes already in the arena, adding neither extents nor garbage. The first loop checks
// that the whole range is written data, so a false return means nothing was changed.
bool WriteInPlace(VirtualFile* vf, int64_t at, const uint8_t* bytes, int64_t n) {
  if (at + n > vf->length) return false;
  int32_t first = FindExtent(vf, at);
  int32_t i = first;
  for (int64_t covered = at; covered < at + n; covered = vf->extents[i].start + vf->extents[i].length, ++i) {
    if (vf->extents[i].kind != EXTENT_DATA) return false;
  }
  for (int64_t done = 0; done < n; ++first) {
    const VirtualExtent& e = vf->extents[first];
    int64_t offset = at + done - e.start;
    int64_t part = e.length - offset < n - done ? e.length - offset : n - done;
    memcpy(vf->session->arena + e.origin + offset, bytes + done, (size_t)part);
    done += part;
  }
  return true;
}

// Call only when every piece in use is placed in a file: origins are rewritten just for the
// extents of the session's files, so a piece still in scratch or in a caller's hands would point
// at the wrong bytes.
void MaybeCompact(VirtualSession* session) {
  // At least half the arena must be garbage: with 3 MiB used, 1 MiB of garbage is left alone and
  // 1.5 MiB is compacted.
  if (session->arenaGarbage < kCompactAbove || session->arenaGarbage * 2 < session->arenaUsed) return;
  int64_t live = session->arenaUsed - session->arenaGarbage;
  int64_t capacity = live < kMinArena ? kMinArena : live;
  uint8_t* fresh = static_cast<uint8_t*>(malloc((size_t)capacity));
  if (fresh == nullptr) return;  // the old arena still serves
  int64_t used = 0;
  for (VirtualFile* vf = session->files; vf != nullptr; vf = vf->next) {
    for (int32_t i = 0; i < vf->count; ++i) {
      VirtualExtent& e = vf->extents[i];
      if (e.kind != EXTENT_DATA) continue;
      memcpy(fresh + used, session->arena + e.origin, (size_t)e.length);
      e.origin = used;
      used += e.length;
    }
    CoalesceWindow(vf, 0, vf->count - 1);  // neighbours in the file are now neighbours in the arena
  }
  free(session->arena);
  session->arena = fresh;
  session->arenaCapacity = capacity;
  session->arenaUsed = used;
  session->arenaGarbage = 0;
}

// The piece starts at 0, ready for ReplaceRange to shift it to its place. `bytes` must not lie in
// the arena, which may move before the copy.
bool AppendToArena(VirtualSession* session, const void* bytes, int64_t n, VirtualExtent* piece) {
  if (!ReserveArena(session, n)) return false;
  memcpy(session->arena + session->arenaUsed, bytes, (size_t)n);
  *piece = {0, n, session->arenaUsed, nullptr, EXTENT_DATA};
  session->arenaUsed += n;
  return true;
}

// Leaves the pieces of [at, at + n) in the session's scratch list, starts counted from `at`, where
// the next call overwrites them. Real and zero extents are copied as descriptions only; sharing
// written bytes would let WriteInPlace on one extent change the other.
bool CopyPieces(VirtualFile* vf, int64_t at, int64_t n) {
  VirtualSession* session = vf->session;
  const int64_t end = at + n;
  session->scratchCount = 0;
  for (int32_t i = n > 0 ? FindExtent(vf, at) : vf->count; i < vf->count && vf->extents[i].start < end; ++i) {
    if (!ReserveExtents(session, &session->scratch, &session->scratchCapacity, session->scratchCount + 1)) return false;
    VirtualExtent part = ClipTo(vf->extents[i], at, end);
    part.start -= at;
    session->scratch[session->scratchCount++] = part;
  }
  // Each byte of the arena belongs to one extent: written bytes are copied.
  for (int32_t i = 0; i < session->scratchCount; ++i) {
    VirtualExtent& part = session->scratch[i];
    if (part.kind != EXTENT_DATA) continue;
    if (!ReserveArena(session, part.length)) return false;
    // Both addresses are taken after ReserveArena, which may have moved the arena.
    memcpy(session->arena + session->arenaUsed, session->arena + part.origin, (size_t)part.length);
    part.origin = session->arenaUsed;
    session->arenaUsed += part.length;
  }
  return true;
}
