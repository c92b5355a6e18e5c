// The virtual file of the readiness check: extents over real files and a
// small arena of written bytes.
//
// The extents of a file cover [0, length) in order without gaps; each knows
// its start, so a write, which replaces a range by one of the same length,
// leaves every other extent's start as it was. Every byte of the arena
// belongs to at most one extent (bytes moved through the copy buffer are
// copied, never shared), so a write over written bytes can go in place: the
// tables of the bitmap collections, rebased again after every move, do not
// make the arena grow.
#include "update/virtual_file.h"

#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "checksum/crc_combine.h"

struct VirtualExtent {
  int64_t start;   // position in the file (in the copy buffer's record: from the buffer's start)
  int64_t length;
  int64_t origin;  // EXTENT_REAL: position in `real`; EXTENT_DATA: offset in the arena
  File* real;
  uint8_t kind;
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

namespace {

constexpr int64_t kMinArena = 65536;
// Compaction pays off only once the garbage is worth a copy of the rest.
constexpr int64_t kCompactAbove = 1 << 20;

extern const FileMethods kVirtualMethods;

VirtualFile* AsVirtual(File* f) { return reinterpret_cast<VirtualFile*>(f); }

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

// Room for n more bytes at the arena's end; the arena may move.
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

bool Coalescible(const VirtualExtent& a, const VirtualExtent& b) {
  if (a.kind != b.kind || a.start + a.length != b.start) return false;
  if (a.kind == EXTENT_ZERO) return true;
  return a.real == b.real && a.origin + a.length == b.origin;
}

// The extent that holds byte `position` (< the file's length).
int32_t FindExtent(const VirtualFile* vf, int64_t position) {
  int32_t lo = 0, hi = vf->count - 1;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo + 1) / 2;
    if (vf->extents[mid].start <= position) lo = mid; else hi = mid - 1;
  }
  return lo;
}

// The part [from, to) of an extent, as an extent of its own.
VirtualExtent Clip(const VirtualExtent& e, int64_t from, int64_t to) {
  VirtualExtent part = e;
  part.start = from;
  part.length = to - from;
  if (e.kind != EXTENT_ZERO) part.origin = e.origin + (from - e.start);
  return part;
}

// Merges neighbours among extents [lo, hi] of the file.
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

// Replaces [at, at + n) by `pieces` (starts counted from `at`, lengths
// adding up to n), lengthening the file where the range reaches past its
// end; a gap before `at` reads as zeros, as on a real file.
bool ReplaceRange(VirtualFile* vf, int64_t at, const VirtualExtent* pieces, int32_t k, int64_t n) {
  VirtualSession* session = vf->session;
  if (at > vf->length) {
    VirtualExtent gap = {0, at - vf->length, 0, nullptr, EXTENT_ZERO};
    if (!ReplaceRange(vf, vf->length, &gap, 1, gap.length)) return false;
  }
  const int64_t end = at + n;
  int32_t first = at < vf->length ? FindExtent(vf, at) : vf->count;
  int32_t last = first;  // one past the last extent that the range touches
  while (last < vf->count && vf->extents[last].start < end) ++last;

  VirtualExtent left = {}, right = {};
  bool hasLeft = first < last && vf->extents[first].start < at;
  bool hasRight = first < last && vf->extents[last - 1].start + vf->extents[last - 1].length > end;
  if (hasLeft) left = Clip(vf->extents[first], vf->extents[first].start, at);
  if (hasRight) {
    const VirtualExtent& e = vf->extents[last - 1];
    right = Clip(e, end, e.start + e.length);
  }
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
  CoalesceWindow(vf, first - 1, first + inserted);
  return true;
}

// Writes the bytes into the arena where [at, at + n) is written bytes
// already; false when any part of the range is not.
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

// Copies the live bytes of the arena into a fresh one, in file order, once
// most of it is garbage. Never while the copy buffer's record refers to it.
void MaybeCompact(VirtualSession* session) {
  if (session->pendingValid || session->arenaGarbage < kCompactAbove || session->arenaGarbage * 2 < session->arenaUsed)
    return;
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

// Drops every known checksum of a range that [at, at + n) touches: before
// a write changes a byte, so that no note outlives the bytes it stands for.
void ForgetKnownChecksums(VirtualFile* vf, int64_t at, int64_t n) {
  int32_t kept = 0;
  for (int32_t i = 0; i < vf->knownCount; ++i) {
    const KnownChecksum& k = vf->known[i];
    if (k.start < at + n && at < k.start + k.length) continue;
    vf->known[kept++] = k;
  }
  vf->knownCount = kept;
}

void RecordFailedRead(VirtualSession* session, File* real) {
  if (session->failedRead == nullptr) session->failedRead = real;
}

int64_t VirtualRead(File* f, void* buffer, uint32_t n) {
  VirtualFile* vf = AsVirtual(f);
  VirtualSession* session = vf->session;
  if (vf->seekFailed || session->outOfMemory) return -1;
  int64_t available = vf->length - vf->position;
  int64_t m = available <= 0 ? 0 : available < n ? available : n;
  const int64_t at = vf->position, end = at + m;
  int32_t first = m > 0 ? FindExtent(vf, at) : vf->count;

  if (buffer == session->copyBuffer) {
    session->pendingCount = 0;
    session->pendingValid = false;
    for (int32_t i = first; i < vf->count && vf->extents[i].start < end; ++i) {
      const VirtualExtent& e = vf->extents[i];
      if (!ReserveExtents(session, &session->pending, &session->pendingCapacity, session->pendingCount + 1)) return -1;
      VirtualExtent part = Clip(e, e.start > at ? e.start : at, e.start + e.length < end ? e.start + e.length : end);
      part.start -= at;
      session->pending[session->pendingCount++] = part;
    }
    session->pendingLength = (uint32_t)m;
    session->pendingValid = true;
  } else {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int32_t i = first; i < vf->count && vf->extents[i].start < end; ++i) {
      const VirtualExtent& e = vf->extents[i];
      VirtualExtent part = Clip(e, e.start > at ? e.start : at, e.start + e.length < end ? e.start + e.length : end);
      uint8_t* to = out + (part.start - at);
      if (e.kind == EXTENT_ZERO) {
        memset(to, 0, (size_t)part.length);
      } else if (e.kind == EXTENT_DATA) {
        memcpy(to, session->arena + part.origin, (size_t)part.length);
      } else if (!ReadItemAt(e.real, part.origin, to, (uint32_t)part.length)) {
        RecordFailedRead(session, e.real);
        return -1;
      }
    }
  }
  vf->position = end > at ? end : at;
  return m;
}

int64_t VirtualWrite(File* f, const void* buffer, uint32_t n) {
  VirtualFile* vf = AsVirtual(f);
  VirtualSession* session = vf->session;
  if (vf->seekFailed || session->outOfMemory) return -1;
  if (n == 0) return 0;
  const int64_t at = vf->position;
  ForgetKnownChecksums(vf, at, n);

  if (buffer == session->copyBuffer && session->pendingValid) {
    // The buffer holds no bytes, only the record of the read that filled it.
    session->pendingValid = false;
    if (session->pendingLength != n) return -1;
    for (int32_t i = 0; i < session->pendingCount; ++i) {
      VirtualExtent& part = session->pending[i];
      if (part.kind != EXTENT_DATA) continue;
      if (!ReserveArena(session, part.length)) return -1;
      memcpy(session->arena + session->arenaUsed, session->arena + part.origin, (size_t)part.length);
      part.origin = session->arenaUsed;
      session->arenaUsed += part.length;
    }
    if (!ReplaceRange(vf, at, session->pending, session->pendingCount, n)) return -1;
  } else if (!WriteInPlace(vf, at, static_cast<const uint8_t*>(buffer), n)) {
    if (!ReserveArena(session, n)) return -1;
    memcpy(session->arena + session->arenaUsed, buffer, n);
    VirtualExtent piece = {0, n, session->arenaUsed, nullptr, EXTENT_DATA};
    session->arenaUsed += n;
    if (!ReplaceRange(vf, at, &piece, 1, n)) return -1;
  }
  vf->position = at + n;
  MaybeCompact(session);
  return n;
}

bool VirtualSeek(File* f, int64_t position) {
  VirtualFile* vf = AsVirtual(f);
  vf->seekFailed = position < 0;
  if (!vf->seekFailed) vf->position = position;
  return !vf->seekFailed;
}

int64_t VirtualTell(File* f) { return AsVirtual(f)->position; }

int64_t VirtualLength(File* f) { return AsVirtual(f)->length; }

bool VirtualClose(File* f) {
  VirtualFile* vf = AsVirtual(f);
  VirtualSession* session = vf->session;
  for (int32_t i = 0; i < vf->count; ++i) {
    if (vf->extents[i].kind == EXTENT_DATA) session->arenaGarbage += vf->extents[i].length;
  }
  for (VirtualFile** link = &session->files; *link != nullptr; link = &(*link)->next) {
    if (*link == vf) {
      *link = vf->next;
      break;
    }
  }
  free(vf->extents);
  free(vf->known);
  free(vf);
  return true;
}

const FileMethods kVirtualMethods = {VirtualRead, VirtualWrite, VirtualSeek, VirtualTell, VirtualLength, VirtualClose};

}  // namespace

void VirtualSessionInit(VirtualSession* session, uint8_t* copyBuffer) {
  memset(session, 0, sizeof *session);
  session->copyBuffer = copyBuffer;
}

void VirtualSessionRelease(VirtualSession* session) {
  free(session->arena);
  free(session->pending);
  session->arena = nullptr;
  session->pending = nullptr;
  session->arenaUsed = session->arenaCapacity = session->arenaGarbage = 0;
  session->pendingCount = session->pendingCapacity = 0;
  session->pendingValid = false;
}

File* OpenVirtualFile(VirtualSession* session, File* real, int64_t length) {
  VirtualFile* vf = static_cast<VirtualFile*>(calloc(1, sizeof(VirtualFile)));
  if (vf == nullptr) return nullptr;
  vf->base.methods = &kVirtualMethods;
  vf->session = session;
  if (length > 0) {
    if (!ReserveExtents(session, &vf->extents, &vf->capacity, 1)) {
      free(vf);
      return nullptr;
    }
    vf->extents[0] = {0, length, 0, real, EXTENT_REAL};
    vf->count = 1;
    vf->length = length;
  }
  vf->next = session->files;
  session->files = vf;
  return &vf->base;
}

namespace {

// The register after the bytes [from, to) of the file, extent by extent.
bool UpdateOverRange(VirtualFile* vf, int64_t from, int64_t to, uint8_t* buffer, uint32_t* crcRegister) {
  VirtualSession* session = vf->session;
  for (int32_t i = from < to ? FindExtent(vf, from) : vf->count; i < vf->count && vf->extents[i].start < to; ++i) {
    const VirtualExtent& e = vf->extents[i];
    const VirtualExtent part =
        Clip(e, e.start > from ? e.start : from, e.start + e.length < to ? e.start + e.length : to);
    if (part.kind == EXTENT_DATA) {
      *crcRegister = CRCUpdateFast(session->arena + part.origin, (uint64_t)part.length, *crcRegister);
      continue;
    }
    if (part.kind == EXTENT_ZERO) {
      *crcRegister = CRCZeroBytes(*crcRegister, (uint64_t)part.length);
      continue;
    }
    if (!FileSeek(part.real, part.origin)) {
      RecordFailedRead(session, part.real);
      return false;
    }
    for (int64_t left = part.length; left > 0;) {
      uint32_t piece = left < (int64_t)kCRCBlock ? (uint32_t)left : kCRCBlock;
      if (!ReadItem(part.real, buffer, piece)) {
        RecordFailedRead(session, part.real);
        return false;
      }
      *crcRegister = CRCUpdateFast(buffer, piece, *crcRegister);
      left -= piece;
    }
  }
  return true;
}

// In order of their starts (a shell sort: a few hundred notes).
void SortKnown(VirtualFile* vf) {
  for (int32_t gap = vf->knownCount / 2; gap > 0; gap /= 2) {
    for (int32_t i = gap; i < vf->knownCount; ++i) {
      KnownChecksum moving = vf->known[i];
      int32_t j = i;
      for (; j >= gap && vf->known[j - gap].start > moving.start; j -= gap) vf->known[j] = vf->known[j - gap];
      vf->known[j] = moving;
    }
  }
}

}  // namespace

bool VirtualFileCRC(File* file, uint8_t* buffer, uint32_t* checksum) {
  if (file->methods != &kVirtualMethods) return false;
  VirtualFile* vf = AsVirtual(file);
  VirtualSession* session = vf->session;
  if (buffer == session->copyBuffer) session->pendingValid = false;  // the buffer now holds real bytes
  // The bytes in front of each known range are read, the range itself is
  // combined from its checksum; a note overlapping one already taken is
  // passed over, and its bytes are read with the rest.
  SortKnown(vf);
  uint32_t crcRegister = 0xFFFFFFFFu;
  int64_t at = 0;
  for (int32_t i = 0; i < vf->knownCount; ++i) {
    const KnownChecksum& k = vf->known[i];
    if (k.start < at || k.start + k.length > vf->length) continue;
    if (!UpdateOverRange(vf, at, k.start, buffer, &crcRegister)) return false;
    crcRegister = CRCAppendRange(crcRegister, k.crcRegister, (uint64_t)k.length);
    at = k.start + k.length;
  }
  if (!UpdateOverRange(vf, at, vf->length, buffer, &crcRegister)) return false;
  *checksum = CRCFinish(crcRegister);
  return true;
}

void VirtualNoteChecksum(File* file, int64_t start, int64_t length, uint32_t checksum) {
  if (file->methods != &kVirtualMethods) return;
  VirtualFile* vf = AsVirtual(file);
  if (start < 0 || length <= 0 || start + length > vf->length) return;
  if (vf->knownCount == vf->knownCapacity) {
    if (vf->knownCapacity >= (1 << 24)) return;  // far more than any archive has resources
    int32_t grown = vf->knownCapacity < 16 ? 16 : vf->knownCapacity * 2;
    void* moved = realloc(vf->known, (size_t)grown * sizeof(KnownChecksum));
    if (moved == nullptr) return;  // the bytes are read instead
    vf->known = static_cast<KnownChecksum*>(moved);
    vf->knownCapacity = grown;
  }
  vf->known[vf->knownCount++] = {start, length, CRCRegisterOf(checksum)};
}

bool IsVirtualFile(File* file) { return file->methods == &kVirtualMethods; }

namespace {

// A part of a range: an extent, or the part of one, that the range covers.
struct RangePart {
  int32_t range;
  int64_t offset;  // from the range's start
  int64_t length;
  int64_t origin;  // EXTENT_REAL: in `real`; EXTENT_DATA: in the arena
  File* real;
  int32_t slot;  // EXTENT_REAL: its place among the real parts
  uint8_t kind;
};

// Whether failure `a` comes before failure `b` in the order of the ranges.
bool Earlier(const RangesFailure& a, const RangesFailure& b) {
  return a.range < b.range || (a.range == b.range && a.offset < b.offset);
}

// The real parts of one real file, read as ranges of their own. A failure
// is given as a range of the virtual file and an offset in it.
RangesResult ChecksumRealParts(File* real, const RangePart* parts, int64_t partCount, ChecksumRange* realRanges,
                               int32_t workers, RangesFailure* failure) {
  int32_t n = 0;
  for (int64_t p = 0; p < partCount; ++p) {
    if (parts[p].kind == EXTENT_REAL && parts[p].real == real) ++n;
  }
  ChecksumRange* own = static_cast<ChecksumRange*>(malloc((size_t)n * sizeof(ChecksumRange) + 1));
  int64_t* from = static_cast<int64_t*>(malloc((size_t)n * sizeof(int64_t) + 1));
  if (own == nullptr || from == nullptr) {
    free(own);
    free(from);
    return RANGES_REFUSED;
  }
  int32_t k = 0;
  for (int64_t p = 0; p < partCount; ++p) {
    if (parts[p].kind != EXTENT_REAL || parts[p].real != real) continue;
    from[k] = p;
    own[k++] = {parts[p].origin, parts[p].length, 0};
  }
  RangesFailure ownFailure = {0, 0};
  RangesResult result = ChecksumRanges(real, own, n, workers, &ownFailure);
  if (result == RANGES_DONE) {
    for (k = 0; k < n; ++k) realRanges[parts[from[k]].slot] = own[k];
  }
  if (result == RANGES_FAILED) {
    const RangePart& part = parts[from[ownFailure.range]];
    *failure = {part.range, part.offset + ownFailure.offset};
  }
  free(own);
  free(from);
  return result;
}

}  // namespace

RangesResult VirtualChecksumRanges(File* file, ChecksumRange* ranges, int32_t count, int32_t workers,
                                   RangesFailure* failure) {
  if (!IsVirtualFile(file)) return RANGES_REFUSED;
  VirtualFile* vf = AsVirtual(file);
  int64_t partCount = 0;
  for (int32_t r = 0; r < count; ++r) {
    const int64_t from = ranges[r].start, to = from + ranges[r].length;
    if (from < 0 || ranges[r].length < 0 || to > vf->length) return RANGES_REFUSED;
    for (int32_t i = from < to ? FindExtent(vf, from) : vf->count; i < vf->count && vf->extents[i].start < to; ++i)
      ++partCount;
  }
  RangePart* parts = static_cast<RangePart*>(malloc((size_t)partCount * sizeof(RangePart) + 1));
  ChecksumRange* realRanges = static_cast<ChecksumRange*>(malloc((size_t)partCount * sizeof(ChecksumRange) + 1));
  RangesResult result = parts != nullptr && realRanges != nullptr ? RANGES_DONE : RANGES_REFUSED;
  int64_t p = 0;
  int32_t slots = 0;
  for (int32_t r = 0; result == RANGES_DONE && r < count; ++r) {
    const int64_t from = ranges[r].start, to = from + ranges[r].length;
    for (int32_t i = from < to ? FindExtent(vf, from) : vf->count; i < vf->count && vf->extents[i].start < to; ++i) {
      const VirtualExtent& e = vf->extents[i];
      const VirtualExtent part =
          Clip(e, e.start > from ? e.start : from, e.start + e.length < to ? e.start + e.length : to);
      parts[p++] = {r,           part.start - from, part.length, part.origin,
                    part.real,   part.kind == EXTENT_REAL ? slots++ : -1, part.kind};
    }
  }
  // Each real file once (the installed archive, the patch); of failures in
  // both, the one that comes first.
  RangesFailure first = {count, 0};
  File* failedFile = nullptr;
  for (int64_t q = 0; result != RANGES_REFUSED && q < partCount; ++q) {
    if (parts[q].kind != EXTENT_REAL) continue;
    bool seen = false;
    for (int64_t earlier = 0; earlier < q && !seen; ++earlier)
      seen = parts[earlier].kind == EXTENT_REAL && parts[earlier].real == parts[q].real;
    if (seen) continue;
    RangesFailure found = {0, 0};
    RangesResult one = ChecksumRealParts(parts[q].real, parts, partCount, realRanges, workers, &found);
    if (one == RANGES_REFUSED) result = RANGES_REFUSED;
    if (one == RANGES_FAILED) {
      result = RANGES_FAILED;
      if (Earlier(found, first)) {
        first = found;
        failedFile = parts[q].real;
      }
    }
  }
  if (result == RANGES_FAILED) {
    RecordFailedRead(vf->session, failedFile);
    if (failure != nullptr) *failure = first;
  }
  // The parts come in range order: each joins its range's register.
  for (int32_t r = 0; result == RANGES_DONE && r < count; ++r) ranges[r].crcRegister = 0xFFFFFFFFu;
  for (int64_t q = 0; result == RANGES_DONE && q < partCount; ++q) {
    const RangePart& part = parts[q];
    uint32_t* crcRegister = &ranges[part.range].crcRegister;
    if (part.kind == EXTENT_REAL) {
      *crcRegister = CRCAppendRange(*crcRegister, realRanges[part.slot].crcRegister, (uint64_t)part.length);
    } else if (part.kind == EXTENT_DATA) {
      *crcRegister = CRCUpdateFast(vf->session->arena + part.origin, (uint64_t)part.length, *crcRegister);
    } else {
      *crcRegister = CRCZeroBytes(*crcRegister, (uint64_t)part.length);
    }
  }
  free(parts);
  free(realRanges);
  return result;
}

int32_t VirtualExtentCount(File* file) { return AsVirtual(file)->count; }

VirtualExtentView VirtualExtentAt(File* file, int32_t index) {
  const VirtualFile* vf = AsVirtual(file);
  const VirtualExtent& e = vf->extents[index];
  VirtualExtentView view = {(ExtentKind)e.kind, e.start, e.length, nullptr, 0, nullptr};
  if (e.kind == EXTENT_REAL) {
    view.real = e.real;
    view.origin = e.origin;
  }
  if (e.kind == EXTENT_DATA) view.bytes = vf->session->arena + e.origin;
  return view;
}

void VirtualForgetCopyBuffer(File* file) { AsVirtual(file)->session->pendingValid = false; }
