// What a drive may hold after a power cut, rebuilt from the fault layer's
// power-cut log (ORVEX_POWERCUT_LOG) and the folder as it was before the
// run. The model is the one the host's flush calls promise: a file's bytes
// (writes, reservations, cuts to length, a create's cut to zero) are the
// drive's once the file is flushed, and a folder's entries (creates,
// renames, removals) once the folder is; anything later may or may not
// have been written by the host when the power went, in any part: each
// 4 KiB page of a write and each entry on its own. A name's entry points at
// its file, not at its bytes: a rename that reached the drive before its
// file's bytes leaves the name with what of them did.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// One change of the log.
struct CutRecord {
  char kind;  // O W R T F N X D, as the fault layer writes them
  long step;  // changes made until then, this one included
  long file;
  int64_t number;
  std::string_view bytes;  // inside the log's text
};

// The records of a log, which must outlive them; false when it is not one.
bool ParseCutLog(const std::string& log, std::vector<CutRecord>* records);

// How many of the records come before a cut at `step`: the log of a whole
// run serves every cut point of it.
size_t RecordsBeforeStep(const std::vector<CutRecord>& records, long step);

// Which of the changes not yet made durable a post-cut drive keeps.
enum class CutKeeps {
  kFlushedOnly,        // nothing not flushed
  kEverything,         // all of it, as when the process alone ended
  kEntriesWithoutData, // every folder entry, no byte of a file not flushed
  kSeededPart,         // each page and entry kept or not by a seeded draw
};

struct CutDrive {
  CutKeeps keeps;
  uint32_t seed;  // of the draw
};

// The folder after a cut that came after the first `count` records of the
// log, once for each way the drive may have kept what was not flushed.
std::vector<std::map<std::string, std::string>> FoldersAfterCut(const std::map<std::string, std::string>& before,
                                                                 const std::vector<CutRecord>& records, size_t count,
                                                                 const std::vector<CutDrive>& drives);

}  // namespace testsupport
