// Joining coded blocks into the shared block.
#include "tools/encode_shared.h"

#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "checksum/crc.h"
#include "codec/decode.h"
#include "format/payload_format.h"
#include "tools/errors.h"
#include "tools/memory_file.h"

namespace tool {

namespace {

constexpr int kPartsTableLog = 18;  // the estimate's match tables: 2^18 entries each
// The most content whose choice of entries is measured, each entry's joining
// and leaving tried with the frame made again: beyond it only the estimate
// chooses, which takes two passes whatever the count of entries.
constexpr uint64_t kMeasuredJoinLimit = 256 * 1024;

void PutVarintTo(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t raw[kMaxVarintSize];
  out->insert(out->end(), raw, raw + PutVarint(raw, v));
}

// What an entry puts into the shared content: a whole file's content, or a
// delta's or an archive's streams, the differences split into their parts
// (the runs' zero counts, their byte counts, the bytes) where they have two
// runs or more; and the lengths its slice names.
struct Joining {
  std::vector<uint8_t> bytes;
  bool split = false;
  std::vector<uint32_t> lengths;  // the streams', or control, the three parts and the new bytes',
                                  // which lead `bytes`
};

bool JoinsWithStreams(const EncodedEntry& e) {
  return e.header.coding == CODING_DELTA || e.header.coding == CODING_ARCHIVE;
}

Joining JoiningOf(const EncodedEntry& e) {
  Joining j;
  if (!JoinsWithStreams(e)) {
    j.bytes = e.joinable;
    return j;
  }
  const uint8_t* control = e.joinable.data();
  const uint8_t* differences = control + e.streamLength[STREAM_CONTROL];
  const uint8_t* added = differences + e.streamLength[STREAM_DIFFERENCES];
  std::vector<uint8_t> parts[kDifferencePartCount];
  size_t runs = 0;
  for (uint32_t at = 0, n = e.streamLength[STREAM_DIFFERENCES]; at < n; ++runs) {
    uint32_t zeros = 0, count = 0, used = GetVarint(differences + at, n - at, &zeros);
    const uint32_t usedCount = used == 0 ? 0 : GetVarint(differences + at + used, n - at - used, &count);
    if (usedCount == 0 || count > n - at - used - usedCount) throw ToolError("the differences' runs do not read");
    PutVarintTo(&parts[PART_ZEROS], zeros);
    PutVarintTo(&parts[PART_COUNTS], count);
    at += used + usedCount;
    parts[PART_BYTES].insert(parts[PART_BYTES].end(), differences + at, differences + at + count);
    at += count;
  }
  // One run reads the same either way, and its slice would only be longer.
  j.split = runs >= 2;
  // The slice starts with its lengths (kLengthsInShared), where they
  // compress with the other slices' lengths and the streams' bytes.
  std::vector<uint8_t> streams;
  if (!j.split) {
    streams = e.joinable;
    j.lengths.assign(std::begin(e.streamLength), std::end(e.streamLength));
  } else {
    streams.assign(control, differences);
    j.lengths.push_back(e.streamLength[STREAM_CONTROL]);
    for (const std::vector<uint8_t>& part : parts) {
      streams.insert(streams.end(), part.begin(), part.end());
      j.lengths.push_back((uint32_t)part.size());
    }
    streams.insert(streams.end(), added, added + e.streamLength[STREAM_NEW]);
    j.lengths.push_back(e.streamLength[STREAM_NEW]);
  }
  for (uint32_t length : j.lengths) PutVarintTo(&j.bytes, length);
  j.bytes.insert(j.bytes.end(), streams.begin(), streams.end());
  return j;
}

// The block of an entry that takes its bytes from `offset` of the shared
// content: a whole file's slice (CODING_SHARED), or a delta's or an
// archive's streams there.
std::vector<uint8_t> SliceBlock(const EncodedEntry& e, const Joining& j, uint32_t offset) {
  CodedHeader h = e.header;
  h.joins = true;  // no codedCRC: the shared block's entry covers the slice
  std::vector<uint8_t> coded;
  if (JoinsWithStreams(e)) {
    coded.push_back((uint8_t)((j.split ? kSharedStreams | kSplitDifferences : kSharedStreams) | kLengthsInShared));
    PutVarintTo(&coded, offset);
  } else {
    h.coding = CODING_SHARED;
    h.baseLength = 0;
    PutVarintTo(&coded, offset);
  }
  return AssembleBlock(h, coded);
}

// What each entry adds to one frame of all of them in turn: the frame is
// flushed behind each, so the bytes that come out then are its part, with
// the context of those before it.
std::vector<uint64_t> FrameParts(const std::vector<Joining>& joining, const std::vector<size_t>& order,
                                 uint64_t total) {
  int windowLog = 0;
  ZSTD_CCtx* cctx = FrameContext(total, kMaxWindowLog, &windowLog);
  // The whole length told first, so that the tables are sized for it (and
  // not for a stream of any length); the frame does not carry it.
  ZSTD_CCtx_setPledgedSrcSize(cctx, total);
  // Only an estimate: its match tables are kept small, so that it needs a
  // few MiB whatever the content's size (the shared frame itself is made
  // with the level's own).
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, std::min(windowLog, kPartsTableLog));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, std::min(windowLog, kPartsTableLog));
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  std::vector<uint64_t> parts;
  for (size_t k = 0; k < order.size(); ++k) {
    const std::vector<uint8_t>& bytes = joining[order[k]].bytes;
    ZSTD_inBuffer in = {bytes.data(), bytes.size(), 0};
    const ZSTD_EndDirective mode = k + 1 == order.size() ? ZSTD_e_end : ZSTD_e_flush;
    uint64_t produced = 0;
    size_t left;
    do {
      ZSTD_outBuffer o = {out.data(), out.size(), 0};
      left = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(left)) {
        ZSTD_freeCCtx(cctx);
        throw ToolError(std::string("zstd: ") + ZSTD_getErrorName(left));
      }
      produced += o.pos;
    } while (left != 0 || in.pos < in.size);
    parts.push_back(produced);
  }
  ZSTD_freeCCtx(cctx);
  return parts;
}

// The shared block's content must decode as the updater decodes it, and
// every whole file's slice to its content.
void RequireSharedDecodes(const std::vector<uint8_t>& block, const std::vector<uint8_t>& content,
                          const std::vector<EncodedEntry>& entries, const std::vector<size_t>& joined) {
  MemoryFile file(block);
  CodedHeader header;
  std::vector<uint8_t> decoded(content.size() + 1);
  DecodeStatus status = ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header);
  if (status == DECODE_DONE) status = DecodeSharedBlock(file.file(), 0, header, decoded.data());
  if (status != DECODE_DONE || header.decodedLength != content.size() ||
      memcmp(decoded.data(), content.data(), content.size()) != 0)
    throw ToolError("the shared block does not decode to its content (decoder status " +
                    std::to_string((int)status) + ")");
  const SharedContent shared = {decoded.data(), (uint32_t)content.size()};
  for (size_t i : joined) {
    const EncodedEntry& e = entries[i];
    if (e.coding != CODING_SHARED) continue;
    MemoryFile slice(e.block);
    std::vector<uint8_t> out;
    auto append = [](void* context, const uint8_t* data, uint32_t n) {
      auto* to = static_cast<std::vector<uint8_t>*>(context);
      to->insert(to->end(), data, data + n);
      return true;
    };
    status = ReadCodedHeader(slice.file(), 0, (uint32_t)e.block.size(), &header);
    if (status == DECODE_DONE)
      status = DecodeBlock(slice.file(), 0, header, {{nullptr, 0, 0}, nullptr, nullptr, shared}, append, &out);
    if (status != DECODE_DONE || out != e.joinable)
      throw ToolError("a block that joins the shared block does not decode to its content");
  }
}

// The shared block of the entries `joined` (in directory order): its
// content, its block, each entry's slice block, and the bytes the entries
// take on their own (`before`) and with it (`after`, its entry included).
struct Assembled {
  std::vector<uint8_t> content;
  std::vector<std::vector<uint8_t>> blocks;
  CodedHeader header{};
  std::vector<uint8_t> block;
  int64_t before = 0, after = 0;
};

Assembled Assemble(const std::vector<EncodedEntry>& all, const std::vector<Joining>& joining,
                   const std::vector<size_t>& joined) {
  Assembled a;
  a.after = kEntrySize;
  for (size_t i : joined) {
    a.blocks.push_back(SliceBlock(all[i], joining[i], (uint32_t)a.content.size()));
    a.content.insert(a.content.end(), joining[i].bytes.begin(), joining[i].bytes.end());
    a.before += (int64_t)all[i].ownSize;
    a.after += (int64_t)a.blocks.back().size();
  }
  CodedHeader& h = a.header;
  h.coding = CODING_ZSTD;
  h.decodedLength = (uint32_t)a.content.size();
  h.decodedCRC = BufferCRC(a.content.data(), (uint32_t)a.content.size());
  h.omitsCRC = true;  // it is the entry's newCRC
  a.block = AssembleBlock(h, CompressFrame(a.content.data(), a.content.size(), kMaxWindowLog));
  a.after += (int64_t)a.block.size();
  return a;
}

}  // namespace

SharedBlock JoinSharedBlock(std::vector<EncodedEntry>* entries) {
  std::vector<EncodedEntry>& all = *entries;
  // The smallest first while the content stays within its bound; then in
  // the directory's order, which keeps the alike ones of a release near.
  std::vector<size_t> candidates;
  for (size_t i = 0; i < all.size(); ++i)
    if (!all[i].joinable.empty()) candidates.push_back(i);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](size_t a, size_t b) { return all[a].joinable.size() < all[b].joinable.size(); });
  std::vector<size_t> order;
  uint64_t total = 0;
  for (size_t i : candidates) {
    // At most its slice's lengths more go into the content with it.
    const uint64_t size = all[i].joinable.size() + kMaxStreamsLead;
    if (total + size > kMaxSharedLength) break;
    total += size;
    order.push_back(i);
  }
  std::sort(order.begin(), order.end());
  if (order.size() < 2) return {};
  std::vector<Joining> joining(all.size());
  uint64_t joiningTotal = 0;
  for (size_t i : order) {
    joining[i] = JoiningOf(all[i]);
    joiningTotal += joining[i].bytes.size();
  }

  // An entry joins where its part of the frame and its slice's block are
  // smaller than its block on its own. Its part is taken in both orders, so
  // that the first one, which has no context before it but gives the others
  // theirs, is judged with the others before it too.
  const std::vector<uint64_t> forward = FrameParts(joining, order, joiningTotal);
  const std::vector<size_t> reversed(order.rbegin(), order.rend());
  const std::vector<uint64_t> backward = FrameParts(joining, reversed, joiningTotal);
  std::vector<size_t> joined;
  uint32_t offset = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const EncodedEntry& e = all[order[k]];
    const uint64_t part = std::min(forward[k], backward[order.size() - 1 - k]);
    if (part + SliceBlock(e, joining[order[k]], offset).size() >= e.ownSize) continue;
    joined.push_back(order[k]);
    offset += (uint32_t)joining[order[k]].bytes.size();
  }
  if (joined.size() < 2) return {};

  // The estimate's choice, then measured: an entry it left out joins, and
  // one it took leaves, where the patch as a whole gets smaller (while the
  // content is small enough to be compressed again for each).
  Assembled best = Assemble(all, joining, joined);
  if (joiningTotal <= kMeasuredJoinLimit) {
    for (size_t i : order) {
      std::vector<size_t> tried = joined;
      const auto at = std::find(tried.begin(), tried.end(), i);
      if (at != tried.end())
        tried.erase(at);
      else
        tried.insert(std::upper_bound(tried.begin(), tried.end(), i), i);
      if (tried.size() < 2) continue;
      Assembled measured = Assemble(all, joining, tried);
      if (measured.after - measured.before < best.after - best.before) {
        best = std::move(measured);
        joined = std::move(tried);
      }
    }
  }
  if (best.after >= best.before) return {};
  const std::vector<uint8_t>& content = best.content;
  std::vector<std::vector<uint8_t>>& blocks = best.blocks;
  const CodedHeader& h = best.header;
  SharedBlock shared;
  shared.block = std::move(best.block);

  shared.decodedCRC = h.decodedCRC;
  shared.joined = joined.size();
  std::vector<uint8_t> slices;
  for (const std::vector<uint8_t>& b : blocks) slices.insert(slices.end(), b.begin(), b.end());
  shared.joinedCRC = BufferCRC(slices.data(), (uint32_t)slices.size());
  for (size_t k = 0; k < joined.size(); ++k) {
    EncodedEntry& e = all[joined[k]];
    e.coded = true;
    e.block = std::move(blocks[k]);
    if (!JoinsWithStreams(e)) e.coding = CODING_SHARED;
  }
  RequireSharedDecodes(shared.block, content, all, joined);
  return shared;
}

}  // namespace tool
