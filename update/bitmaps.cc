// Merging and rebasing bitmap collections inside the archive file.
#include "update/bitmaps.h"

#include "format/limits.h"
#include "platform/report.h"
#include "update/splice.h"

uint32_t MergeBitmaps(File* target, File* source, const ResourceEntry& installedEntry, const ResourceEntry& deltaEntry,
                      const PatchEntry& patchEntry, int32_t end, uint8_t* buffer) {
  const int64_t R = installedEntry.offset, S = installedEntry.size;
  const int64_t B = patchEntry.dataOffset, r = deltaEntry.offset, s = deltaEntry.size;

  BitmapCollectionHeader delta, installed;
  if (!ReadItemAt(source, B + r, &delta, sizeof delta)) PatchError("Error reading patch file.");
  if (!ReadItemAt(target, R, &installed, sizeof installed)) PatchError("Error reading target file.");

  const int64_t Td = delta.tableOffset, Ti = installed.tableOffset;
  const int64_t D = Td - r - kBitmapHeaderSize;  // new bitmap data
  const int64_t L = r + s - Td;                  // the delta's table
  const int64_t Ci = installed.count, Cd = delta.count;
  // The delta's table must lie behind its data and end the resource.
  if (D < 0 || Cd * kBitmapEntrySize != L || !IsPosition(B + r + s)) PatchError("Error in source file.");
  // The installed header's table must lie inside its resource, or the moves
  // below would tear the resources around it.
  if (!BitmapTableFits(installed, R, S)) PatchError("Error reading target file.");
  if (Ci + Cd > kMaxBitmaps) PatchError("Too many bitmaps.");
  const int64_t room = Ti + D + Ci * kBitmapEntrySize;  // behind the installed table at its new place
  if (!IsPosition((int64_t)end + D + L) || !IsPosition(room + L)) PatchError("Resource archive too large.");

  BitmapCollectionHeader merged = {(uint16_t)(Ci + Cd), (uint32_t)(Ti + D)};
  if (!WriteItemAt(target, R, &merged, sizeof merged)) PatchError("Error appending target file.");
  SpliceRegion(target, source, (int32_t)Ti, (int32_t)(B + r + kBitmapHeaderSize), 0, (int32_t)D, end, buffer);
  ShiftTailUp(target, (int32_t)room, (int32_t)L, (int32_t)(end + D), buffer);

  // The new entries' data now lie at Ti instead of r + 6 in the delta block.
  FileSeek(target, room);
  FileSeek(source, B + Td);
  for (int64_t k = 0; k < Cd; ++k) {
    BitmapEntry entry;
    if (!ReadItem(source, &entry, sizeof entry)) PatchError("Error reading patch file.");
    int64_t rebased = (int64_t)entry.bitmapOffset - (r + kBitmapHeaderSize) + Ti;
    if (!IsPosition(rebased)) PatchError("Error in source file.");
    entry.bitmapOffset = (uint32_t)rebased;
    if (!WriteItem(target, &entry, sizeof entry)) PatchError("Error appending target file.");
    ReportStep();
  }
  return (uint32_t)(S + D + L);
}

void RebaseBitmaps(File* target, const ResourceEntry& entry, int32_t displacement) {
  BitmapCollectionHeader header;
  if (!ReadItemAt(target, entry.offset, &header, sizeof header)) PatchError("Error reading target file.");
  int64_t table = (int64_t)header.tableOffset + displacement;
  // A header that does not describe its own resource after the move would
  // make the entry loop rewrite bytes of other resources.
  if (!IsPosition(table)) PatchError("Error reading target file.");
  header.tableOffset = (uint32_t)table;
  if (!BitmapTableFits(header, entry.offset, entry.size)) PatchError("Error reading target file.");
  if (!WriteItemAt(target, entry.offset, &header, sizeof header)) PatchError("Error appending target file.");

  for (int64_t i = 0; i < header.count; ++i) {
    int64_t at = table + i * kBitmapEntrySize;
    BitmapEntry bitmap;
    if (!ReadItemAt(target, at, &bitmap, sizeof bitmap)) PatchError("Error reading target file.");
    int64_t moved = (int64_t)bitmap.bitmapOffset + displacement;
    if (!IsPosition(moved)) PatchError("Error reading target file.");
    bitmap.bitmapOffset = (uint32_t)moved;
    if (!WriteItemAt(target, at, &bitmap, sizeof bitmap)) PatchError("Error appending target file.");
    ReportStep();
  }
}
