// The encoder of coded blocks: zstd for compression, a suffix-array delta
// (libdivsufsort sorts the suffixes) for content with an old version.
#include "tools/encode.h"

#include <divsufsort.h>
#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "checksum/crc.h"
#include "codec/decode.h"
#include "tools/archive_model.h"
#include "tools/checksums.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "tools/memory_file.h"
#include "tools/progress.h"

namespace tool {

namespace {

constexpr int kLevel = 19;

// The file layer is the updater's, which one thread uses at a time: the
// jobs take turns for their reads.
std::mutex g_reading;

void PutVarintTo(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t raw[kMaxVarintSize];
  out->insert(out->end(), raw, raw + PutVarint(raw, v));
}

// One zstd frame of `data` (FrameContext's) in one call.
std::vector<uint8_t> Compress(const uint8_t* data, size_t n, int maxWindowLog) {
  ZSTD_CCtx* cctx = FrameContext(n, maxWindowLog);
  std::vector<uint8_t> out(ZSTD_compressBound(n));
  size_t r = ZSTD_compress2(cctx, out.data(), out.size(), data, n);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(r)) throw ToolError(std::string("zstd: ") + ZSTD_getErrorName(r));
  out.resize(r);
  return out;
}

size_t CommonPrefix(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  size_t n = std::min(an, bn), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest match of `target` among the old content's suffixes: a binary
// search over the suffix array.
size_t LongestMatch(const std::vector<saidx_t>& sa, const uint8_t* old, size_t oldSize, const uint8_t* target,
                    size_t targetSize, size_t* position) {
  size_t lo = 0, hi = sa.size() - 1;
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    size_t at = (size_t)sa[mid];
    size_t n = std::min(oldSize - at, targetSize);
    if (memcmp(old + at, target, n) < 0)
      lo = mid;
    else
      hi = mid;
  }
  size_t a = CommonPrefix(old + sa[lo], oldSize - sa[lo], target, targetSize);
  size_t b = CommonPrefix(old + sa[hi], oldSize - sa[hi], target, targetSize);
  *position = (size_t)(a >= b ? sa[lo] : sa[hi]);
  return std::max(a, b);
}

// The three streams of a delta or an archive coding as they are built.
struct Streams {
  std::vector<uint8_t> part[kStreamCount];
};

// The differences as their stream holds them: runs of a count of zeros, a
// count of the bytes that follow, and those bytes.
std::vector<uint8_t> DifferenceRuns(const std::vector<uint8_t>& differences) {
  std::vector<uint8_t> runs;
  for (size_t i = 0, n = differences.size(); i < n;) {
    size_t j = i, k;
    while (j < n && differences[j] == 0) ++j;
    for (k = j; k < n && differences[k] != 0;) ++k;
    PutVarintTo(&runs, (uint32_t)(j - i));
    PutVarintTo(&runs, (uint32_t)(k - j));
    runs.insert(runs.end(), differences.begin() + (long)j, differences.begin() + (long)k);
    i = k;
  }
  return runs;
}

// The streams' bytes as the decoder reads them: the differences as runs.
Streams StreamBytes(Streams streams) {
  streams.part[STREAM_DIFFERENCES] = DifferenceRuns(streams.part[STREAM_DIFFERENCES]);
  return streams;
}

// The coded data of `streams` (StreamBytes'): a byte of the streams stored
// as they are, the lengths of the first two, then each stream (none for an
// empty one), as a frame or, where that is no shorter, as it is.
std::vector<uint8_t> CompressStreams(const Streams& streams) {
  std::vector<uint8_t> parts[kStreamCount];
  uint8_t stored = 0;
  for (int i = 0; i < kStreamCount; ++i) {
    const std::vector<uint8_t>* bytes = &streams.part[i];
    if (bytes->empty()) continue;
    parts[i] = Compress(bytes->data(), bytes->size(), kStreamWindowLog[i]);
    if (parts[i].size() >= bytes->size()) {
      parts[i] = *bytes;
      stored |= (uint8_t)(1u << i);
    }
  }
  std::vector<uint8_t> out{stored};
  PutVarintTo(&out, (uint32_t)parts[STREAM_CONTROL].size());
  PutVarintTo(&out, (uint32_t)parts[STREAM_DIFFERENCES].size());
  for (const std::vector<uint8_t>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The delta records turning `old` into `now`, appended to `out`. The search walks the new
// content; where the best exact match of the old content stops paying more
// than the aligned bytes it already has, a record is cut: the aligned bytes
// as differences (mostly zeros, which compress to nearly nothing), the rest
// as new bytes, and a seek to the next match.
void DeltaRecords(const std::vector<uint8_t>& old, const std::vector<uint8_t>& now, std::atomic<uint64_t>* progress,
                  Streams* out) {
  const int64_t oldSize = (int64_t)old.size(), newSize = (int64_t)now.size();
  std::vector<uint8_t>& control = out->part[STREAM_CONTROL];
  std::vector<uint8_t>& differences = out->part[STREAM_DIFFERENCES];
  std::vector<uint8_t>& added = out->part[STREAM_NEW];
  auto emit = [&](int64_t lastScan, int64_t lastPos, int64_t add, int64_t copy, int64_t seek) {
    PutVarintTo(&control, (uint32_t)add);
    PutVarintTo(&control, (uint32_t)copy);
    PutVarintTo(&control, ZigZag((int32_t)seek));
    for (int64_t i = 0; i < add; ++i) differences.push_back((uint8_t)(now[lastScan + i] - old[lastPos + i]));
    added.insert(added.end(), now.begin() + lastScan + add, now.begin() + lastScan + add + copy);
  };
  if (oldSize == 0) {
    if (newSize > 0) emit(0, 0, 0, newSize, 0);
    return;
  }
  std::vector<saidx_t> sa((size_t)oldSize);
  if (divsufsort(old.data(), sa.data(), (saidx_t)oldSize) != 0) throw ToolError("out of memory (suffix sort)");

  int64_t scan = 0, len = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
  size_t pos = 0;
  while (scan < newSize) {
    int64_t oldScore = 0;
    int64_t scsc = scan += len;
    for (; scan < newSize; ++scan) {
      len = (int64_t)LongestMatch(sa, old.data(), (size_t)oldSize, now.data() + scan, (size_t)(newSize - scan), &pos);
      for (; scsc < scan + len; ++scsc)
        if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == now[scsc]) ++oldScore;
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
      if (scan + lastOffset < oldSize && old[scan + lastOffset] == now[scan]) --oldScore;
    }
    if (len == oldScore && scan != newSize) continue;
    // Extend the last match forward and the new one backward while they
    // gain more equal bytes than they cost.
    int64_t s = 0, best = 0, lenF = 0;
    for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == now[lastScan + i]) ++s;
      ++i;
      if (s * 2 - i > best * 2 - lenF) {
        best = s;
        lenF = i;
      }
    }
    int64_t lenB = 0;
    if (scan < newSize) {
      s = 0;
      best = 0;
      for (int64_t i = 1; scan >= lastScan + i && (int64_t)pos >= i; ++i) {
        if (old[pos - i] == now[scan - i]) ++s;
        if (s * 2 - i > best * 2 - lenB) {
          best = s;
          lenB = i;
        }
      }
    }
    if (lastScan + lenF > scan - lenB) {
      const int64_t overlap = (lastScan + lenF) - (scan - lenB);
      int64_t lenS = 0;
      s = 0;
      best = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (now[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i]) ++s;
        if (now[scan - lenB + i] == old[pos - lenB + i]) --s;
        if (s > best) {
          best = s;
          lenS = i + 1;
        }
      }
      lenF += lenS - overlap;
      lenB -= lenS;
    }
    emit(lastScan, lastPos, lenF, (scan - lenB) - (lastScan + lenF), ((int64_t)pos - lenB) - (lastPos + lenF));
    lastScan = scan - lenB;
    lastPos = (int64_t)pos - lenB;
    lastOffset = (int64_t)pos - scan;
    if (progress != nullptr) progress->store((uint64_t)lastScan);
  }
}

CodedHeader HeaderFor(uint32_t coding, const std::vector<uint8_t>& content, const std::vector<uint8_t>& coded,
                      uint32_t baseLength) {
  CodedHeader h = {};
  h.coding = coding;
  h.decodedLength = (uint32_t)content.size();
  h.decodedCRC = ChecksumOf(content.data(), content.size());
  h.codedLength = (uint32_t)coded.size();
  h.baseLength = baseLength;
  h.codedCRC = ChecksumOf(coded.data(), coded.size());
  return h;
}

std::vector<uint8_t> Assemble(const CodedHeader& h, const std::vector<uint8_t>& coded) {
  return AssembleBlock(h, coded);
}

// Decoded bytes compared with what they must be.
struct CompareSink {
  const std::vector<uint8_t>* expected;
  size_t at;
};

bool CompareDecoded(void* context, const uint8_t* data, uint32_t n) {
  CompareSink* sink = static_cast<CompareSink*>(context);
  if (sink->at + n > sink->expected->size() || memcmp(sink->expected->data() + sink->at, data, n) != 0) return false;
  sink->at += n;
  return true;
}

// The block decoded by the updater's own decoder must give `content`.
void RequireDecodes(std::vector<uint8_t> block, const std::vector<uint8_t>& content, const DecodeBases& bases,
                    const std::string& name) {
  MemoryFile coded(std::move(block));
  CodedHeader header;
  DecodeStatus status = ReadCodedHeader(coded.file(), 0, (uint32_t)coded.bytes().size(), &header);
  CompareSink sink = {&content, 0};
  if (status == DECODE_DONE) status = DecodeBlock(coded.file(), 0, header, bases, CompareDecoded, &sink);
  if (status != DECODE_DONE || sink.at != content.size())
    throw ToolError(name + ": the coded block does not decode to its content (decoder status " +
                    std::to_string((int)status) + ")");
}

// The smallest coded form of `content`: the frame and its coding; for a
// delta also its streams' bytes (StreamBytes).
struct Coded {
  uint32_t coding;
  std::vector<uint8_t> data;
  Streams streams;
};

Coded SmallestCoding(const std::vector<uint8_t>& content, const std::vector<uint8_t>* base,
                     std::atomic<uint64_t>* progress) {
  Coded best{CODING_ZSTD, Compress(content.data(), content.size(), kMaxWindowLog), {}};
  if (base != nullptr && !base->empty()) {
    Streams streams;
    DeltaRecords(*base, content, progress, &streams);
    streams = StreamBytes(std::move(streams));
    std::vector<uint8_t> delta = CompressStreams(streams);
    if (delta.size() < best.data.size()) best = {CODING_DELTA, std::move(delta), std::move(streams)};
  }
  return best;
}

// A resource of the delta archive that is coded as a delta from an old one:
// its place in the block, the piece's header and its records.
struct DeltaPiece {
  uint32_t offset, size;
  PieceHeader header;  // by name
  uint32_t baseIndex;  // in the old archive's directory
  Streams records;
};

// A piece's header; without its length for a derived archive's last
// resource, which fills the data up to the directory.
void PutPieceHeader(const PieceHeader& p, bool withLength, Streams* pieces) {
  uint8_t raw[kMaxPieceHeaderSize];
  std::vector<uint8_t>& control = pieces->part[STREAM_CONTROL];
  control.insert(control.end(), raw, raw + EncodePieceHeader(p, raw, withLength));
}

void PutStoredPiece(const std::vector<uint8_t>& block, size_t from, size_t to, Streams* pieces,
                    bool withLength = true) {
  PieceHeader p = {};
  p.coding = CODING_STORED;
  p.decodedLength = (uint32_t)(to - from);
  PutPieceHeader(p, withLength, pieces);
  std::vector<uint8_t>& control = pieces->part[STREAM_CONTROL];
  control.insert(control.end(), block.begin() + (long)from, block.begin() + (long)to);
}

// The piece naming its base by name, or by its index in the old archive's
// directory, which is shorter.
void PutDeltaPiece(const DeltaPiece& piece, bool byIndex, Streams* pieces, bool withLength = true) {
  PieceHeader header = piece.header;
  if (byIndex) {
    header.coding = CODING_DELTA_BY_INDEX;
    header.baseIndex = piece.baseIndex;
  }
  PutPieceHeader(header, withLength, pieces);
  for (int i = 0; i < kStreamCount; ++i)
    pieces->part[i].insert(pieces->part[i].end(), piece.records.part[i].begin(), piece.records.part[i].end());
}

// The pieces with the header and the directory carried: the runs of the
// block between the delta pieces stored (the frame compresses them).
Streams CarriedPieces(const std::vector<uint8_t>& block, const std::vector<DeltaPiece>& deltas) {
  Streams pieces;
  size_t at = 0;
  for (const DeltaPiece& piece : deltas) {
    if (at < piece.offset) PutStoredPiece(block, at, piece.offset, &pieces);
    PutDeltaPiece(piece, false, &pieces);
    at = piece.offset + piece.size;
  }
  if (at < block.size()) PutStoredPiece(block, at, block.size(), &pieces);
  return pieces;
}

// The directory of a delta block whose header and directory the decoder
// can derive (coded_format.h): the signature and stamp of every delta
// archive, the resources one behind the other from the header on in
// directory order, the directory ending the block, each checksum that of
// its resource. Empty when the block is not of that shape.
std::optional<std::vector<ResourceEntry>> DerivableDirectory(const std::vector<uint8_t>& block) {
  ResourceHeader header;
  if (block.size() < kResourceHeaderSize) return std::nullopt;
  memcpy(&header, block.data(), kResourceHeaderSize);
  if (memcmp(header.signature, kArchiveSignature, sizeof header.signature) != 0 || header.stamp != kArchiveStamp ||
      header.count > (uint32_t)kMaxResources ||
      (uint64_t)header.dirOffset + (uint64_t)header.count * kResourceEntrySize != block.size())
    return std::nullopt;
  std::vector<ResourceEntry> entries(header.count);
  if (header.count > 0)
    memcpy(entries.data(), block.data() + header.dirOffset, (size_t)header.count * kResourceEntrySize);
  uint64_t at = kResourceHeaderSize;
  for (const ResourceEntry& e : entries) {
    if (e.offset != at || (uint64_t)e.offset + e.size > header.dirOffset ||
        ChecksumOf(block.data() + e.offset, e.size) != e.checksum)
      return std::nullopt;
    at += e.size;
  }
  if (at != header.dirOffset) return std::nullopt;
  return entries;
}

// The pieces with the header and the directory derived: a header piece, one
// piece per resource (a delta from the old resource at its index where there
// is one, else stored) and the directory piece, which names a resource only
// where its delta piece's base does not already give that name field. Empty
// when a delta piece is not one whole resource.
std::optional<Streams> DerivedPieces(const std::vector<uint8_t>& block, const std::vector<ResourceEntry>& entries,
                                     const std::vector<DeltaPiece>& deltas) {
  Streams pieces;
  std::vector<uint8_t>& control = pieces.part[STREAM_CONTROL];
  control.push_back((uint8_t)CODING_DERIVED_HEADER);
  PutVarintTo(&control, (uint32_t)entries.size());
  std::vector<const DeltaPiece*> pieceOf(entries.size(), nullptr);
  size_t next = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ResourceEntry& e = entries[i];
    const bool withLength = i + 1 < entries.size();
    if (next < deltas.size() && deltas[next].offset == e.offset && deltas[next].size == e.size) {
      pieceOf[i] = &deltas[next++];
      PutDeltaPiece(*pieceOf[i], true, &pieces, withLength);
    } else {
      PutStoredPiece(block, e.offset, (size_t)e.offset + e.size, &pieces, withLength);
    }
  }
  if (next != deltas.size()) return std::nullopt;
  control.push_back((uint8_t)CODING_DERIVED_DIRECTORY);
  for (size_t i = 0; i < entries.size(); ++i) {
    const ResourceEntry& e = entries[i];
    PutVarintTo(&control, e.aux);
    if (pieceOf[i] != nullptr && memcmp(pieceOf[i]->header.baseName, e.name, kResourceNameField) == 0) {
      control.push_back(0);  // its base's name
      continue;
    }
    // The field up to its last byte that is not NUL; an empty field as one NUL.
    size_t length = kResourceNameField;
    while (length > 1 && e.name[length - 1] == '\0') --length;
    control.push_back((uint8_t)length);
    control.insert(control.end(), e.name, e.name + length);
  }
  return pieces;
}

// The coded form of a delta archive: one set of streams of pieces. Each
// resource whose delta from the installed resource of its name compresses
// smaller than its bytes is a delta piece; the rest of the block is in
// stored pieces. Where the decoder can derive the archive's header and
// directory, they are a header and a directory piece of a few bytes, which
// wins wherever their stored bytes would cost more. One set of streams lets
// the structure and resources that change alike (a version string in every
// file) share their compression contexts.
Streams EncodeArchivePieces(const Delta& delta, const std::optional<std::string>& oldPath,
                            std::map<std::string, std::vector<uint8_t>>* bases,
                            std::map<uint32_t, std::string>* indexNames) {
  // Without a verified old archive (nocheck) no resource can be a delta.
  // The old resources a delta may come from are read first, in one turn.
  std::map<int, std::vector<uint8_t>> oldResources;
  std::vector<ResourceEntry> oldEntries;
  if (oldPath) {
    std::lock_guard<std::mutex> reading(g_reading);
    FileHandle oldFile = OpenOrThrow(*oldPath, OPEN_READ);
    ArchiveView oldArchive = LoadArchive(oldFile.get(), *oldPath);
    oldEntries = oldArchive.entries;
    for (const DeltaItem& item : delta.items) {
      int index = item.added ? -1 : FindResource(oldEntries, item.name.c_str());
      if (index >= 0 && item.size > 0 && !oldResources.count(index))
        oldResources[index] = ReadResource(oldArchive, (size_t)index);
    }
  }
  const std::vector<uint8_t>& block = delta.block;
  std::vector<const DeltaItem*> items;
  for (const DeltaItem& item : delta.items) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const DeltaItem* a, const DeltaItem* b) { return a->offset < b->offset; });
  std::vector<DeltaPiece> deltas;
  size_t at = 0;
  for (const DeltaItem* item : items) {
    int index = item->added || !oldPath ? -1 : FindResource(oldEntries, item->name.c_str());
    if (index < 0 || item->size == 0 || item->offset < at) continue;
    std::vector<uint8_t> content(block.begin() + item->offset, block.begin() + item->offset + item->size);
    std::vector<uint8_t> base = oldResources.at(index);
    DeltaPiece piece{item->offset, item->size, {}, (uint32_t)index, {}};
    DeltaRecords(base, content, nullptr, &piece.records);
    const size_t asStored = Compress(content.data(), content.size(), kStreamWindowLog[STREAM_CONTROL]).size();
    if (CompressStreams(StreamBytes(piece.records)).size() >= asStored) continue;  // stored with its neighbours
    piece.header.coding = CODING_DELTA;
    piece.header.decodedLength = item->size;
    piece.header.baseLength = (uint32_t)base.size();
    // The name as the piece carries it: up to its NUL, the rest NULs.
    const char* name = oldEntries[(size_t)index].name;
    memcpy(piece.header.baseName, name, strnlen(name, kResourceNameField));
    const std::string baseName(piece.header.baseName, strnlen(name, kResourceNameField));
    (*indexNames)[(uint32_t)index] = baseName;
    (*bases)[baseName] = std::move(base);
    at = item->offset + item->size;
    deltas.push_back(std::move(piece));
  }
  Streams carried = StreamBytes(CarriedPieces(block, deltas));
  std::optional<std::vector<ResourceEntry>> entries = DerivableDirectory(block);
  std::optional<Streams> derived = entries ? DerivedPieces(block, *entries, deltas) : std::nullopt;
  if (!derived) return carried;
  Streams derivedBytes = StreamBytes(std::move(*derived));
  return CompressStreams(derivedBytes).size() < CompressStreams(carried).size() ? derivedBytes : carried;
}

// The bases of an archive's delta pieces, for the check by decoding: the old
// resources, held in memory files.
struct MemoryBases {
  std::map<std::string, std::vector<uint8_t>>* bytes;
  std::map<uint32_t, std::string>* indexNames;  // the old archive's entries the bases are
  std::map<std::string, std::unique_ptr<MemoryFile>> files;
};

bool FindMemoryBase(void* context, const char* name, DecodeBase* base) {
  MemoryBases* bases = static_cast<MemoryBases*>(context);
  auto it = bases->bytes->find(std::string(name, strnlen(name, 32)));
  if (it == bases->bytes->end()) return false;
  auto& file = bases->files[it->first];
  if (!file) file = std::make_unique<MemoryFile>(it->second);
  *base = {file->file(), 0, (int64_t)it->second.size()};
  return true;
}

bool FindMemoryBaseAt(void* context, uint32_t index, DecodeBase* base, char* name) {
  MemoryBases* bases = static_cast<MemoryBases*>(context);
  auto it = bases->indexNames->find(index);
  if (it == bases->indexNames->end()) return false;
  memset(name, 0, kPieceNameField);
  memcpy(name, it->second.data(), std::min<size_t>(it->second.size(), kPieceNameField));
  return FindMemoryBase(context, name, base);
}

// A delta's or an archive's streams as the shared block would hold them.
void Joinable(const Streams& streams, EncodedEntry* entry) {
  uint64_t total = 0;
  for (const std::vector<uint8_t>& part : streams.part) total += part.size();
  if (total > kMaxSharedLength) return;
  for (int i = 0; i < kStreamCount; ++i) {
    entry->streamLength[i] = (uint32_t)streams.part[i].size();
    entry->joinable.insert(entry->joinable.end(), streams.part[i].begin(), streams.part[i].end());
  }
}

EncodedEntry EncodeOne(const EncodeJob& job, std::atomic<uint64_t>* progress) {
  EncodedEntry result;
  if (job.delta != nullptr) {
    const std::vector<uint8_t>& content = job.delta->block;
    std::map<std::string, std::vector<uint8_t>> baseBytes;
    std::map<uint32_t, std::string> indexNames;
    Streams streams = EncodeArchivePieces(*job.delta, job.oldPath, &baseBytes, &indexNames);
    std::vector<uint8_t> pieces = CompressStreams(streams);
    result.header = HeaderFor(CODING_ARCHIVE, content, pieces, 0);
    // A checked archive's result is proven against newCRC before a write.
    result.header.omitsCRC = !job.nocheck;
    result.block = Assemble(result.header, pieces);
    if (result.block.size() >= content.size()) return {};
    MemoryBases bases{&baseBytes, &indexNames, {}};
    RequireDecodes(result.block, content, {{nullptr, 0, 0}, FindMemoryBase, &bases, {nullptr, 0}, FindMemoryBaseAt},
                   job.name);
    result.coded = true;
    result.coding = CODING_ARCHIVE;
    result.ownSize = result.block.size();
    Joinable(streams, &result);
    return result;
  }
  std::vector<uint8_t> content, base;
  {
    std::lock_guard<std::mutex> reading(g_reading);
    content = ReadWholeFile(job.newPath);
    if (job.oldPath) base = ReadWholeFile(*job.oldPath);
  }
  Coded best = SmallestCoding(content, job.oldPath ? &base : nullptr, progress);
  uint32_t baseLength = best.coding == CODING_DELTA ? (uint32_t)base.size() : 0;
  // A whole file's decodedCRC is its newCRC: the header leaves it out.
  result.header = HeaderFor(best.coding, content, best.data, baseLength);
  result.header.omitsCRC = true;
  result.block = Assemble(result.header, best.data);
  if (result.block.size() >= content.size()) {
    // Carried as it is; it may still join the shared block with its content.
    EncodedEntry whole;
    whole.header = HeaderFor(CODING_ZSTD, content, {}, 0);
    whole.header.omitsCRC = true;
    whole.ownSize = content.size();
    if (content.size() <= kMaxSharedLength) whole.joinable = std::move(content);
    return whole;
  }
  MemoryFile baseFile(best.coding == CODING_DELTA ? base : std::vector<uint8_t>());
  RequireDecodes(result.block, content,
                 {{baseFile.file(), 0, (int64_t)baseLength}, nullptr, nullptr, {nullptr, 0}}, job.name);
  result.coded = true;
  result.coding = best.coding;
  result.ownSize = result.block.size();
  if (best.coding == CODING_DELTA)
    Joinable(best.streams, &result);
  else if (content.size() <= kMaxSharedLength)
    result.joinable = std::move(content);
  return result;
}

}  // namespace

std::vector<uint8_t> AssembleBlock(CodedHeader h, const std::vector<uint8_t>& coded) {
  h.codedLength = (uint32_t)coded.size();
  h.codedCRC = ChecksumOf(coded.data(), coded.size());
  std::vector<uint8_t> block(kMaxCodedHeaderSize);
  block.resize(EncodeCodedHeader(h, block.data()));
  block.insert(block.end(), coded.begin(), coded.end());
  return block;
}

ZSTD_CCtx* FrameContext(uint64_t n, int maxWindowLog, int* windowLogUsed) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) throw ToolError("out of memory (zstd)");
  int windowLog = 10;
  while (windowLog < maxWindowLog && ((uint64_t)1 << windowLog) < n) ++windowLog;
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  if (windowLogUsed != nullptr) *windowLogUsed = windowLog;
  return cctx;
}

std::vector<uint8_t> CompressFrame(const uint8_t* data, size_t n, int maxWindowLog) {
  return Compress(data, n, maxWindowLog);
}

std::vector<uint8_t> EncodeContent(const std::vector<uint8_t>& content, const std::vector<uint8_t>* base) {
  Coded best = SmallestCoding(content, base, nullptr);
  uint32_t baseLength = best.coding == CODING_DELTA ? (uint32_t)base->size() : 0;
  return Assemble(HeaderFor(best.coding, content, best.data, baseLength), best.data);
}

EncodeJob JobFor(const std::string& name, const std::filesystem::path& newPath,
                 const std::optional<std::filesystem::path>& oldPath, uint64_t newLength, bool nocheck,
                 const Delta* delta) {
  EncodeJob job;
  job.name = name;
  job.newPath = newPath.string();
  if (oldPath && !nocheck) job.oldPath = oldPath->string();
  job.delta = delta;
  job.length = delta != nullptr ? delta->block.size() : newLength;
  job.nocheck = nocheck;
  return job;
}

void UseCodedBlock(PatchEntry* entry, const EncodedEntry& coded) {
  entry->flags |= PF_CODED;
  entry->size = (uint32_t)coded.block.size();
  if (!(entry->flags & PF_ARCHIVE)) entry->newCRC = coded.header.decodedCRC;
}

const char* CodingName(uint32_t coding) {
  switch (coding) {
    case CODING_STORED: return "stored";
    case CODING_ZSTD: return "zstd";
    case CODING_DELTA: return "delta";
    case CODING_ARCHIVE: return "archive";
    case CODING_SHARED: return "shared";
    case CODING_DERIVED_HEADER: return "header";
    case CODING_DERIVED_DIRECTORY: return "directory";
    case CODING_DELTA_BY_INDEX: return "delta";
    default: return "unknown";
  }
}

// Jobs run on threads as they are added, as many at once as the machine has
// threads (at most 8), and only while the memory they are expected to need
// stays within a budget: twice the largest job's, or 1 GiB, whichever is
// more. A job's need is about eight times its content (the old and new
// content, the suffix array, the records and the frames).
struct Encoder::State {
  struct Slot {
    std::future<EncodedEntry> result;
    std::shared_ptr<std::atomic<uint64_t>> progress;
    uint64_t length = 0;
    std::string name;
  };
  std::mutex mutex;
  std::condition_variable freed;
  uint64_t inUse = 0;
  uint64_t budget = (uint64_t)1 << 30;
  unsigned running = 0;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::map<size_t, Slot> slots;
};

Encoder::Encoder() : state_(std::make_unique<State>()) {
  BufferCRC("", 0);  // the checksum's table is built before any thread uses it
}

Encoder::~Encoder() {
  for (auto& [index, slot] : state_->slots)
    if (slot.result.valid()) slot.result.wait();
}

void Encoder::Add(size_t index, EncodeJob job) {
  State* s = state_.get();
  State::Slot& slot = s->slots[index];
  slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
  slot.length = job.length;
  slot.name = job.name;
  const uint64_t need = std::max<uint64_t>(job.length * 8, 1);
  auto progress = slot.progress;
  slot.result = std::async(std::launch::async, [s, need, progress, job = std::move(job)]() {
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->budget = std::max(s->budget, 2 * need);
      s->freed.wait(lock, [&] { return s->running == 0 || (s->running < s->threads && s->inUse + need <= s->budget); });
      s->inUse += need;
      ++s->running;
    }
    struct Release {
      State* s;
      uint64_t need;
      ~Release() {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->inUse -= need;
        --s->running;
        s->freed.notify_all();
      }
    } release{s, need};
    return EncodeOne(job, progress.get());
  });
}

EncodedEntry Encoder::Take(size_t index) {
  State::Slot& slot = state_->slots.at(index);
  Progress progress(slot.name + ": coding", slot.length);
  uint64_t shown = 0;
  while (slot.result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    uint64_t done = slot.progress->load();
    if (done > shown) progress.Advance(done - shown);
    shown = std::max(shown, done);
  }
  return slot.result.get();
}

}  // namespace tool
