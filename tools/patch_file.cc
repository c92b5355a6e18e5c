// Reading a built patch as the tool examines it.
#include "tools/patch_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "payload/version.h"
#include "tools/fields.h"
#include "tools/wording.h"

namespace tool {

namespace {

// Reads a patch from its end backwards: the trailer in the last bytes gives the directory's place
// and entry count, and a seal is looked for just before it. LoadPatchImage fills the PatchImage,
// with its open file and decoded entries, that most of the other functions take, so it comes
// first; EndsWithPatchTrailer and ReadDeltaBlock work without one. Counts and offsets found in the
// file are checked before they size an array or place a directory read.
const char kNoTrailer[] = ": not a patch, or cut short (no trailer at its end)";

}  // namespace

PatchImage LoadPatchImage(const std::string& path, const std::string& label) {
  PatchImage patch;
  const std::string& name = label.empty() ? path : label;
  patch.path = name;
  File* file = FileOpen(path.c_str(), OPEN_READ);
  if (file == nullptr) throw ToolError(name + ": cannot open for reading (" + strerror(errno) + ")");
  patch.file = FileHandle(file);
  patch.length = LengthOrThrow(file, name);
  // A shorter file would give the trailer read below a negative offset.
  if (patch.length < (int64_t)kTrailerSize) throw ToolError(name + kNoTrailer);
  uint8_t raw[kTrailerSize];
  ReadAt(file, patch.length - kTrailerSize, raw, kTrailerSize, name);
  DecodeTrailer(raw, &patch.trailer);
  if (patch.trailer.magic != PATCH_MAGIC) throw ToolError(name + kNoTrailer);
  uint32_t count = patch.trailer.entryCount;
  if (count == 0 || count > kMaxEntries)
    throw ToolError(name + ": the trailer announces " + Counted(count, "entry", "entries") + " (1 to " +
                    std::to_string(kMaxEntries) + " can be loaded)");
  // The sum is made in 64 bits, so a large offset cannot wrap round and pass as a small one.
  if ((int64_t)patch.trailer.dirOffset + (int64_t)count * kEntrySize > patch.length)
    throw ToolError(name + ": the directory (" + Counted(count, "entry", "entries") + " at " +
                    std::to_string(patch.trailer.dirOffset) + ") reaches past the end of the file");
  patch.entries.resize(count);
  // The entries are read raw into their final array and decoded in place, so none may be used
  // before DecodeEntries has run.
  ReadAt(file, patch.trailer.dirOffset, patch.entries.data(), (uint64_t)count * kEntrySize, name);
  DecodeEntries(patch.entries.data(), count);

  // The seal is optional: without a fitting one the patch still loads, with sealed false. The seal
  // field may hold decoded bytes even then, so test sealed before using it.
  int64_t sealPos = patch.length - kTrailerSize - kSealSize;
  if (sealPos >= 0) {
    uint8_t rawSeal[kSealSize];
    ReadAt(file, sealPos, rawSeal, kSealSize, name);
    DecodeSeal(rawSeal, &patch.seal);
    patch.sealed = IsSeal(patch.seal, patch.length);
  }
  return patch;
}

bool EndsWithPatchTrailer(const std::string& path) {
  FileHandle file = OpenOrThrow(path, OPEN_READ);
  int64_t length = LengthOrThrow(file.get(), path);
  if (length < (int64_t)kTrailerSize) return false;
  uint8_t raw[kTrailerSize];
  ReadAt(file.get(), length - kTrailerSize, raw, kTrailerSize, path);
  PatchTrailer trailer;
  DecodeTrailer(raw, &trailer);
  return trailer.magic == PATCH_MAGIC;
}

// Checks the block against the file; ReadDeltaBlock then checks the directory against the block.
// The bytes are taken as stored, with no decoding.
DeltaDirectory ReadDeltaDirectory(const PatchImage& patch, const PatchEntry& entry) {
  std::string where = patch.path + ": " + EntryName(entry) + ": delta archive";
  int64_t blockEnd = (int64_t)entry.dataOffset + entry.size;
  if (blockEnd > patch.length || entry.size < kResourceHeaderSize) throw ToolError(where + ": block outside the file");
  return ReadDeltaBlock(patch.file.get(), entry.dataOffset, entry.size, where);
}

DeltaDirectory ReadDeltaBlock(File* file, int64_t offset, int64_t size, const std::string& where) {
  if (size < kResourceHeaderSize) throw ToolError(where + ": block outside the file");
  DeltaDirectory delta;
  ReadAt(file, offset, &delta.header, kResourceHeaderSize, where);
  // dirOffset counts from the start of the block, so the end is compared with size, and offset is
  // added only for the read.
  int64_t dirEnd = (int64_t)delta.header.dirOffset + (int64_t)delta.header.count * kResourceEntrySize;
  if (delta.header.count > (uint32_t)kMaxResources || dirEnd > size)
    throw ToolError(where + ": directory outside the block");
  delta.entries.resize(delta.header.count);
  if (delta.header.count > 0)
    ReadAt(file, offset + delta.header.dirOffset, delta.entries.data(),
           (uint64_t)delta.header.count * kResourceEntrySize, where);
  return delta;
}

// The older seal's covered bytes lie directly before it, so their start is counted back from the
// end: 10000 bytes with a 12-byte trailer, a 12-byte seal and 6000 covered give 3976.
int64_t StubLength(const PatchImage& patch) {
  // An older build's seal begins where the payload does; this build's seal
  // covers the program too, and says nothing of where it ends.
  if (patch.sealed && !SealCoversWholeFile(patch.seal, patch.length))
    return patch.length - kTrailerSize - kSealSize - patch.seal.covered;
  // Otherwise the lowest offset wins: blocks at 5000 and 9000 with the directory at 12000 give
  // 5000.
  int64_t end = std::min<int64_t>(patch.trailer.dirOffset, patch.length);
  for (const PatchEntry& e : patch.entries) end = std::min<int64_t>(end, e.dataOffset);
  return end;
}

std::string StubVersion(const PatchImage& patch) {
  static const char kMarker[] = ORVEX_VERSION_MARKER;
  const size_t markerLength = sizeof kMarker - 1;
  const size_t kMaxVersion = 32;  // "1.0.0" and the like; more is no version text
  const int64_t stubLength = StubLength(patch);
  // Pieces overlap by a marker and a version, so a text across two is seen.
  const int64_t kPiece = 1 << 20, overlap = (int64_t)(markerLength + kMaxVersion);
  // A marker that starts before the next piece does has room in this one for 32 characters and the
  // closing NUL.
  for (int64_t pos = 0; pos < stubLength; pos += kPiece - overlap) {
    int64_t n = std::min<int64_t>(kPiece, stubLength - pos);
    std::vector<uint8_t> bytes = ReadBytes(patch.file.get(), pos, (uint64_t)n, patch.path);
    const uint8_t* end = bytes.data() + bytes.size();
    for (const uint8_t* at = bytes.data(); (at = std::search(at, end, kMarker, kMarker + markerLength)) != end; ++at) {
      const uint8_t* text = at + markerLength;
      // Counting may reach 33, one past the limit, which tells a longer text from one of exactly
      // 32.
      size_t length = 0;
      while (text + length < end && length <= kMaxVersion && text[length] > 0x20 && text[length] < 0x7F) ++length;
      // A match without a NUL-ended text of 1 to 32 characters is passed over, and the search goes
      // on one byte further.
      if (length > 0 && length <= kMaxVersion && text + length < end && text[length] == '\0')
        return std::string(reinterpret_cast<const char*>(text), length);
    }
    if (pos + n >= stubLength) break;
  }
  return "unknown";
}

std::string EntryName(const PatchEntry& entry) { return FieldText(entry.name, kNameField); }

std::string FlagsText(uint32_t flags) {
  std::string text;
  auto add = [&text](const std::string& word) { text += (text.empty() ? "" : ",") + word; };
  if (flags & PF_ARCHIVE) add("archive");
  if (flags & PF_NOCHECK) add("nocheck");
  if (flags & PF_CODED) add("coded");
  if (flags & PF_SHARED) add("shared");
  // Bits outside kStoredFlags are shown together as one hex number, after the named ones.
  if (flags & ~kStoredFlags) add(Hex32(flags & ~kStoredFlags));
  return text.empty() ? "-" : text;
}

uint64_t PayloadCheckLength(const PatchImage& patch) {
  // A file of 1000 bytes with blocks of 300 and 200 gives 1500.
  uint64_t total = (uint64_t)patch.length;
  for (const PatchEntry& e : patch.entries) total += e.size;
  return total;
}

}  // namespace tool
