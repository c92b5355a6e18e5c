// The checksums of a virtual file: of the whole file, combined from the
// notes of ranges whose checksum is known, and of ranges at once, the bytes
// of its real extents read by several workers.
#include "update/virtual_file.h"

#include <cstdlib>

#include "checksum/crc.h"
#include "checksum/crc_combine.h"
#include "update/virtual_extents.h"

void ForgetKnownChecksums(VirtualFile* vf, int64_t at, int64_t n) {
  int32_t kept = 0;
  for (int32_t i = 0; i < vf->knownCount; ++i) {
    const KnownChecksum& k = vf->known[i];
    if (k.start < at + n && at < k.start + k.length) continue;
    vf->known[kept++] = k;
  }
  vf->knownCount = kept;
}

namespace {

// The register after the bytes [from, to) of the file, extent by extent.
bool UpdateOverRange(VirtualFile* vf, int64_t from, int64_t to, uint8_t* buffer, uint32_t* crcRegister) {
  VirtualSession* session = vf->session;
  for (int32_t i = from < to ? FindExtent(vf, from) : vf->count; i < vf->count && vf->extents[i].start < to; ++i) {
    const VirtualExtent& e = vf->extents[i];
    const VirtualExtent part = ClipTo(e, from, to);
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
  if (!IsVirtualFile(file)) return false;
  VirtualFile* vf = AsVirtual(file);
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
  if (!IsVirtualFile(file)) return;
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

void VirtualKnowRealRange(VirtualSession* session, File* real, int64_t origin, int64_t length, uint32_t checksum) {
  if (length <= 0 || origin < 0) return;
  if (session->knownRealCount == session->knownRealCapacity) {
    if (session->knownRealCapacity >= (1 << 24)) return;
    int32_t grown = session->knownRealCapacity < 16 ? 16 : session->knownRealCapacity * 2;
    void* moved = realloc(session->knownReal, (size_t)grown * sizeof(KnownRealRange));
    if (moved == nullptr) return;  // the bytes are read instead
    session->knownReal = static_cast<KnownRealRange*>(moved);
    session->knownRealCapacity = grown;
  }
  session->knownReal[session->knownRealCount++] = {real, origin, length, CRCRegisterOf(checksum)};
}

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
  bool known;  // EXTENT_REAL: its register is known (VirtualKnowRealRange), not read
};

// The known register of exactly the bytes [origin, origin + length) of
// `real`, if the session has one.
bool KnownRegisterOf(const VirtualSession* session, File* real, int64_t origin, int64_t length, uint32_t* crcRegister) {
  for (int32_t i = 0; i < session->knownRealCount; ++i) {
    const KnownRealRange& k = session->knownReal[i];
    if (k.real != real || k.origin != origin || k.length != length) continue;
    *crcRegister = k.crcRegister;
    return true;
  }
  return false;
}

// Whether failure `a` comes before failure `b` in the order of the ranges.
bool Earlier(const RangesFailure& a, const RangesFailure& b) {
  return a.range < b.range || (a.range == b.range && a.offset < b.offset);
}

// The real parts of one real file, read as ranges of their own. A failure
// is given as a range of the virtual file and an offset in it.
RangesResult ChecksumRealParts(File* real, const RangePart* parts, int64_t partCount, ChecksumRange* realRanges,
                               int32_t workers, RangesFailure* failure) {
  int32_t n = 0;
  int64_t bytes = 0;
  for (int64_t p = 0; p < partCount; ++p) {
    if (parts[p].kind == EXTENT_REAL && parts[p].real == real && !parts[p].known) {
      ++n;
      bytes += parts[p].length;
    }
  }
  // The workers this file's own bytes are worth (the patch's few new
  // resources beside the archive's many unchanged ones).
  if (ChecksumWorkersFor(bytes) < workers) workers = ChecksumWorkersFor(bytes);
  ChecksumRange* own = static_cast<ChecksumRange*>(malloc((size_t)n * sizeof(ChecksumRange) + 1));
  int64_t* from = static_cast<int64_t*>(malloc((size_t)n * sizeof(int64_t) + 1));
  if (own == nullptr || from == nullptr) {
    free(own);
    free(from);
    return RANGES_REFUSED;
  }
  int32_t k = 0;
  for (int64_t p = 0; p < partCount; ++p) {
    if (parts[p].kind != EXTENT_REAL || parts[p].real != real || parts[p].known) continue;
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
      const VirtualExtent part = ClipTo(e, from, to);
      RangePart& made = parts[p++];
      made = {r,         part.start - from, part.length, part.origin,
              part.real, part.kind == EXTENT_REAL ? slots++ : -1, part.kind, false};
      if (part.kind == EXTENT_REAL &&
          KnownRegisterOf(vf->session, part.real, part.origin, part.length, &realRanges[made.slot].crcRegister))
        made.known = true;
    }
  }
  // Each real file once (the installed archive, the patch); of failures in
  // both, the one that comes first.
  RangesFailure first = {count, 0};
  File* failedFile = nullptr;
  for (int64_t q = 0; result != RANGES_REFUSED && q < partCount; ++q) {
    if (parts[q].kind != EXTENT_REAL || parts[q].known) continue;
    bool seen = false;
    for (int64_t earlier = 0; earlier < q && !seen; ++earlier)
      seen = parts[earlier].kind == EXTENT_REAL && !parts[earlier].known && parts[earlier].real == parts[q].real;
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
