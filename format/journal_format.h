// The records of the journal an update in place keeps in the folder
// (~orvexupd-journal~), so that the next run of the same patch can finish
// an interrupted one. The journal is a head, written once before the first
// byte of a target is overwritten, and two progress slots behind it,
// written in turn: a progress record torn by a power cut leaves the other
// slot, one step group older, whole. Every record carries its own checksum,
// so a torn or foreign record is never taken for one. Integers are
// little-endian, encoded field by field (docs/journal-format.md).
//
// The journal never grows past its room (JournalRoom): the head's length
// is known before the pass, and a slot holds at most kJournalPreimageLimit
// bytes of pre-image in at most kJournalSegments pieces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/payload_format.h"

constexpr char kJournalName[] = "~orvexupd-journal~";
constexpr uint32_t kJournalMagic = 0x4C4E4A4F;  // "OJNL"
constexpr uint16_t kJournalVersion = 1;
// The bytes of pre-image one progress record holds at most, and the pieces
// they may come in: the staging of the in-place writer, with room to spare.
constexpr uint32_t kJournalPreimageLimit = 16 * 64000;
constexpr uint32_t kJournalSegments = 64;
// A target's name in the journal, terminator excluded.
constexpr uint32_t kJournalNameLimit = 255;

enum JournalRecordKind : uint16_t { JOURNAL_HEAD = 1, JOURNAL_PROGRESS = 2 };

enum JournalTargetKind : uint8_t {
  JOURNAL_ARCHIVE = 1,     // a resource archive written in place by the plan's steps
  JOURNAL_WHOLE_FILE = 2,  // a whole file rewritten in place from the patch
};

// One target of the update and its two checksums: the next run can tell
// from them whether it still is the old version, already the new one, or
// in between (then the progress says where).
struct JournalTarget {
  char name[kJournalNameLimit + 1];
  uint32_t oldCRC;
  uint32_t newCRC;
  uint8_t kind;
};

// The head: which patch (its seal) and which targets.
struct JournalHead {
  PatchSeal seal;
  uint32_t targetCount;
  JournalTarget* targets;  // targetCount of them (the caller's array)
};

// The bytes of the target at `position` before the step group overwrote
// them, at `offset` of the record's pre-image data.
struct JournalSegment {
  uint32_t position;
  uint32_t length;
  uint32_t offset;
};

// How far the work is: every step of `target` before `step` is done, and
// the group of `groupSteps` steps from it may be in flight; the pre-image
// is what that group overwrites that a later step of it still reads.
// `sequence` grows by one with each record: of the two slots, the one with
// the higher sequence that checks is the progress.
struct JournalProgress {
  uint32_t sequence;
  uint32_t target;  // index into the head's targets
  uint32_t step;
  uint32_t groupSteps;
  uint32_t segmentCount;
  JournalSegment segments[kJournalSegments];
  const uint8_t* preimage;  // the segments' bytes, back to back
  uint32_t preimageLength;
};

// The fixed part of every record (magic, version, kind, length) and the
// checksum behind it.
constexpr uint32_t kJournalRecordHeader = 12;
constexpr uint32_t kJournalRecordTrailer = 4;
// The largest progress record, and so the size of each slot.
constexpr uint32_t kJournalProgressRoom =
    kJournalRecordHeader + 20 + kJournalSegments * 12 + kJournalPreimageLimit + kJournalRecordTrailer;

// The encoded length of a head with these targets; 0 when a name is too
// long for the journal.
uint32_t JournalHeadLength(const JournalTarget* targets, uint32_t count);
// The journal's whole room on the drive: its head and the two slots.
int64_t JournalRoom(const JournalTarget* targets, uint32_t count);

// Encodes the head into `out` (`room` bytes); returns its length, 0 when it
// does not fit or a name is too long.
uint32_t EncodeJournalHead(const JournalHead& head, uint8_t* out, uint32_t room);
// Decodes a head from the `length` bytes at `in` into `head`, its targets
// into `targets` (room for `maxTargets`); false when the bytes are not a
// whole head of this version that checks, or hold more targets. `*used`
// gets the head's length.
bool DecodeJournalHead(const uint8_t* in, uint32_t length, JournalHead* head, JournalTarget* targets,
                       uint32_t maxTargets, uint32_t* used);

// Encodes a progress record into `out` (`room` bytes, kJournalProgressRoom
// always suffices); returns its length, 0 when it breaks the limits (too
// many segments or bytes, segments outside the pre-image).
uint32_t EncodeJournalProgress(const JournalProgress& progress, uint8_t* out, uint32_t room);
// Decodes a progress record; its pre-image points into `in`. False when the
// bytes are not a whole progress record that checks.
bool DecodeJournalProgress(const uint8_t* in, uint32_t length, JournalProgress* progress);
