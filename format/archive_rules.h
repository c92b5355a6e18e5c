// The rules an installed resource archive keeps for the patcher to accept
// it, in one place for the updater (which refuses an archive that breaks one
// before writing anything) and for the tool (which lists every rule a
// given archive breaks). Each side words the faults in its own texts.
#pragma once

#include <cstdint>

#include "format/archive_format.h"
#include "platform/file.h"

enum ArchiveRuleFault {
  ARCHIVE_TOO_MANY,             // more entries than the directory buffer holds (kMaxResources)
  ARCHIVE_DIRECTORY_IN_HEADER,  // the directory offset lies inside the header
  ARCHIVE_DIRECTORY_LIMIT,      // the directory offset is 2^31 or more
  ARCHIVE_ENTRY_LIMIT,          // entry `first`: a position or size of 2^31 or more
  ARCHIVE_OUTSIDE,              // entry `first` lies outside the data area [25, dirOffset)
  ARCHIVE_COLLECTION_SHORT,     // entry `first`, a bitmap collection, is shorter than its header
  ARCHIVE_COLLECTION_UNREAD,    // entry `first`: its collection header could not be read
  ARCHIVE_TABLE_BEFORE_DATA,    // entry `first`: its collection's table lies before its data
  ARCHIVE_TABLE_PAST_END,       // entry `first`: its collection's table reaches past its end
  ARCHIVE_OVERLAP,              // entries `first` and `second` share bytes
};

// Where the faults go: `fault` gets each one in the order the checks meet
// them and returns false to end the check there; `readCollection` reads
// the 6-byte collection header of entry `index` (false when it cannot).
struct ArchiveRuleSink {
  void* context;
  bool (*fault)(void* context, ArchiveRuleFault fault, int32_t first, int32_t second);
  bool (*readCollection)(void* context, int32_t index, BitmapCollectionHeader* header);
};

// The header's rules: the count and the directory offset. False when the
// sink ended the check.
bool CheckArchiveHeaderRules(const ResourceHeader& header, const ArchiveRuleSink& sink);

// Where a resource lies, for the overlap test.
struct ArchiveSpan {
  int64_t offset;
  int64_t size;
  int32_t index;
};

// The directory's rules over `count` entries, in this order: each entry
// below 2^31 and inside the data area; no two resources sharing a byte
// (neighbours in the order of their offsets); each bitmap collection's
// table inside its resource. An entry that lies outside is not tested
// further. `spans` has room for
// `count`. False when the sink ended the check.
bool CheckArchiveDirectoryRules(const ResourceHeader& header, const ResourceEntry* directory, int32_t count,
                                ArchiveSpan* spans, const ArchiveRuleSink& sink);

// True when the header's table lies inside the resource [offset, offset +
// size) behind the header: tableOffset >= offset + 6 and the table's end
// tableOffset + 40 * count <= offset + size. Bytes after the table are allowed.
bool BitmapTableFits(const BitmapCollectionHeader& header, int64_t offset, int64_t size);

// A read of an installed archive for its tests: true with the whole item;
// false when the file is too short for it, or when the system refuses the
// read, which *refused records, so that the caller can report it as the
// run would.
bool ReadInstalled(File* archive, int64_t position, void* buffer, uint32_t n, bool* refused);

// The updater's test of an installed archive (its header read already):
// false at the first rule it breaks, with the short reason the readiness
// check gives ("751 entries", "resource header", "resource directory",
// "NAME: outside the data area", "resources overlap: A, B", "NAME: table
// outside its resource"). `directory` is kDirectoryBufferSize bytes, read
// here; a refused read sets *refused.
bool InstalledArchiveFits(File* archive, const ResourceHeader& header, ResourceEntry* directory, bool* refused,
                          char* reason, size_t reasonSize);
