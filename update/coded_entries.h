// Entries with coded blocks (PF_CODED) in the update run. A whole file is
// decoded straight into the file being written, its delta read from the
// installed target. A coded delta archive is decoded, before anything is
// written, into a staging file beside the archive ("~orvexupd-coded~" and
// the archive's name, removed on every way out); from there the patcher
// reads exactly the delta archive a classic patch carries, so its lines,
// spinner steps and result are the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload.h"
#include "payload/run_state.h"
#include "platform/file.h"
#include "platform/names.h"

inline constexpr char kStagingPrefix[] = "~orvexupd-coded~";
// A staging file's name: the prefix and the archive's name.
inline constexpr size_t kStagingNameSize = sizeof kStagingPrefix + kMaxHostName;

// The length of the entry's content: its block's size, or for a coded block
// the decoded length its header gives (the payload check has read it).
int64_t ContentLength(const RunState& run, const PatchEntry& entry);

// Copies the entry's block as it is from the run's patch file to `target` at its
// position, through the run's copy buffer.
void CopyFromPayload(const RunState& run, File* target, const PatchEntry& entry);

// Writes the entry's content to `target` at its position: the block copied,
// or decoded. A spinner step for every 64000 bytes written, as the copy
// makes them. `base` is the installed target for a delta (null otherwise).
// Failures are PatchErrors.
void WriteEntryContent(const RunState& run, File* target, const PatchEntry& entry, File* base);

// True when the entry's block is a delta from the installed target, which
// must then be read while the new content is written.
bool IsDeltaFromTarget(const RunState& run, const PatchEntry& entry);

// The check of a coded whole file whose decoding needs the installed target
// (open as `target`, verified to be the old version): decoded silently, its
// checksum must be newCRC, else "Error: Patch file is damaged (%s).".
void CheckDecodedFile(const RunState& run, const PatchEntry& entry, File* target);

// Stages the coded delta archive of `entry` beside the installed archive
// `archive` (open for reading, verified), checks the decoded delta as the
// payload check checks a classic one and returns the entry the patcher
// applies: the same entry with the staged block (dataOffset 0, its decoded
// size, no PF_CODED). For an entry that is not coded, the entry itself.
const PatchEntry& StageArchiveDelta(const RunState& run, const PatchEntry& entry, const char* target, File* archive);
// StageArchiveDelta's decoding into `into` (empty, open for writing and
// reading), the pieces' bases the resources of `archive`, read from the
// run's patch file and checked with its copy buffer: `*applied` becomes the entry the patcher
// applies from `into`. `entry` must be coded. Failures are PatchErrors.
void DecodeArchiveDelta(const RunState& run, const PatchEntry& entry, File* archive, File* into, PatchEntry* applied);
// The entry and the file the patcher applies for `entry`: the staged ones
// where it was staged, else the entry itself and the patch file.
const PatchEntry& AppliedEntry(const RunState& run, const PatchEntry& entry, File** source);
// The file holding the block of an applied entry (AppliedEntry's result).
File* SourceOfApplied(const RunState& run, const PatchEntry& applied);
// Closes and removes every staging file (the run's end, every failure path).
void DiscardStagedDeltas();
// Hands the staging file of the applied entry `applied` over to the caller,
// who closes and removes it (its name into `name`): the journal of an
// archive written in place reads it until the journal is gone, also after a
// failure. Null when `applied` was not staged.
File* KeepStagedDelta(const PatchEntry& applied, char name[kStagingNameSize]);
// Notes the staging name of the archive `target` (the readiness check, for
// each archive it finds).
void NoteStagingName(const char* target);
// Removes what an interrupted run may have left: the staging file of every
// noted archive, where it is a file or link that can simply be removed (a
// completed run, at its end).
void RemoveStagingLeftovers();
