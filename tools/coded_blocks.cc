// Reading coded blocks for info, verify and check.
#include "tools/coded_blocks.h"

#include <cstring>

#include "codec/decode.h"
#include "tools/errors.h"
#include "tools/fields.h"
#include "tools/files.h"

namespace tool {

CodedLayout ReadCodedLayout(const PatchImage& patch, const PatchEntry& entry) {
  const std::string where = patch.path + ": " + EntryName(entry) + ": coded block";
  CodedLayout layout;
  if ((int64_t)entry.dataOffset + entry.size > patch.length ||
      ReadCodedHeader(patch.file.get(), entry.dataOffset, entry.size, &layout.header) != DECODE_DONE)
    throw ToolError(where + ": not a coded block's header");
  if (layout.header.coding != CODING_ARCHIVE) return layout;
  int64_t at = (int64_t)entry.dataOffset + kCodedHeaderSize, end = (int64_t)entry.dataOffset + entry.size;
  while (at < end) {
    uint8_t raw[kPieceHeaderSize + kPieceBaseSize] = {};
    if (end - at < kPieceHeaderSize) throw ToolError(where + ": piece header outside the block");
    ReadAt(patch.file.get(), at, raw, kPieceHeaderSize, where);
    PieceHeader piece;
    DecodePieceHeader(raw, &piece);
    uint32_t length = PieceHeaderLength(piece.coding);
    if (end - at < length) throw ToolError(where + ": piece header outside the block");
    ReadAt(patch.file.get(), at, raw, length, where);
    DecodePieceHeader(raw, &piece);
    if (end - at - length < piece.codedLength) throw ToolError(where + ": piece outside the block");
    layout.pieces.push_back(piece);
    at += length + piece.codedLength;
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

}  // namespace

std::vector<uint8_t> DecodeDeltaArchive(const PatchImage& patch, const PatchEntry& entry, const ArchiveView& installed) {
  CodedLayout layout = ReadCodedLayout(patch, entry);
  std::vector<uint8_t> decoded;
  DecodeBases bases = {{nullptr, 0, 0}, FindInView, const_cast<ArchiveView*>(&installed)};
  DecodeStatus status = DecodeBlock(patch.file.get(), entry.dataOffset, layout.header, bases, Append, &decoded);
  if (status != DECODE_DONE)
    throw ToolError(patch.path + ": " + EntryName(entry) + ": the coded delta archive does not decode from " +
                    installed.label + " (decoder status " + std::to_string((int)status) + ")");
  return decoded;
}

}  // namespace tool
