// Checking the installed bases of a coded delta archive's pieces by
// decoding them.
#include "tools/check_bases.h"

#include <cstring>
#include <memory>

#include "codec/decode.h"
#include "platform/file.h"
#include "tools/checksums.h"
#include "tools/coded_blocks.h"
#include "tools/errors.h"
#include "tools/fields.h"
#include "tools/memory_file.h"
#include "tools/proof.h"

namespace tool {

namespace {

// A file of `length` zeros that holds none of them: the length a piece
// gives is the patch's word, and may be anything below 2^31.
struct ZeroFile {
  File base;
  int64_t length;
  int64_t position;
};

ZeroFile* ZeroOf(File* f) { return reinterpret_cast<ZeroFile*>(f); }

int64_t ZeroRead(File* f, void* buffer, uint32_t n) {
  ZeroFile* z = ZeroOf(f);
  const int64_t k = z->length - z->position < (int64_t)n ? z->length - z->position : (int64_t)n;
  memset(buffer, 0, (size_t)k);
  z->position += k;
  return k;
}
int64_t ZeroWrite(File*, const void*, uint32_t) { return -1; }
bool ZeroSeek(File* f, int64_t position) {
  if (position < 0 || position > ZeroOf(f)->length) return false;
  ZeroOf(f)->position = position;
  return true;
}
int64_t ZeroTell(File* f) { return ZeroOf(f)->position; }
int64_t ZeroLength(File* f) { return ZeroOf(f)->length; }
bool ZeroClose(File*) { return true; }
const FileMethods kZeroMethods = {ZeroRead, ZeroWrite, ZeroSeek, ZeroTell, ZeroLength, ZeroClose, CopyThroughBuffer};

// The bases handed to the decoder: the installed resource where it has the
// length the piece starts from, else zeros of that length, so that every
// other piece still decodes and its own base is judged.
struct BaseSource {
  const ArchiveView* installed;
  const std::vector<PieceHeader>* pieces;
  std::vector<std::unique_ptr<ZeroFile>> standIns;
};

const PieceHeader* PieceFrom(const std::vector<PieceHeader>& pieces, const char* name) {
  for (const PieceHeader& p : pieces)
    if (p.coding == CODING_DELTA && ResourceNamesEqual(p.baseName, name)) return &p;
  return nullptr;
}

const PieceHeader* PieceAt(const std::vector<PieceHeader>& pieces, uint32_t index) {
  for (const PieceHeader& p : pieces)
    if (p.coding == CODING_DELTA_BY_INDEX && p.baseIndex == index) return &p;
  return nullptr;
}

// The index in the installed directory of the resource a piece starts from
// (by its name, or its index); -1 when there is none.
int BaseIndex(const ArchiveView& installed, const PieceHeader& piece) {
  if (piece.coding == CODING_DELTA_BY_INDEX)
    return piece.baseIndex < installed.entries.size() ? (int)piece.baseIndex : -1;
  return FindResource(installed.entries, piece.baseName);
}

// The installed resource a piece starts from, when it can be read as it.
const ResourceEntry* UsableBase(const ArchiveView& installed, const PieceHeader& piece) {
  const int k = BaseIndex(installed, piece);
  if (k < 0) return nullptr;
  const ResourceEntry& e = installed.entries[(size_t)k];
  if ((int64_t)e.offset + e.size > installed.length || e.size != piece.baseLength) return nullptr;
  return &e;
}

// The base of `piece`, or its stand-in.
bool BaseOf(BaseSource* source, const PieceHeader* piece, DecodeBase* base) {
  if (piece == nullptr) return false;
  if (const ResourceEntry* e = UsableBase(*source->installed, *piece)) {
    *base = {source->installed->file, e->offset, e->size};
    return true;
  }
  source->standIns.push_back(std::make_unique<ZeroFile>(ZeroFile{{&kZeroMethods}, piece->baseLength, 0}));
  *base = {&source->standIns.back()->base, 0, piece->baseLength};
  return true;
}

bool FindBase(void* context, const char* name, DecodeBase* base) {
  BaseSource* source = static_cast<BaseSource*>(context);
  return BaseOf(source, PieceFrom(*source->pieces, name), base);
}

bool FindBaseAt(void* context, uint32_t index, DecodeBase* base, char* name) {
  BaseSource* source = static_cast<BaseSource*>(context);
  memset(name, 0, kPieceNameField);
  if (index < source->installed->entries.size()) memcpy(name, source->installed->entries[index].name, kPieceNameField);
  return BaseOf(source, PieceAt(*source->pieces, index), base);
}

bool Append(void* context, const uint8_t* data, uint32_t n) {
  std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), data, data + n);
  return true;
}

// A verdict that names a fault of the base itself; the others say it is
// as expected or leave it to be judged with other bases or the archive.
bool FoundAtFault(BaseVerdict verdict) {
  return verdict != BASE_AS_EXPECTED && verdict != BASE_JUDGED_TOGETHER && verdict != BASE_JUDGED_WITH_ARCHIVE;
}

}  // namespace

std::vector<DeltaBase> CheckDeltaBases(const PatchImage& patch, const PatchEntry& entry, const ArchiveView& installed) {
  std::vector<DeltaBase> found;
  if (!(entry.flags & PF_CODED)) return found;
  const CodedLayout layout = ReadCodedLayout(patch, entry);
  if (layout.header.coding != CODING_ARCHIVE) return found;
  bool anyDelta = false;
  for (const PieceHeader& p : layout.pieces)
    anyDelta = anyDelta || p.coding == CODING_DELTA || p.coding == CODING_DELTA_BY_INDEX;
  if (!anyDelta) return found;

  // The whole delta archive, decoded from the installed bases or their
  // stand-ins; its checksum is then wrong wherever a base is, but each
  // resource is judged by its own checksum in the delta's directory.
  BaseSource source{&installed, &layout.pieces, {}};
  std::vector<uint8_t> decoded;
  decoded.reserve(layout.header.decodedLength);
  const DecodeBases bases = {{nullptr, 0, 0}, FindBase, &source, SharedOf(patch), FindBaseAt};
  DecodeStatus status = DecodeBlock(patch.file.get(), entry.dataOffset, layout.header, bases, Append, &decoded);
  // A block without its decoded checksum is proven by its result: the
  // bases are right together where the update gives the new archive, and
  // otherwise judged only with the whole installed archive.
  const bool withArchive = layout.derived && !layout.header.checkDecoded;
  if (status == DECODE_DONE && withArchive && !ArchiveUpdateGivesNew(patch, entry, installed.file, installed.length))
    status = DECODE_DAMAGED;
  if ((status != DECODE_DONE && status != DECODE_DAMAGED) || decoded.size() != layout.header.decodedLength)
    throw ToolError(patch.path + ": " + EntryName(entry) + ": the coded delta archive does not decode (decoder status " +
                    std::to_string((int)status) + ")");
  MemoryFile skeleton(layout.skeleton);
  const DeltaDirectory delta = ReadDeltaBlock(skeleton.file(), 0, (int64_t)layout.skeleton.size(),
                                              patch.path + ": " + EntryName(entry) + ": delta archive");

  uint64_t at = 0;
  for (const PieceHeader& piece : layout.pieces) {
    const uint64_t start = at;
    at += piece.decodedLength;
    if (piece.coding != CODING_DELTA && piece.coding != CODING_DELTA_BY_INDEX) continue;
    DeltaBase base;
    const int k = BaseIndex(installed, piece);
    // A base by index is whatever the installed archive holds there.
    base.name = piece.coding == CODING_DELTA ? FieldText(piece.baseName, sizeof piece.baseName)
                : k >= 0 ? ResourceName(installed.entries[(size_t)k])
                         : "resource #" + std::to_string(piece.baseIndex) + " (the installed archive holds " +
                               std::to_string(installed.entries.size()) + ")";
    base.expectedLength = piece.baseLength;
    if (k < 0) {
      base.verdict = BASE_MISSING;
    } else {
      const ResourceEntry& is = installed.entries[(size_t)k];
      base.installedLength = is.size;
      if ((int64_t)is.offset + is.size > installed.length) {
        base.verdict = BASE_OUT_OF_FILE;
      } else if (is.size != piece.baseLength) {
        base.verdict = BASE_OTHER_LENGTH;
      } else if (!layout.derived) {
        // The piece is one resource of the delta: its directory entry holds
        // the checksum of the bytes the patch carries.
        for (const ResourceEntry& carried : delta.entries)
          if (carried.offset == start && carried.size == piece.decodedLength &&
              ChecksumOf(decoded.data() + start, piece.decodedLength) != carried.checksum)
            base.verdict = BASE_OTHER_CONTENT;
      } else if (status != DECODE_DONE) {
        // Settled below, with the others.
        base.verdict = withArchive ? BASE_JUDGED_WITH_ARCHIVE : BASE_JUDGED_TOGETHER;
      }
    }
    // One finding per base; a second piece from it can only add a fault.
    bool merged = false;
    for (DeltaBase& earlier : found)
      if (ResourceNamesEqual(earlier.name.c_str(), base.name.c_str())) {
        if (!FoundAtFault(earlier.verdict)) earlier = base;
        merged = true;
      }
    if (!merged) found.push_back(base);
  }
  // A derived directory's checksums are those of the bytes decoded: only
  // the archive's own checksum says whether the bases were right. Where it
  // fails and one base alone could be at fault, that base is.
  size_t together = 0, faulted = 0;
  for (const DeltaBase& base : found) {
    together += base.verdict == BASE_JUDGED_TOGETHER;
    faulted += FoundAtFault(base.verdict);
  }
  if (together == 1 && faulted == 0)
    for (DeltaBase& base : found)
      if (base.verdict == BASE_JUDGED_TOGETHER) base.verdict = BASE_OTHER_CONTENT;
  return found;
}

}  // namespace tool
