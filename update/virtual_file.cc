// The virtual file's methods, its session and the view of its extents. The
// extent list lives in virtual_extents.cc, the checksums in
// virtual_checksums.cc.
#include "update/virtual_file.h"

#include <cstdlib>
#include <cstring>

#include "update/virtual_extents.h"

namespace {

// Serves reads, writes, seeks and copies on a file that exists only as a list of extents. A read
// walks the extents and gathers bytes from real files, the arena or zeros. A write puts its bytes
// in the arena and splices an extent over the range, while a copy within one session splices
// extents alone. The files of a session share its arena, scratch list and failure flags, so once
// outOfMemory is set, reads and writes on all of them return -1.
extern const FileMethods kVirtualMethods;

int64_t VirtualRead(File* f, void* buffer, uint32_t n) {
  VirtualFile* vf = AsVirtual(f);
  VirtualSession* session = vf->session;
  if (vf->seekFailed || session->outOfMemory) return -1;
  int64_t available = vf->length - vf->position;
  // A read at or past the end delivers 0 bytes. FindExtent needs a position inside the file, so
  // the loop below calls it only when m is above 0.
  int64_t m = available <= 0 ? 0 : available < n ? available : n;
  const int64_t at = vf->position, end = at + m;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (int32_t i = m > 0 ? FindExtent(vf, at) : vf->count; i < vf->count && vf->extents[i].start < end; ++i) {
    const VirtualExtent& e = vf->extents[i];
    // With extents [0, 100) and [100, 150), a read of 20 bytes at 90 takes 90 to 100 into out + 0,
    // then 100 to 110 into out + 10.
    VirtualExtent part = ClipTo(e, at, end);
    uint8_t* to = out + (part.start - at);
    if (e.kind == EXTENT_ZERO) {
      memset(to, 0, (size_t)part.length);
    } else if (e.kind == EXTENT_DATA) {
      memcpy(to, session->arena + part.origin, (size_t)part.length);
    } else if (!ReadItemAt(e.real, part.origin, to, (uint32_t)part.length)) {
      // The position has not moved yet, though earlier parts of the buffer may already be filled.
      RecordFailedRead(session, e.real);
      return -1;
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
  // New arena space is used only when some byte of the range is not yet written data. The piece
  // starts at 0 because ReplaceRange counts starts from `at`.
  if (!WriteInPlace(vf, at, static_cast<const uint8_t*>(buffer), n)) {
    VirtualExtent piece;
    if (!AppendToArena(session, buffer, n, &piece) || !ReplaceRange(vf, at, &piece, 1, n)) return -1;
  }
  vf->position = at + n;
  MaybeCompact(session);
  return n;
}

bool VirtualSeek(File* f, int64_t position) {
  VirtualFile* vf = AsVirtual(f);
  // A negative position makes reads and writes fail until a later seek succeeds; the old position
  // is kept. Seeking past the end is accepted, and a write there fills the gap with zeros.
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
    // The arena is shared and outlives this file, so its data bytes are only counted as garbage
    // for a later MaybeCompact.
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

// A copy from a file of the same session takes the extents of its range:
// positioned and failing as the copy through the buffer would (the source's
// range must be whole), it reads and writes no byte.
CopyResult VirtualCopyIn(File* to, int64_t toPosition, File* from, int64_t fromPosition, uint32_t n, void* buffer) {
  VirtualFile* vt = AsVirtual(to);
  if (!IsVirtualFile(from) || AsVirtual(from)->session != vt->session)
    return CopyThroughBuffer(to, toPosition, from, fromPosition, n, buffer);
  VirtualFile* vf = AsVirtual(from);
  VirtualSession* session = vt->session;
  if (fromPosition != kAtPosition && !VirtualSeek(from, fromPosition)) return COPY_READ_FAILED;
  if (vf->seekFailed || session->outOfMemory) return COPY_READ_FAILED;
  const int64_t at = vf->position, available = vf->length - at;
  if (available < (int64_t)n) {
    // With length 100, position 95 and n 10, the copy fails but leaves the source at 100, as a
    // short read would.
    if (available > 0) vf->position = vf->length;
    return COPY_READ_FAILED;
  }
  // The pieces are gathered before the target changes, so source and target ranges may overlap in
  // one file.
  if (!CopyPieces(vf, at, n)) return COPY_READ_FAILED;
  // The source moves first, which matters when both are the same file: copying 10 bytes from 0 to
  // kAtPosition writes at 10.
  vf->position = at + n;

  if (toPosition != kAtPosition && !VirtualSeek(to, toPosition)) return COPY_WRITE_FAILED;
  if (vt->seekFailed) return COPY_WRITE_FAILED;
  if (n == 0) return COPY_DONE;
  const int64_t into = vt->position;
  ForgetKnownChecksums(vt, into, n);
  if (!ReplaceRange(vt, into, session->scratch, session->scratchCount, n)) return COPY_WRITE_FAILED;
  // The target now owns these pieces; the list is emptied before MaybeCompact can move the arena
  // bytes their offsets refer to.
  session->scratchCount = 0;
  vt->position = into + n;
  MaybeCompact(session);
  return COPY_DONE;
}

const FileMethods kVirtualMethods = {VirtualRead,   VirtualWrite, VirtualSeek,  VirtualTell,
                                     VirtualLength, VirtualClose, VirtualCopyIn};

}  // namespace

void VirtualSessionInit(VirtualSession* session) { memset(session, 0, sizeof *session); }

// The files list, failedRead and outOfMemory are left as they are, so failures can still be read
// afterwards.
void VirtualSessionRelease(VirtualSession* session) {
  free(session->arena);
  free(session->scratch);
  free(session->knownReal);
  session->arena = nullptr;
  session->scratch = nullptr;
  session->knownReal = nullptr;
  session->knownRealCount = session->knownRealCapacity = 0;
  session->arenaUsed = session->arenaCapacity = session->arenaGarbage = 0;
  session->scratchCount = session->scratchCapacity = 0;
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
  // The file joins the session only once nothing more can fail, so the error paths have nothing to
  // unlink.
  vf->next = session->files;
  session->files = vf;
  return &vf->base;
}

// The address of the method table identifies a virtual file, so this must be checked before
// AsVirtual is applied to an arbitrary File.
bool IsVirtualFile(File* file) { return file->methods == &kVirtualMethods; }

int32_t VirtualExtentCount(File* file) { return AsVirtual(file)->count; }

VirtualExtentView VirtualExtentAt(File* file, int32_t index) {
  const VirtualFile* vf = AsVirtual(file);
  const VirtualExtent& e = vf->extents[index];
  VirtualExtentView view = {(ExtentKind)e.kind, e.start, e.length, nullptr, 0, nullptr};
  if (e.kind == EXTENT_REAL) {
    view.real = e.real;
    view.origin = e.origin;
  }
  // This points straight into the arena, which may move when it grows or is compacted.
  if (e.kind == EXTENT_DATA) view.bytes = vf->session->arena + e.origin;
  return view;
}
