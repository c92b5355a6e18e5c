// Reading coded blocks for info, verify and check.
#include "tools/coded_blocks.h"

#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format
#include <zstd.h>

#include <cstring>

#include "codec/decode.h"
#include "format/limits.h"
#include "tools/checksums.h"
#include "tools/errors.h"
#include "tools/fields.h"
#include "tools/files.h"

namespace tool {

namespace {

// The pieces' headers and records of a coded archive's control stream, read in turn.
struct PieceReader {
  // Borrowed, like `where`: the decoded control stream must outlive the reader.
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  const std::string& where;
  uint8_t Byte() {
    if (at >= bytes.size()) throw ToolError(where + ": the pieces end early");
    return bytes[at++];
  }
  // Seven bits a byte, lowest group first, the top bit set on all but the last: AC 02 gives 44 +
  // (2 << 7) = 300.
  uint32_t Varint() {
    uint32_t v = 0;
    for (uint32_t i = 0; i < kMaxVarintSize; ++i) {
      uint8_t b = Byte();
      v |= (uint32_t)(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    throw ToolError(where + ": a length of more than 32 bits");
  }
  void Skip(uint64_t n) {
    // `at` never passes the end, so the difference cannot wrap.
    if (bytes.size() - at < n) throw ToolError(where + ": the pieces end early");
    at += (size_t)n;
  }
};

}  // namespace

namespace {

// The content of one zstd frame of the coded data, decoded whole.
std::vector<uint8_t> FrameContent(const std::vector<uint8_t>& frame, int windowLog, const std::string& where,
                                  const char* stream) {
  std::vector<uint8_t> content;
  if (frame.empty()) return content;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) throw ToolError("out of memory (zstd)");
  // A frame that asks for a larger window than this makes the decoder return an error, which
  // bounds its memory.
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLog);
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless);
  ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
  std::vector<uint8_t> buffer(ZSTD_DStreamOutSize());
  size_t r = 1;
  // zstd returns 0 once the frame is fully decoded and flushed; until then more output may be
  // waiting even when the input is used up.
  while (r != 0 && !ZSTD_isError(r)) {
    ZSTD_outBuffer out = {buffer.data(), buffer.size(), 0};
    r = ZSTD_decompressStream(dctx, &out, &in);
    content.insert(content.end(), buffer.begin(), buffer.begin() + (long)out.pos);
    if (!ZSTD_isError(r) && r != 0 && in.pos == in.size && out.pos == 0) break;  // the frame is cut short
  }
  ZSTD_freeDCtx(dctx);
  // An error code is nonzero too, so the first test covers both a damaged and a cut frame; the
  // second refuses bytes left over after the frame's end. The context is freed before the throw.
  if (r != 0 || in.pos != in.size) throw ToolError(where + ": the " + stream + " stream does not decode");
  return content;
}

}  // namespace

// Decodes the shared block at most once per patch and keeps it in the patch object, so the
// returned reference lives as long as the patch does. Only the first entry can be the shared
// block; without PF_SHARED there, nothing is read.
const std::vector<uint8_t>& SharedContentOf(const PatchImage& patch) {
  if (patch.sharedDecoded) return patch.shared;
  patch.sharedDecoded = true;
  if (patch.entries.empty() || !(patch.entries[0].flags & PF_SHARED)) return patch.shared;
  const PatchEntry& e = patch.entries[0];
  const std::string where = patch.path + ": " + EntryName(e);
  CodedHeader header;
  // The order matters: the range is checked before the read, and the header's fields are looked at
  // only after it was read. The length cap comes before the buffer of that size is allocated.
  if ((int64_t)e.dataOffset + e.size > patch.length ||
      ReadCodedHeader(patch.file.get(), e.dataOffset, e.size, &header) != DECODE_DONE ||
      !TakeEntryChecksum(e, &header) ||
      header.coding != CODING_ZSTD || header.decodedLength > kMaxSharedLength)
    throw ToolError(where + ": not a shared block's header");
  std::vector<uint8_t> content(header.decodedLength);
  DecodeStatus status = DecodeSharedBlock(patch.file.get(), e.dataOffset, header, content.data());
  if (status != DECODE_DONE)
    throw ToolError(where + ": the shared block does not decode (decoder status " + std::to_string((int)status) + ")");
  patch.shared = std::move(content);
  return patch.shared;
}

// The pointer is into the patch's own copy, so the patch must outlive the decoding that uses it.
SharedContent SharedOf(const PatchImage& patch) {
  const std::vector<uint8_t>& content = SharedContentOf(patch);
  if (patch.entries.empty() || !(patch.entries[0].flags & PF_SHARED)) return {nullptr, 0};
  return {content.data(), (uint32_t)content.size()};
}

// A block joins the shared one either as a plain slice of it or by keeping its delta streams
// there. The lead is filled only for delta and archive codings, so the coding is tested first.
bool JoinsShared(const CodedLayout& layout) {
  return layout.header.coding == CODING_SHARED || StreamsInShared(layout.lead);
}

// Fills only as much as the coding has: the header alone, the slice's offset, the streams' lead,
// or for an archive also the pieces and the skeleton. The skeleton is the decoded archive with
// zeros where delta pieces go, so whatever the patch holds outright stands at its true offset.
CodedLayout ReadCodedLayout(const PatchImage& patch, const PatchEntry& entry) {
  const std::string where = patch.path + ": " + EntryName(entry) + ": coded block";
  CodedLayout layout;
  if ((int64_t)entry.dataOffset + entry.size > patch.length ||
      ReadCodedHeader(patch.file.get(), entry.dataOffset, entry.size, &layout.header) != DECODE_DONE ||
      !TakeEntryChecksum(entry, &layout.header))
    throw ToolError(where + ": not a coded block's header");
  const int64_t codedStart = (int64_t)entry.dataOffset + layout.header.headerLength;
  if (layout.header.coding == CODING_SHARED) {
    std::vector<uint8_t> coded = ReadBytes(patch.file.get(), codedStart, layout.header.codedLength, where);
    // The offset must be all there is: bytes after the varint are refused as well as a varint that
    // is cut short.
    if (coded.empty() || GetVarint(coded.data(), (uint32_t)coded.size(), &layout.sharedOffset) != coded.size())
      throw ToolError(where + ": the slice's offset does not read");
    return layout;
  }
  if (layout.header.coding != CODING_DELTA && layout.header.coding != CODING_ARCHIVE) return layout;
  std::vector<uint8_t> coded = ReadBytes(patch.file.get(), codedStart, layout.header.codedLength, where);
  if (!DecodeStreamsLead(coded.data(), (uint32_t)coded.size(), (uint32_t)coded.size(), &layout.lead))
    throw ToolError(where + ": the streams' lead does not read");
  if (StreamsInShared(layout.lead)) {
    const std::vector<uint8_t>& sharedContent = SharedContentOf(patch);
    if (!TakeSharedLengths(sharedContent.data(), (uint32_t)sharedContent.size(), &layout.lead))
      throw ToolError(where + ": the slice's lengths do not read");
  }
  if (layout.header.coding != CODING_ARCHIVE) return layout;
  // The control stream holds the pieces' headers among the records; the
  // delta records are walked over, not applied.
  const StreamsLead& lead = layout.lead;
  const bool inShared = StreamsInShared(lead);
  const std::vector<uint8_t>& sharedContent = inShared ? SharedContentOf(patch) : coded;
  // Both arms name existing vectors, so this binds without a copy.
  const std::vector<uint8_t>& source = inShared ? sharedContent : coded;
  uint64_t at = inShared ? lead.sharedOffset : lead.leadLength;
  // `at` is 64 bits wide, so the sum cannot wrap. With a lead of 12 bytes and lengths 100, 40 and
  // 60 the source needs 212 bytes, and the streams start at 12, 112 and 152.
  if (at + lead.length[0] + lead.length[1] + lead.length[2] > source.size())
    throw ToolError(where + (inShared ? ": streams past the shared block's end" : ": streams longer than the block"));
  std::vector<uint8_t> streams[kStreamCount];
  for (int i = 0; i < kStreamCount; ++i) {
    streams[i].assign(source.begin() + (long)at, source.begin() + (long)(at + lead.length[i]));
    at += lead.length[i];
  }
  // Streams inside the shared block were decompressed along with it. Otherwise bit i of `stored`
  // marks stream i as raw: 5 (binary 101) leaves only stream 1 to be decoded as a zstd frame.
  auto content = [&](int stream, const char* name) {
    if (inShared || ((lead.stored >> stream) & 1)) return streams[stream];
    return FrameContent(streams[stream], kStreamWindowLog[stream], where, name);
  };
  const std::vector<uint8_t> control = content(STREAM_CONTROL, "control");
  const std::vector<uint8_t> added = content(STREAM_NEW, "new bytes'");
  PieceReader reader{control, 0, where};
  size_t addedAt = 0;
  // New bytes are only counted off, never copied: this proves that the records do not ask for more
  // than the stream holds.
  auto takeNew = [&](uint64_t n) {
    if (added.size() - addedAt < n) throw ToolError(where + ": the new bytes end early");
    addedAt += (size_t)n;
  };
  // Equals the skeleton's size at the top of each round; every branch below must grow the skeleton
  // by exactly the piece's decodedLength.
  uint64_t produced = 0;
  layout.skeleton.reserve(layout.header.decodedLength);
  // A derived header and directory: the entries of the resources so far.
  std::vector<ResourceEntry> derived;
  uint32_t count = 0, dirOffset = 0;
  bool directoryDone = false;
  std::vector<bool> fromDelta;
  std::vector<int64_t> baseIndexOf;  // per resource: its base's index, -1 where none is given
  // The second condition is for a derived archive of no resources: its directory is empty, so the
  // length can be reached by the header alone while the directory piece is still unread.
  while (produced < layout.header.decodedLength || (layout.derived && !directoryDone)) {
    PieceHeader piece = {};
    piece.coding = reader.Byte();
    if (piece.coding == CODING_DERIVED_HEADER) {
      count = reader.Varint();
      // Only the very first piece may be the header. The size test is done in 64 bits; once it
      // holds, the 32-bit product below cannot overflow and the directory cannot start before the
      // header's end.
      if (produced != 0 || count > (uint32_t)kMaxResources ||
          kResourceHeaderSize + (uint64_t)count * kResourceEntrySize > layout.header.decodedLength)
        throw ToolError(where + ": a header piece out of place or of the wrong count");
      layout.derived = true;
      dirOffset = layout.header.decodedLength - count * kResourceEntrySize;
      ResourceHeader h;
      memcpy(h.signature, kArchiveSignature, sizeof h.signature);
      h.stamp = kArchiveStamp;
      h.count = count;
      h.dirOffset = dirOffset;
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
      layout.skeleton.insert(layout.skeleton.end(), raw, raw + kResourceHeaderSize);
      piece.decodedLength = kResourceHeaderSize;
    } else if (piece.coding == CODING_DERIVED_DIRECTORY) {
      // The directory has one record for each resource, so all `count` of them must have been read
      // before it.
      if (!layout.derived || directoryDone || derived.size() != count)
        throw ToolError(where + ": a directory piece out of place");
      for (uint32_t i = 0; i < count; ++i) {
        ResourceEntry& e = derived[i];
        const uint32_t aux = reader.Varint();
        const uint8_t nameLength = reader.Byte();
        if (aux > 0xFFFF || nameLength > kResourceNameField || (nameLength == 0 && !fromDelta[i]))
          throw ToolError(where + ": a directory entry out of its range");
        e.aux = (uint16_t)aux;
        // No name given means the resource keeps its base's name. For a base by name that is
        // already in the entry; for a base by index only the index is known here, and namedByBase
        // passes it on while the name stays zeros.
        if (nameLength == 0) {
          if (baseIndexOf[i] >= 0) layout.namedByBase[i] = (uint32_t)baseIndexOf[i];
          continue;
        }
        // The entry may hold a longer base name: without clearing, "main" written over "engine"
        // would read "mainne".
        memset(e.name, 0, sizeof e.name);
        for (uint8_t k = 0; k < nameLength; ++k) e.name[k] = (char)reader.Byte();
      }
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(derived.data());
      layout.skeleton.insert(layout.skeleton.end(), raw, raw + derived.size() * kResourceEntrySize);
      piece.decodedLength = count * kResourceEntrySize;
      directoryDone = true;
    } else {
      const bool resource = layout.derived;
      // The last of the header's resources fills the data up to the directory.
      piece.decodedLength =
          resource && derived.size() + 1 == count ? (uint32_t)(dirOffset - produced) : reader.Varint();
      // A resource may be empty, but a piece outside a derived archive may not, as it would bring
      // the loop no further. directoryDone is tested first because past the directory `produced`
      // can exceed dirOffset and the difference would wrap.
      if (resource ? directoryDone || derived.size() == count || piece.decodedLength > dirOffset - produced
                   : piece.decodedLength == 0 || piece.decodedLength > layout.header.decodedLength - produced)
        throw ToolError(where + ": a piece of the wrong length");
      if (piece.coding == CODING_STORED) {
        // Stored bytes lie in the control stream itself. Skip checks the range and moves past
        // them, so they are the decodedLength bytes that end at reader.at.
        reader.Skip(piece.decodedLength);
        layout.skeleton.insert(layout.skeleton.end(), control.begin() + (long)(reader.at - piece.decodedLength),
                               control.begin() + (long)reader.at);
      } else if (piece.coding == CODING_DELTA || piece.coding == CODING_DELTA_BY_INDEX) {
        if (piece.coding == CODING_DELTA_BY_INDEX) {
          // The base's length is given as a signed difference: for a piece of 1000 bytes, varint 7
          // unzigzags to -4 and the base is 1004 bytes long.
          const int64_t baseLength = (int64_t)piece.decodedLength - UnZigZag(reader.Varint());
          if (baseLength < 0 || baseLength >= kPositionLimit) throw ToolError(where + ": a base of the wrong length");
          piece.baseLength = (uint32_t)baseLength;
          piece.baseIndex = reader.Varint();
        } else {
          piece.baseLength = reader.Varint();
          const uint8_t nameLength = reader.Byte();
          if (nameLength == 0 || nameLength > kPieceNameField)
            throw ToolError(where + ": a base name of the wrong length");
          for (uint8_t i = 0; i < nameLength; ++i) piece.baseName[i] = (char)reader.Byte();
        }
        for (uint64_t done = 0; done < piece.decodedLength;) {
          // Declarators are evaluated left to right, which the order of the three varints needs.
          // For a piece of 100 bytes, records with add 60, copy 10 and then add 30, copy 0 end it
          // exactly and use 10 new bytes.
          const uint64_t add = reader.Varint(), copy = reader.Varint(), seek = reader.Varint();
          takeNew(copy);
          done += add + copy;
          // A record that only moves the base position is one; a record that
          // does nothing at all would never end the piece.
          if ((add + copy == 0 && seek == 0) || done > piece.decodedLength)
            throw ToolError(where + ": delta records of the wrong length");
        }
        // resize fills with zeros, which keeps later pieces at their offsets.
        layout.skeleton.resize(layout.skeleton.size() + piece.decodedLength);
      } else {
        throw ToolError(where + ": a piece of unknown coding " + std::to_string(piece.coding));
      }
      if (resource) {
        // Its entry as the decoder derives it; a delta's checksum is known
        // only from its base.
        ResourceEntry e = {};
        if (piece.coding == CODING_DELTA) memcpy(e.name, piece.baseName, sizeof e.name);
        // baseIndexOf, derived and fromDelta each grow by one per resource, so the directory piece
        // can use one index for all three.
        baseIndexOf.push_back(piece.coding == CODING_DELTA_BY_INDEX ? (int64_t)piece.baseIndex : -1);
        e.offset = (uint32_t)produced;
        e.size = piece.decodedLength;
        // `produced` is not advanced yet, so it is still this resource's start in the skeleton.
        if (piece.coding == CODING_STORED) e.checksum = ChecksumOf(layout.skeleton.data() + produced, e.size);
        derived.push_back(e);
        fromDelta.push_back(piece.coding != CODING_STORED);
      }
    }
    // Derived headers and directories are listed too, so summing decodedLength over the pieces
    // gives each one's offset, as CheckDeltaBases does.
    layout.pieces.push_back(piece);
    produced += piece.decodedLength;
  }
  return layout;
}

namespace {

bool Append(void* context, const uint8_t* data, uint32_t n) {
  static_cast<std::vector<uint8_t>*>(context)->insert(static_cast<std::vector<uint8_t>*>(context)->end(), data,
                                                         data + n);
  return true;
}

bool FindInView(void* context, const char* name, DecodeBase* base) {
  const ArchiveView* view = static_cast<const ArchiveView*>(context);
  int index = FindResource(view->entries, name);
  if (index < 0) return false;
  *base = {view->file, view->entries[(size_t)index].offset, view->entries[(size_t)index].size};
  return true;
}

// Also gives back the base's name, so `name` must have room for kResourceNameField bytes; it is
// left untouched when the index is past the directory.
bool FindInViewAt(void* context, uint32_t index, DecodeBase* base, char* name) {
  const ArchiveView* view = static_cast<const ArchiveView*>(context);
  if (index >= view->entries.size()) return false;
  const ResourceEntry& e = view->entries[index];
  *base = {view->file, e.offset, e.size};
  memcpy(name, e.name, kResourceNameField);
  return true;
}

}  // namespace

// Reading the layout first reports a malformed block with a precise message before any base is
// touched; only its header is used afterwards. The const_cast merely fits the void* context, which
// both lookups turn back into a const view. Unlike CheckDeltaBases, any status but DECODE_DONE
// throws here, so a result with a wrong checksum is not returned.
std::vector<uint8_t> DecodeDeltaArchive(const PatchImage& patch, const PatchEntry& entry, const ArchiveView& installed) {
  CodedLayout layout = ReadCodedLayout(patch, entry);
  std::vector<uint8_t> decoded;
  DecodeBases bases = {{nullptr, 0, 0}, FindInView, const_cast<ArchiveView*>(&installed), SharedOf(patch),
                       FindInViewAt};
  DecodeStatus status = DecodeBlock(patch.file.get(), entry.dataOffset, layout.header, bases, Append, &decoded);
  if (status != DECODE_DONE)
    throw ToolError(patch.path + ": " + EntryName(entry) + ": the coded delta archive does not decode from " +
                    installed.label + " (decoder status " + std::to_string((int)status) + ")");
  return decoded;
}

}  // namespace tool
