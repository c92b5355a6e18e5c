// The journal's records: what is encoded is decoded back field for field,
// the room limit holds the largest record, and a torn, damaged or foreign
// record, or one past the limits, is never taken for one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "checksum/crc_register.h"
#include "format/journal_format.h"
#include "platform/endian.h"

namespace {

// Builds one valid head and one valid progress record, encodes them, and checks what the decoders
// make of the bytes, whole or spoiled. Each test starts from a Sample and changes either its
// fields before encoding, to try the limits and the plan's rules, or the encoded bytes afterwards,
// to try cuts, flipped bits and a foreign version. Encoders report a refusal as length 0, decoders
// as false.
JournalTarget Target(const char* name, uint32_t oldCRC, uint32_t newCRC, uint8_t kind) {
  JournalTarget t = {};
  snprintf(t.name, sizeof t.name, "%s", name);
  t.oldCRC = oldCRC;
  t.newCRC = newCRC;
  t.kind = kind;
  return t;
}

// The head and the progress record point into the Sample's own vectors and strings. A copied
// Sample would still point into the first one, and a vector that grows would leave its pointer
// stale, so tests make a fresh Sample and change elements in place. The counts are set once in the
// constructor and do not follow later changes.
struct Sample {
  std::vector<JournalTarget> targets = {Target("ORVEX.RES", 0x11223344, 0xA5A5A5A5, JOURNAL_ARCHIVE),
                                        Target("ORVEX.EXE", 0, 0xFFFFFFFF, JOURNAL_WHOLE_FILE)};
  // The plan: 75 bytes of result from the archive, the head's own bytes,
  // the delta's file and zeros.
  std::vector<JournalExtent> extents = {{JOURNAL_FROM_ARCHIVE, 0, 40, 10},
                                        {JOURNAL_FROM_HEAD, 40, 5, 0},
                                        {JOURNAL_FROM_SOURCE, 45, 20, 3},
                                        {JOURNAL_ZEROS, 65, 10, 0}};
  std::string made = "abcde";
  JournalHead head = {};
  std::string preimage = "the bytes the group overwrites";
  JournalProgress progress = {};
  Sample() {
    head.seal = {SEAL_MAGIC, 123456, 0xDEADBEEF};
    head.targetCount = 2;
    head.targets = targets.data();
    head.planTarget = 0;
    head.oldLength = 100;
    head.newLength = 75;
    head.source = JOURNAL_SOURCE_STAGED;
    head.sourceLength = 23;
    head.sourceCRC = 0x01020304;
    head.extentCount = (uint32_t)extents.size();
    head.extents = extents.data();
    head.bytesLength = (uint32_t)made.size();
    head.bytes = reinterpret_cast<const uint8_t*>(made.data());
    // The last value, 30, is the length of the preimage string and must change with it. The second
    // segment starts at offset 10 and is 20 long, so it ends exactly there.
    progress = {7, 0, 1200, 16, 2, {{4096, 10, 0, 0}, {900000, 20, 10, 3}}, nullptr, 30};
    progress.preimage = reinterpret_cast<const uint8_t*>(preimage.data());
  }
  // The buffer is cut to the length the encoder returns, so a refused head comes back as an empty
  // vector. Callers check for that before they decode.
  std::vector<uint8_t> EncodedHead() const {
    std::vector<uint8_t> out(1024);
    out.resize(EncodeJournalHead(head, out.data(), (uint32_t)out.size()));
    return out;
  }
  std::vector<uint8_t> EncodedProgress() const {
    std::vector<uint8_t> out(kJournalProgressRoom);
    out.resize(EncodeJournalProgress(progress, out.data(), (uint32_t)out.size()));
    return out;
  }
};

// Room for four targets is more than the sample's two, so a refusal here comes from the bytes and
// not from a lack of room.
bool HeadDecodes(const std::vector<uint8_t>& bytes) {
  JournalHead head;
  JournalTarget targets[4];
  uint32_t used = 0;
  return DecodeJournalHead(bytes.data(), (uint32_t)bytes.size(), &head, targets, 4, &used);
}

bool ProgressDecodes(const std::vector<uint8_t>& bytes) {
  JournalProgress progress;
  return DecodeJournalProgress(bytes.data(), (uint32_t)bytes.size(), &progress);
}

TEST(JournalFormatTest, RecordsDecodeToWhatWasEncoded) {
  Sample s;
  std::vector<uint8_t> head = s.EncodedHead();
  ASSERT_EQ(head.size(), JournalHeadLength(s.head));
  JournalHead decoded;
  JournalTarget targets[2];
  uint32_t used = 0;
  // Behind the head stand the slots: the head knows its own length.
  std::vector<uint8_t> withSlot = head;
  // The decoder gets 100 bytes too many and must still report only the head's own length in
  // `used`.
  withSlot.resize(head.size() + 100, 0x5A);
  ASSERT_TRUE(DecodeJournalHead(withSlot.data(), (uint32_t)withSlot.size(), &decoded, targets, 2, &used));
  EXPECT_EQ(used, head.size());
  EXPECT_EQ(decoded.seal.magic, SEAL_MAGIC);
  EXPECT_EQ(decoded.seal.covered, 123456u);
  EXPECT_EQ(decoded.seal.checksum, 0xDEADBEEFu);
  ASSERT_EQ(decoded.targetCount, 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(targets[i].name, s.targets[i].name);
    EXPECT_EQ(targets[i].oldCRC, s.targets[i].oldCRC);
    EXPECT_EQ(targets[i].newCRC, s.targets[i].newCRC);
    EXPECT_EQ(targets[i].kind, s.targets[i].kind);
  }
  EXPECT_EQ(decoded.planTarget, 0u);
  EXPECT_EQ(decoded.oldLength, 100u);
  EXPECT_EQ(decoded.newLength, 75u);
  EXPECT_EQ(decoded.source, JOURNAL_SOURCE_STAGED);
  EXPECT_EQ(decoded.sourceLength, 23u);
  EXPECT_EQ(decoded.sourceCRC, 0x01020304u);
  ASSERT_EQ(decoded.extentCount, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    JournalExtent e = JournalExtentAt(decoded, i);
    EXPECT_EQ(e.kind, s.extents[i].kind) << i;
    EXPECT_EQ(e.destination, s.extents[i].destination) << i;
    EXPECT_EQ(e.length, s.extents[i].length) << i;
    EXPECT_EQ(e.origin, s.extents[i].origin) << i;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.bytes), decoded.bytesLength), s.made);

  std::vector<uint8_t> progress = s.EncodedProgress();
  ASSERT_FALSE(progress.empty());
  JournalProgress p;
  ASSERT_TRUE(DecodeJournalProgress(progress.data(), (uint32_t)progress.size(), &p));
  EXPECT_EQ(p.sequence, 7u);
  EXPECT_EQ(p.target, 0u);
  EXPECT_EQ(p.step, 1200u);
  EXPECT_EQ(p.groupSteps, 16u);
  ASSERT_EQ(p.segmentCount, 2u);
  // The second segment is the one compared because all its fields are nonzero; the first has
  // offset and slot 0, which a field left unread could match.
  EXPECT_EQ(p.segments[1].position, 900000u);
  EXPECT_EQ(p.segments[1].length, 20u);
  EXPECT_EQ(p.segments[1].offset, 10u);
  EXPECT_EQ(p.segments[1].slot, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.preimage), p.preimageLength), s.preimage);
}

TEST(JournalFormatTest, TheRoomHoldsTheHeadAndTwoOfTheLargestProgressRecords) {
  Sample s;
  std::vector<uint8_t> preimage(kJournalPreimageLimit, 0x42);
  JournalProgress largest = {};
  largest.segmentCount = kJournalSegments;
  // Every segment is in use, and they lie end to end in the pre-image: segment i starts where i
  // equal shares end, so even the last stays within the limit.
  for (uint32_t i = 0; i < kJournalSegments; ++i)
    largest.segments[i] = {i * 100000, kJournalPreimageLimit / kJournalSegments,
                           i * (kJournalPreimageLimit / kJournalSegments), i % 2};
  largest.preimage = preimage.data();
  largest.preimageLength = kJournalPreimageLimit;
  std::vector<uint8_t> out(kJournalProgressRoom);
  // Equality matters in both directions: a smaller room would refuse this record, and a larger one
  // would mean that the constant no longer describes the largest record.
  EXPECT_EQ(EncodeJournalProgress(largest, out.data(), (uint32_t)out.size()), kJournalProgressRoom);
  EXPECT_TRUE(ProgressDecodes(out));
  EXPECT_EQ(JournalRoom(s.head), (int64_t)JournalHeadLength(s.head) + 2 * (int64_t)kJournalProgressRoom);
}

TEST(JournalFormatTest, TornOrDamagedRecordsAreRefused) {
  Sample s;
  std::vector<uint8_t> head = s.EncodedHead(), progress = s.EncodedProgress();
  ASSERT_TRUE(HeadDecodes(head));
  ASSERT_TRUE(ProgressDecodes(progress));
  for (size_t n = 0; n < head.size(); ++n) {
    std::vector<uint8_t> torn(head.begin(), head.begin() + (ptrdiff_t)n);
    EXPECT_FALSE(HeadDecodes(torn)) << "head cut at " << n;
  }
  for (size_t n = 0; n < progress.size(); ++n) {
    std::vector<uint8_t> torn(progress.begin(), progress.begin() + (ptrdiff_t)n);
    EXPECT_FALSE(ProgressDecodes(torn)) << "progress cut at " << n;
  }
  // One bit is flipped in each byte in turn, the checksum's own bytes included.
  for (size_t i = 0; i < head.size(); ++i) {
    std::vector<uint8_t> damaged = head;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(HeadDecodes(damaged)) << "head byte " << i;
  }
  for (size_t i = 0; i < progress.size(); ++i) {
    std::vector<uint8_t> damaged = progress;
    damaged[i] ^= 0x80;
    EXPECT_FALSE(ProgressDecodes(damaged)) << "progress byte " << i;
  }
  // A record of the other kind is not taken for this one.
  EXPECT_FALSE(HeadDecodes(progress));
  EXPECT_FALSE(ProgressDecodes(head));
  // Nor one of the earlier version, whose writer cut and grouped its
  // steps otherwise, even with its checksum right: its steps would be
  // worked out wrongly from its head.
  for (std::vector<uint8_t> record : {head, progress}) {
    // The version is the 16-bit field at offset 4, and the checksum is the last four bytes, taken
    // over everything before them. It is computed anew after the change; otherwise the record
    // would be refused for its checksum and the version would go untested.
    PutU16(record.data() + 4, 1);
    PutU32(record.data() + record.size() - 4, BufferCRC(record.data(), (uint32_t)record.size() - 4));
    EXPECT_FALSE(HeadDecodes(record));
    EXPECT_FALSE(ProgressDecodes(record));
    // With the version put back and the checksum renewed the same record decodes again, as one
    // kind or the other, which shows that the version alone caused the refusal.
    PutU16(record.data() + 4, kJournalVersion);
    PutU32(record.data() + record.size() - 4, BufferCRC(record.data(), (uint32_t)record.size() - 4));
    EXPECT_TRUE(HeadDecodes(record) || ProgressDecodes(record));
  }
}

TEST(JournalFormatTest, RecordsPastTheLimitsAreNeitherWrittenNorRead) {
  Sample s;
  uint8_t out[2048];
  struct Case {
    const char* name;
    void (*spoil)(Sample*);
  };
  const Case heads[] = {
      {"a name too long", [](Sample* t) { memset(t->targets[1].name, 'N', kJournalNameLimit + 1); }},
      {"an empty name", [](Sample* t) { t->targets[0].name[0] = '\0'; }},
  };
  // The buffer is larger than the 1024 bytes that hold the sound sample, so length 0 comes from
  // the name. JournalRoom gives 0 for the same heads.
  for (const Case& c : heads) {
    Sample t;
    c.spoil(&t);
    EXPECT_EQ(EncodeJournalHead(t.head, out, sizeof out), 0u) << c.name;
    EXPECT_EQ(JournalRoom(t.head), 0) << c.name;
  }
  // One byte less than the head needs: nothing is reported as written, not a shortened head.
  EXPECT_EQ(EncodeJournalHead(s.head, out, JournalHeadLength(s.head) - 1), 0u);
  // A plan that does not say where every byte of the result comes from, or
  // reads past what it reads, is no plan: the head is written (it checks)
  // but never read.
  const Case plans[] = {
      {"a gap between extents", [](Sample* t) { t->extents[2].destination = 46; }},
      {"extents short of the new length", [](Sample* t) { t->head.newLength = 76; }},
      {"an empty extent", [](Sample* t) { t->extents[3].length = 0; t->head.newLength = 65; }},
      {"the archive read past its old length", [](Sample* t) { t->extents[0].origin = 61; }},
      {"the delta's file read past its length", [](Sample* t) { t->extents[2].origin = 4; }},
      {"the head's bytes read past their end", [](Sample* t) { t->extents[1].origin = 1; }},
      {"an unknown extent kind", [](Sample* t) { t->extents[3].kind = 9; }},
      {"an unknown source", [](Sample* t) { t->head.source = 3; }},
      {"the plan on a whole file", [](Sample* t) { t->head.planTarget = 1; }},
      {"the plan on no target", [](Sample* t) { t->head.planTarget = 2; }},
  };
  // Each case misses by the least it can. The second extent ends at 45 and the third is moved to
  // 46; the extents cover 75 bytes of a claimed 76; 61 + 40 passes the old length of 100; 4 + 20
  // passes the source's 23; 1 + 5 passes the head's 5 bytes. The empty extent comes with a new
  // length of 65, so that emptiness is its only fault. Target 1 is a whole file, and index 2 is
  // past the two targets.
  for (const Case& c : plans) {
    Sample t;
    c.spoil(&t);
    std::vector<uint8_t> encoded = t.EncodedHead();
    ASSERT_FALSE(encoded.empty()) << c.name;
    EXPECT_FALSE(HeadDecodes(encoded)) << c.name;
  }
  const Case progresses[] = {
      {"too many segments", [](Sample* t) { t->progress.segmentCount = kJournalSegments + 1; }},
      {"too much pre-image", [](Sample* t) { t->progress.preimageLength = kJournalPreimageLimit + 1; }},
      {"a segment past the pre-image", [](Sample* t) { t->progress.segments[1].length = 21; }},
      {"a segment's offset past the pre-image", [](Sample* t) { t->progress.segments[0].offset = 31; }},
  };
  // The pre-image is 30 bytes long: 10 + 21 ends at 31, and an offset of 31 already starts past
  // it.
  for (const Case& c : progresses) {
    Sample t;
    c.spoil(&t);
    EXPECT_EQ(EncodeJournalProgress(t.progress, out, sizeof out), 0u) << c.name;
  }
  // More targets than the reader has room for.
  std::vector<uint8_t> head = s.EncodedHead();
  JournalHead decoded;
  JournalTarget one[1];
  uint32_t used = 0;
  // The head itself is sound and holds two targets; the room of one is what makes the decoder
  // refuse it.
  EXPECT_FALSE(DecodeJournalHead(head.data(), (uint32_t)head.size(), &decoded, one, 1, &used));
}

}  // namespace
