// Bitmap collections: the resources WallBitmaps and ObjectBitmaps, a 6-byte
// header, the bitmaps' data and a table of 40-byte entries that point into
// the data by absolute position in the archive file. An update merges a
// delta collection into the installed one (every installed bitmap stays,
// the new ones are appended with their entries), and a collection that moves
// inside the archive has its stored positions corrected. Failures end the
// run through PatchError; what was written before a failure stays written.
#pragma once

#include <cstdint>

#include "format/archive_format.h"
#include "format/archive_rules.h"  // BitmapTableFits
#include "payload/payload.h"
#include "platform/file.h"

// Appends the delta collection (deltaEntry, counted from the delta block at
// patchEntry.dataOffset in `source`) to the installed one (installedEntry)
// in `target`: the new bitmap data go in front of the installed table, the
// new entries, rebased, behind it; everything behind the collection up to
// `end` moves up by the growth. Returns the collection's new size. Refuses
// before writing anything a delta collection of the wrong shape, an
// installed header outside its resource and more than 65535 bitmaps.
uint32_t MergeBitmaps(File* target, File* source, const ResourceEntry& installedEntry, const ResourceEntry& deltaEntry,
                      const PatchEntry& patchEntry, int32_t end, uint8_t* buffer);

// Adds `displacement` to the table position and to every bitmap position of
// the collection that now lies at entry.offset; the header is corrected
// first, then each entry with one spinner step.
void RebaseBitmaps(File* target, const ResourceEntry& entry, int32_t displacement);
