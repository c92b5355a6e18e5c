// The records of the journal an update in place keeps in the folder
// (~orvexupd-journal~), so that the next run of the same patch can finish
// an interrupted one. The journal is a head, written once before the first
// byte of a target is overwritten, and two progress slots behind it,
// written in turn: a progress record torn by a power cut leaves the other
// slot, one step group older, whole. Every record carries its own checksum,
// so a torn or foreign record is never taken for one. Integers are
// little-endian, encoded field by field (docs/journal-format.md).
//
// The head also carries the plan of the archive written in place: where
// every byte of the result comes from (the installed archive, the patch or
// the staged delta, bytes the dry run made, held in the head, or zeros),
// so the next run can finish the work without the old archive.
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
// Version 2: moves by less than a buffer cut to their distance, and the
// groups that follow from it; a journal of version 1 is not read.
constexpr uint16_t kJournalVersion = 2;
// The bytes of pre-image one progress record holds at most, and the pieces
// they may come in: twice the staging of the in-place writer, so that the
// pieces it holds leave room for the group's own.
constexpr uint32_t kJournalPreimageLimit = 8 * 64000;
constexpr uint32_t kJournalSegments = 512;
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

// Where one extent of the archive's result comes from.
enum JournalExtentKind : uint8_t {
  JOURNAL_FROM_ARCHIVE = 1,  // the installed archive at `origin`
  JOURNAL_FROM_SOURCE = 2,   // the delta's file (the patch, or the staged delta) at `origin`
  JOURNAL_FROM_HEAD = 3,     // the bytes the dry run made, at `origin` of the head's bytes
  JOURNAL_ZEROS = 4,
};

// The delta's file the plan reads.
enum JournalSourceKind : uint8_t {
  JOURNAL_SOURCE_PATCH = 1,   // the patch file itself
  JOURNAL_SOURCE_STAGED = 2,  // the coded delta's staging file beside the archive
};

// One extent of the result: `length` bytes at `destination`.
struct JournalExtent {
  uint8_t kind;
  uint32_t destination;
  uint32_t length;
  uint32_t origin;
};
constexpr uint32_t kJournalExtentSize = 13;

// The head: which patch (its seal), which targets, and the plan of the
// archive written in place.
struct JournalHead {
  PatchSeal seal;
  uint32_t targetCount;
  JournalTarget* targets;  // targetCount of them (the caller's array)
  uint32_t planTarget;     // the archive: an index into the targets
  uint32_t oldLength;      // the installed archive's length
  uint32_t newLength;      // the result's
  uint8_t source;          // JournalSourceKind
  uint32_t sourceLength;   // the staged delta's length and checksum (0 for the patch)
  uint32_t sourceCRC;
  uint32_t extentCount;
  const JournalExtent* extents;  // encoding: extentCount of them
  const uint8_t* extentTable;    // decoding: the encoded extents, in the record (JournalExtentAt)
  uint32_t bytesLength;
  const uint8_t* bytes;          // the made bytes (decoding: in the record)
};

// Extent `index` of a decoded head.
JournalExtent JournalExtentAt(const JournalHead& head, uint32_t index);

// The bytes of the target at `position` before the step group overwrote
// them, at `offset` of the record's pre-image data; or, `slot` k + 1, the
// bytes the in-place writer held in its staging slot k (read from
// `position`), which the group still writes.
struct JournalSegment {
  uint32_t position;
  uint32_t length;
  uint32_t offset;
  uint32_t slot;  // 0: the target's own bytes, to be put back at `position`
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
    kJournalRecordHeader + 20 + kJournalSegments * 16 + kJournalPreimageLimit + kJournalRecordTrailer;

// The encoded length of the head; 0 when a name is too long for the
// journal or the head would pass 2^31 bytes.
uint32_t JournalHeadLength(const JournalHead& head);
// The journal's whole room on the drive: its head and the two slots.
int64_t JournalRoom(const JournalHead& head);

// Encodes the head into `out` (`room` bytes); returns its length, 0 when it
// does not fit or a name is too long.
uint32_t EncodeJournalHead(const JournalHead& head, uint8_t* out, uint32_t room);
// Decodes a head from the `length` bytes at `in` into `head`, its targets
// into `targets` (room for `maxTargets`); false when the bytes are not a
// whole head of this version that checks, or hold more targets, or a plan
// whose extents do not tile the result or reach past the bytes. `*used`
// gets the head's length. The extents and bytes point into `in`.
bool DecodeJournalHead(const uint8_t* in, uint32_t length, JournalHead* head, JournalTarget* targets,
                       uint32_t maxTargets, uint32_t* used);

// Encodes a progress record into `out` (`room` bytes, kJournalProgressRoom
// always suffices); returns its length, 0 when it breaks the limits (too
// many segments or bytes, segments outside the pre-image).
uint32_t EncodeJournalProgress(const JournalProgress& progress, uint8_t* out, uint32_t room);
// Decodes a progress record; its pre-image points into `in`. False when the
// bytes are not a whole progress record that checks.
bool DecodeJournalProgress(const uint8_t* in, uint32_t length, JournalProgress* progress);
