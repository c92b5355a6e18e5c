// The one-pass writer of an archive in place (update/inplace_writer.h).
//
// The moves within the archive are cut into pieces of at most one buffer
// (a move by less, into pieces of its distance).
// Piece a must be read before piece b is written wherever a's source
// overlaps b's destination; each piece counts the pieces it waits for. The
// order is worked out first, as a list of steps: a piece that waits for
// nobody is moved (read, then written); when every piece left waits for
// another, they wait in a circle, and one of them is read into a staging
// slot, which lets the pieces that waited for it go on; it is written from
// the slot once nobody reads its destination any more. Then the steps are
// carried out, and the bytes from outside the archive written behind them.
#include "update/inplace_writer.h"

#include <cstdlib>
#include <cstring>

namespace {

// The staging slots are at most this many, and the pieces, when cut
// smaller, no smaller than a 64th of the buffer.
const int32_t kMaxSlots = 1024;
// Smaller pieces are cut only while they number no more than this, so that
// the order's memory stays small (about 84 bytes a piece).
const int64_t kMaxSmallPieces = 1 << 15;
// Moves are cut to their distance only while the pieces number no more
// than this (about 2 MB of order), so that the pass stays within its
// memory whatever the archive's length.
const int64_t kMaxCutPieces = 24576;
uint32_t MinimumPiece(uint32_t bufferSize) { return bufferSize / 64 > 0 ? bufferSize / 64 : 1; }

// How many waiting pieces are weighed for staging at a time.
const int32_t kStagingCandidates = 256;

enum PieceState : uint8_t { PIECE_PENDING, PIECE_STAGED, PIECE_DONE };

struct Piece {
  int64_t source;
  int64_t destination;
  int64_t length;
  int32_t waiting;  // pieces whose source this one's destination overlaps, not yet read
  int32_t slot;     // PIECE_STAGED: the staging slot holding its bytes
  uint8_t state;
};

// A piece's place in the order of sources (sources may overlap).
struct SourceKey {
  int64_t source;
  int32_t piece;
};

enum StepKind : uint8_t { STEP_MOVE, STEP_STAGE, STEP_UNSTAGE };

struct Step {
  int32_t piece;
  int32_t slot;
  uint8_t kind;
};

struct Order {
  Piece* pieces;  // in order of destination: destinations never overlap
  int32_t count;
  SourceKey* bySource;
  uint32_t pieceSize;  // the pieces are cut to this length
  int64_t longest;     // no piece is longer
  int32_t* ready;   // pieces that wait for nobody, first in first out
  int32_t readyHead;
  int32_t readyTail;
  bool* slotUsed;
  int32_t slots;
  Step* steps;
  int32_t stepCount;
  int32_t left;  // pieces not yet written
};

int CompareSources(const void* a, const void* b) {
  const SourceKey* x = static_cast<const SourceKey*>(a);
  const SourceKey* y = static_cast<const SourceKey*>(b);
  if (x->source != y->source) return x->source < y->source ? -1 : 1;
  return x->piece - y->piece;
}

bool Overlap(int64_t a, int64_t aLength, int64_t b, int64_t bLength) { return a < b + bLength && b < a + aLength; }

// The first piece whose destination ends after `position`.
int32_t FirstDestinationAfter(const Order& order, int64_t position) {
  int32_t lo = 0, hi = order.count;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    const Piece& p = order.pieces[mid];
    if (p.destination + p.length <= position) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// The first key whose source is at or after `position`.
int32_t FirstSourceFrom(const Order& order, int64_t position) {
  int32_t lo = 0, hi = order.count;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (order.bySource[mid].source < position) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// The number of other pieces whose source overlaps piece b's destination.
int32_t CountReaders(const Order& order, int32_t b) {
  const Piece& target = order.pieces[b];
  int32_t readers = 0;
  for (int32_t k = FirstSourceFrom(order, target.destination - order.longest + 1); k < order.count; ++k) {
    const SourceKey& key = order.bySource[k];
    if (key.source >= target.destination + target.length) break;
    const Piece& reader = order.pieces[key.piece];
    if (key.piece != b && Overlap(reader.source, reader.length, target.destination, target.length)) ++readers;
  }
  return readers;
}

void AddStep(Order* order, int32_t piece, int32_t slot, StepKind kind) {
  order->steps[order->stepCount++] = {piece, slot, kind};
}

// Piece a has been read: the pieces whose destination its source overlaps
// wait for it no more. A staged piece nobody waits for is written at once,
// to free its slot.
void Release(Order* order, int32_t a) {
  const Piece& read = order->pieces[a];
  for (int32_t b = FirstDestinationAfter(*order, read.source); b < order->count; ++b) {
    Piece& p = order->pieces[b];
    if (p.destination >= read.source + read.length) break;
    if (b == a || p.state == PIECE_DONE) continue;
    if (--p.waiting > 0) continue;
    if (p.state == PIECE_PENDING) {
      order->ready[order->readyTail++] = b;
    } else {
      AddStep(order, b, p.slot, STEP_UNSTAGE);
      order->slotUsed[p.slot] = false;
      p.state = PIECE_DONE;
      --order->left;
    }
  }
}

// Whether staging piece j lets another piece go on at once.
bool FreesAnother(const Order& order, int32_t j) {
  const Piece& read = order.pieces[j];
  for (int32_t b = FirstDestinationAfter(order, read.source); b < order.count; ++b) {
    const Piece& p = order.pieces[b];
    if (p.destination >= read.source + read.length) break;
    if (b != j && p.state != PIECE_DONE && p.waiting == 1) return true;
  }
  return false;
}

// The piece to stage when every piece left waits, among the next few from
// `*cursor`: best one whose staging lets another go on at once and that
// itself waits for the fewest, so that its slot is soon free again. -1
// when none is left.
int32_t PickStaged(const Order& order, int32_t* cursor) {
  int32_t best = -1;
  int64_t bestScore = INT64_MAX;
  int32_t looked = 0;
  for (int32_t n = 0; n < order.count && looked < kStagingCandidates; ++n) {
    int32_t j = (*cursor + n) % order.count;
    const Piece& p = order.pieces[j];
    if (p.state != PIECE_PENDING) continue;
    ++looked;
    int64_t score = (FreesAnother(order, j) ? 0 : (int64_t)INT32_MAX) + p.waiting;
    if (score < bestScore) {
      best = j;
      bestScore = score;
      if (score <= 1) break;
    }
  }
  if (best >= 0) *cursor = best;
  return best;
}

// Works out the steps; false when more pieces would wait in staging at
// once than it has slots.
bool PlanSteps(Order* order) {
  for (int32_t b = 0; b < order->count; ++b) {
    order->pieces[b].waiting = CountReaders(*order, b);
    if (order->pieces[b].waiting == 0) order->ready[order->readyTail++] = b;
  }
  int32_t cursor = 0;
  while (order->left > 0) {
    if (order->readyHead < order->readyTail) {
      int32_t b = order->ready[order->readyHead++];
      AddStep(order, b, -1, STEP_MOVE);
      order->pieces[b].state = PIECE_DONE;
      --order->left;
      Release(order, b);
      continue;
    }
    int32_t j = PickStaged(*order, &cursor);
    int32_t slot = 0;
    while (slot < order->slots && order->slotUsed[slot]) ++slot;
    if (j < 0 || slot == order->slots) return false;
    order->slotUsed[slot] = true;
    order->pieces[j].state = PIECE_STAGED;
    order->pieces[j].slot = slot;
    AddStep(order, j, slot, STEP_STAGE);
    Release(order, j);
  }
  return true;
}

void ReleaseOrder(Order* order) {
  free(order->pieces);
  free(order->bySource);
  free(order->ready);
  free(order->slotUsed);
  free(order->steps);
}

bool Tiles(File* archive, int64_t archiveLength, const InplaceExtent* extents, int32_t count) {
  int64_t end = 0;
  for (int32_t i = 0; i < count; ++i) {
    const InplaceExtent& e = extents[i];
    if (e.destination != end || e.length < 0 || e.length > INT64_MAX - end) return false;
    end += e.length;
    if (e.source == INPLACE_ARCHIVE && (e.origin < 0 || e.origin > archiveLength - e.length)) return false;
    if (e.source == INPLACE_FILE && (e.file == nullptr || e.file == archive || e.origin < 0)) return false;
    if (e.source == INPLACE_BYTES && e.bytes == nullptr && e.length > 0) return false;
  }
  return true;
}

// The length of the pieces of extent `e`, cut to `pieceSize`: a move by
// less than that, but by at least a 16th of the buffer, is cut to its
// distance (while `toDistance`), so that no piece overlaps its own source.
// A group of such pieces that reads nothing the group writes can be done
// again after a cut without any pre-image; a move by less keeps the whole
// pieces, whose pre-image is cheaper than the flushes a piece of a few
// bytes would cost.
int64_t PieceLengthOf(const InplaceExtent& e, uint32_t pieceSize, uint32_t bufferSize, bool toDistance) {
  int64_t distance = e.origin > e.destination ? e.origin - e.destination : e.destination - e.origin;
  if (toDistance && distance < (int64_t)pieceSize && distance >= InplaceShortMove(bufferSize)) return distance;
  return pieceSize;
}

// The pieces of the moves within the archive.
int64_t CountPieces(const InplaceExtent* extents, int32_t count, uint32_t pieceSize, uint32_t bufferSize,
                    bool toDistance) {
  int64_t pieces = 0;
  for (int32_t i = 0; i < count; ++i) {
    const InplaceExtent& e = extents[i];
    if (e.source != INPLACE_ARCHIVE || e.origin == e.destination) continue;
    int64_t length = PieceLengthOf(e, pieceSize, bufferSize, toDistance);
    pieces += (e.length + length - 1) / length;
  }
  return pieces;
}

// False when memory is refused.
bool CutPieces(Order* order, const InplaceExtent* extents, int32_t count, uint32_t bufferSize, bool toDistance) {
  const uint32_t pieceSize = order->pieceSize;
  int64_t pieces = CountPieces(extents, count, pieceSize, bufferSize, toDistance);
  if (pieces > INT32_MAX / 2) return false;
  order->count = (int32_t)pieces;
  size_t n = pieces > 0 ? (size_t)pieces : 1;
  order->pieces = static_cast<Piece*>(malloc(n * sizeof(Piece)));
  order->bySource = static_cast<SourceKey*>(malloc(n * sizeof(SourceKey)));
  order->ready = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  order->steps = static_cast<Step*>(malloc(2 * n * sizeof(Step)));
  order->slotUsed = static_cast<bool*>(calloc((size_t)order->slots, sizeof(bool)));
  if (order->pieces == nullptr || order->bySource == nullptr || order->ready == nullptr ||
      order->steps == nullptr || order->slotUsed == nullptr)
    return false;
  int32_t k = 0;
  for (int32_t i = 0; i < count; ++i) {
    const InplaceExtent& e = extents[i];
    if (e.source != INPLACE_ARCHIVE || e.origin == e.destination) continue;
    const int64_t cut = PieceLengthOf(e, pieceSize, bufferSize, toDistance);
    for (int64_t done = 0; done < e.length; done += cut) {
      int64_t length = e.length - done < cut ? e.length - done : cut;
      order->pieces[k] = {e.origin + done, e.destination + done, length, 0, -1, PIECE_PENDING};
      order->bySource[k] = {e.origin + done, k};
      if (length > order->longest) order->longest = length;
      ++k;
    }
  }
  qsort(order->bySource, (size_t)order->count, sizeof(SourceKey), CompareSources);
  order->left = order->count;
  return true;
}

InplaceResult CarryOut(File* archive, const Order& order, int32_t from, int32_t to, uint8_t* buffer, uint8_t* staging,
                       InplaceCounts* counts) {
  for (int32_t s = from; s < to; ++s) {
    const Step& step = order.steps[s];
    const Piece& p = order.pieces[step.piece];
    uint32_t n = (uint32_t)p.length;
    uint8_t* slot = step.slot >= 0 ? staging + (int64_t)step.slot * order.pieceSize : nullptr;
    if (step.kind == STEP_MOVE) {
      CopyResult copied = CopyItemAt(archive, p.source, archive, p.destination, n, buffer);
      if (copied == COPY_READ_FAILED) return INPLACE_READ_FAILED;
      if (copied == COPY_WRITE_FAILED) return INPLACE_WRITE_FAILED;
      counts->bytesWritten += n;
      ++counts->pieces;
    } else if (step.kind == STEP_STAGE) {
      if (!ReadItemAt(archive, p.source, slot, n)) return INPLACE_READ_FAILED;
      counts->bytesStaged += n;
    } else {
      if (!WriteItemAt(archive, p.destination, slot, n)) return INPLACE_WRITE_FAILED;
      counts->bytesWritten += n;
      ++counts->pieces;
    }
  }
  return INPLACE_DONE;
}

// One extent from outside the archive.
InplaceResult WriteOther(File* archive, const InplaceExtent& e, uint8_t* buffer, uint32_t bufferSize,
                         InplaceCounts* counts) {
  if (e.source == INPLACE_ZERO) memset(buffer, 0, e.length < bufferSize ? (size_t)e.length : bufferSize);
  for (int64_t done = 0; done < e.length; done += bufferSize) {
    uint32_t n = (uint32_t)(e.length - done < bufferSize ? e.length - done : bufferSize);
    bool written = true;
    if (e.source == INPLACE_FILE) {
      CopyResult copied = CopyItemAt(e.file, e.origin + done, archive, e.destination + done, n, buffer);
      if (copied == COPY_READ_FAILED) return INPLACE_READ_FAILED;
      written = copied == COPY_DONE;
    } else {
      written = WriteItemAt(archive, e.destination + done, e.source == INPLACE_BYTES ? e.bytes + done : buffer, n);
    }
    if (!written) return INPLACE_WRITE_FAILED;
    counts->bytesWritten += n;
  }
  return INPLACE_DONE;
}

}  // namespace

// The order and the extents from outside the archive, which come after it.
struct InplaceOrder {
  Order moves;
  int32_t* others;  // indexes of the extents from outside the archive
  int32_t otherCount;
  const InplaceExtent* extents;  // the caller's, which outlive the order
};

InplaceResult PlanInPlace(File* archive, int64_t archiveLength, const InplaceExtent* extents, int32_t count,
                          uint32_t bufferSize, int64_t stagingSize, InplaceOrder** result) {
  *result = nullptr;
  if (bufferSize == 0 || stagingSize < (int64_t)bufferSize || count < 0 || archiveLength < 0 ||
      !Tiles(archive, archiveLength, extents, count))
    return INPLACE_REFUSED;
  InplaceOrder* plan = static_cast<InplaceOrder*>(calloc(1, sizeof(InplaceOrder)));
  if (plan == nullptr) return INPLACE_OUT_OF_MEMORY;
  plan->others = static_cast<int32_t*>(malloc((size_t)(count > 0 ? count : 1) * sizeof(int32_t)));
  if (plan->others == nullptr) {
    ReleaseInplaceOrder(plan);
    return INPLACE_OUT_OF_MEMORY;
  }
  plan->extents = extents;
  for (int32_t i = 0; i < count; ++i)
    if (extents[i].source != INPLACE_ARCHIVE && extents[i].length > 0) plan->others[plan->otherCount++] = i;
  // A layout whose pieces wait for each other in too many circles at once
  // is ordered again in smaller pieces: they wait for fewer others, and
  // more of them fit the staging buffer. Moves are cut to their distance
  // only while the pieces stay few enough for the order's memory.
  Order& order = plan->moves;
  const bool toDistance = CountPieces(extents, count, bufferSize, bufferSize, true) <= kMaxCutPieces;
  bool planned = false;
  for (uint32_t pieceSize = bufferSize; !planned && pieceSize >= MinimumPiece(bufferSize); pieceSize /= 2) {
    if (pieceSize < bufferSize && CountPieces(extents, count, pieceSize, bufferSize, toDistance) > kMaxSmallPieces)
      break;
    ReleaseOrder(&order);
    order = {};
    int64_t slots = stagingSize / pieceSize;
    order.slots = slots > kMaxSlots ? kMaxSlots : (int32_t)slots;
    order.pieceSize = pieceSize;
    if (!CutPieces(&order, extents, count, bufferSize, toDistance)) {
      ReleaseInplaceOrder(plan);
      return INPLACE_OUT_OF_MEMORY;
    }
    planned = PlanSteps(&order);
  }
  if (!planned) {
    ReleaseInplaceOrder(plan);
    return INPLACE_REFUSED;
  }
  *result = plan;
  return INPLACE_DONE;
}

int32_t InplaceStepCount(const InplaceOrder* order) { return order->moves.stepCount + order->otherCount; }

uint32_t InplaceSlotLength(const InplaceOrder* order) { return order->moves.pieceSize; }

uint32_t InplaceShortMove(uint32_t bufferSize) { return bufferSize / 16 > 0 ? bufferSize / 16 : 1; }

InplaceStep InplaceStepAt(const InplaceOrder* order, int32_t index) {
  InplaceStep view = {INPLACE_STEP_OTHER, 0, 0, 0, -1, -1};
  if (index >= order->moves.stepCount) {
    view.extent = order->others[index - order->moves.stepCount];
    view.destination = order->extents[view.extent].destination;
    view.length = order->extents[view.extent].length;
    return view;
  }
  const Step& step = order->moves.steps[index];
  const Piece& p = order->moves.pieces[step.piece];
  view.kind = step.kind == STEP_MOVE ? INPLACE_STEP_MOVE : step.kind == STEP_STAGE ? INPLACE_STEP_STAGE : INPLACE_STEP_UNSTAGE;
  view.source = p.source;
  view.destination = p.destination;
  view.length = p.length;
  view.slot = step.slot;
  return view;
}

InplaceResult CarryOutInPlace(File* archive, const InplaceOrder* order, int32_t from, int32_t to,
                              const InplaceExtent* extents, uint8_t* buffer, uint32_t bufferSize, uint8_t* staging,
                              InplaceCounts* counts) {
  const int32_t moves = order->moves.stepCount;
  InplaceResult result = CarryOut(archive, order->moves, from < moves ? from : moves, to < moves ? to : moves, buffer,
                                  staging, counts);
  for (int32_t s = from > moves ? from : moves; result == INPLACE_DONE && s < to; ++s)
    result = WriteOther(archive, extents[order->others[s - moves]], buffer, bufferSize, counts);
  return result;
}

void ReleaseInplaceOrder(InplaceOrder* order) {
  if (order == nullptr) return;
  ReleaseOrder(&order->moves);
  free(order->others);
  free(order);
}

InplaceResult WriteResultInPlace(File* archive, int64_t archiveLength, const InplaceExtent* extents, int32_t count,
                                 uint8_t* buffer, uint32_t bufferSize, uint8_t* staging, int64_t stagingSize,
                                 InplaceCounts* counts) {
  InplaceCounts mine = {0, 0, 0};
  if (counts == nullptr) counts = &mine;
  *counts = mine;
  InplaceOrder* order = nullptr;
  InplaceResult result = PlanInPlace(archive, archiveLength, extents, count, bufferSize, stagingSize, &order);
  if (result != INPLACE_DONE) return result;
  result = CarryOutInPlace(archive, order, 0, InplaceStepCount(order), extents, buffer, bufferSize, staging, counts);
  ReleaseInplaceOrder(order);
  return result;
}

void InplaceExtentsOf(File* virtualArchive, File* installed, InplaceExtent* out) {
  int32_t count = VirtualExtentCount(virtualArchive);
  for (int32_t i = 0; i < count; ++i) {
    VirtualExtentView v = VirtualExtentAt(virtualArchive, i);
    InplaceExtent e = {INPLACE_ZERO, v.start, v.length, 0, nullptr, nullptr};
    if (v.kind == EXTENT_REAL) {
      e.source = v.real == installed ? INPLACE_ARCHIVE : INPLACE_FILE;
      e.origin = v.origin;
      e.file = v.real == installed ? nullptr : v.real;
    } else if (v.kind == EXTENT_DATA) {
      e.source = INPLACE_BYTES;
      e.bytes = v.bytes;
    }
    out[i] = e;
  }
}
