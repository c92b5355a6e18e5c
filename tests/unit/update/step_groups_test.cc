// The writer's steps in groups behind the journal's records: a piece that
// does not overlap its own source never takes a pre-image (the group ends
// before it overwrites what the group read), and a cut anywhere in any
// group, whatever of the group's writes reached the drive, is finished
// exactly from the recorded frontier with the record's pre-image put back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/memory_file.h"
#include "update/step_groups.h"

using tool::MemoryFile;

namespace {

struct Extent {
  InplaceSource source;
  int64_t length;
  int64_t origin;
};

struct Layout {
  const char* name;
  int64_t archiveLength;
  std::vector<Extent> extents;
  int64_t stagingSize;
  bool noArchivePreimage;  // no move by less than the short move's distance
};

// The pieces of a buffer of 64 bytes: moves by 4 bytes or more are cut to
// their distance.
const uint32_t kBuffer = 64;

std::string Bytes(int64_t n, uint8_t seed) {
  std::string s((size_t)n, '\0');
  for (int64_t i = 0; i < n; ++i) s[(size_t)i] = (char)(seed + i * 7 + i / 13);
  return s;
}

const std::string kPatch = Bytes(600, 0x80);

std::vector<Layout> Layouts() {
  return {
      {"long moves up, back to front", 1000,
       {{INPLACE_ARCHIVE, 100, 0}, {INPLACE_FILE, 40, 3}, {INPLACE_ARCHIVE, 500, 100}, {INPLACE_ZERO, 25, 0},
        {INPLACE_ARCHIVE, 400, 600}},
       256, true},
      {"long moves down, front to back", 1000,
       {{INPLACE_ARCHIVE, 50, 0}, {INPLACE_ARCHIVE, 600, 90}, {INPLACE_ARCHIVE, 250, 750}},
       256, true},
      {"moves by a buffer or more", 1000,
       {{INPLACE_ARCHIVE, 300, 200}, {INPLACE_ARCHIVE, 200, 0}, {INPLACE_ARCHIVE, 500, 500}}, 256, true},
      {"short moves", 600,
       {{INPLACE_ARCHIVE, 10, 0}, {INPLACE_ZERO, 2, 0}, {INPLACE_ARCHIVE, 300, 10}, {INPLACE_ARCHIVE, 287, 313}},
       256, false},
      {"a cycle", 512, {{INPLACE_ARCHIVE, 256, 256}, {INPLACE_ARCHIVE, 256, 0}}, 128, true},
      {"mixed", 1200,
       {{INPLACE_ARCHIVE, 100, 3},
        {INPLACE_ARCHIVE, 200, 400},
        {INPLACE_ARCHIVE, 200, 200},
        {INPLACE_FILE, 60, 100},
        {INPLACE_ARCHIVE, 500, 610},
        {INPLACE_ARCHIVE, 100, 1100}},
       128, false},
  };
}

std::vector<InplaceExtent> ExtentsOf(const Layout& layout, File* patch) {
  std::vector<InplaceExtent> extents;
  int64_t at = 0;
  for (const Extent& e : layout.extents) {
    extents.push_back({e.source, at, e.length, e.origin, e.source == INPLACE_FILE ? patch : nullptr, nullptr});
    at += e.length;
  }
  return extents;
}

bool OverlapsItsSource(const InplaceStep& step) {
  return step.kind == INPLACE_STEP_MOVE && step.length > std::abs(step.source - step.destination);
}

// A group as it ran: its record and, step by step, the bytes each step
// left where it wrote.
struct Group {
  int32_t from;
  int32_t end;
  std::string archiveBefore;
  JournalProgress progress;
  std::string preimage;
  std::vector<std::pair<int64_t, std::string>> writes;  // per step: where, what (empty for a staging)
};

class StepGroupsTest : public ::testing::Test {
 protected:
  void Plan(const Layout& layout) {
    archive_ = Bytes(layout.archiveLength, 0x11);
    extents_ = ExtentsOf(layout, patch_.file());
    MemoryFile planned(archive_);
    ASSERT_EQ(PlanInPlace(planned.file(), layout.archiveLength, extents_.data(), (int32_t)extents_.size(), kBuffer,
                          layout.stagingSize, &order_),
              INPLACE_DONE);
    slotLength_ = InplaceSlotLength(order_);
    slotCount_ = (int32_t)(layout.stagingSize / slotLength_);
    MemoryFile whole(archive_);
    std::vector<uint8_t> buffer(kBuffer), staging((size_t)layout.stagingSize);
    ASSERT_EQ(WriteResultInPlace(whole.file(), layout.archiveLength, extents_.data(), (int32_t)extents_.size(),
                                 buffer.data(), kBuffer, staging.data(), layout.stagingSize, nullptr),
              INPLACE_DONE);
    result_ = whole.bytes();
  }

  void TearDown() override { ReleaseInplaceOrder(order_); }

  // Every group, carried out in order as the journaled pass does.
  std::vector<Group> RunGroups() {
    std::vector<Group> groups;
    MemoryFile file(archive_);
    std::vector<uint8_t> buffer(kBuffer), staging((size_t)slotCount_ * slotLength_);
    std::vector<StagedPiece> slots((size_t)slotCount_);
    std::vector<ReadRange> reads(kGroupSteps);
    const int32_t steps = InplaceStepCount(order_);
    for (int32_t from = 0; from < steps;) {
      Group g;
      g.from = from;
      g.archiveBefore = file.bytes();
      g.progress = {};
      g.end = PlanStepGroup(order_, from, slots.data(), slotCount_, reads.data(), &g.progress);
      EXPECT_GT(g.end, from);
      if (g.end <= from) break;
      EXPECT_EQ(g.progress.step, (uint32_t)from);
      EXPECT_EQ(g.progress.groupSteps, (uint32_t)(g.end - from));
      for (uint32_t i = 0; i < g.progress.segmentCount; ++i) {
        const JournalSegment& s = g.progress.segments[i];
        g.preimage += s.slot == 0 ? g.archiveBefore.substr(s.position, s.length)
                                  : std::string(reinterpret_cast<const char*>(staging.data()) +
                                                    (size_t)(s.slot - 1) * slotLength_,
                                                s.length);
      }
      InplaceCounts counts = {0, 0, 0};
      for (int32_t s = from; s < g.end; ++s) {
        EXPECT_EQ(CarryOutInPlace(file.file(), order_, s, s + 1, extents_.data(), buffer.data(), kBuffer,
                                  staging.data(), &counts),
                  INPLACE_DONE);
        InplaceStep step = InplaceStepAt(order_, s);
        ApplyToSlots(step, slots.data());
        if (step.kind == INPLACE_STEP_STAGE) {
          g.writes.push_back({0, ""});
        } else {
          g.writes.push_back({step.destination, file.bytes().substr(step.destination, step.length)});
        }
      }
      groups.push_back(g);
      from = g.end;
    }
    EXPECT_EQ(file.bytes(), result_);
    return groups;
  }

  // The drive holds the archive before the group and the writes of the
  // steps `landed` picks; the next run puts the record's pre-image back,
  // loads the staging slots from it and carries out every step from the
  // group's first.
  std::string Finish(const Group& g, const std::vector<bool>& landed) {
    MemoryFile drive(g.archiveBefore);
    for (size_t k = 0; k < g.writes.size(); ++k) {
      if (!landed[k] || g.writes[k].second.empty()) continue;
      std::string& bytes = drive.bytes();
      const auto& [at, what] = g.writes[k];
      if (bytes.size() < at + what.size()) bytes.resize(at + what.size(), '\0');
      bytes.replace((size_t)at, what.size(), what);
    }
    std::vector<uint8_t> buffer(kBuffer), staging((size_t)slotCount_ * slotLength_);
    for (uint32_t i = 0; i < g.progress.segmentCount; ++i) {
      const JournalSegment& s = g.progress.segments[i];
      const char* bytes = g.preimage.data() + s.offset;
      if (s.slot == 0) {
        drive.bytes().replace(s.position, s.length, bytes, s.length);
      } else {
        memcpy(staging.data() + (size_t)(s.slot - 1) * slotLength_, bytes, s.length);
      }
    }
    InplaceCounts counts = {0, 0, 0};
    EXPECT_EQ(CarryOutInPlace(drive.file(), order_, g.from, InplaceStepCount(order_), extents_.data(), buffer.data(),
                              kBuffer, staging.data(), &counts),
              INPLACE_DONE);
    return drive.bytes();
  }

  MemoryFile patch_{kPatch};
  std::string archive_, result_;
  std::vector<InplaceExtent> extents_;
  InplaceOrder* order_ = nullptr;
  uint32_t slotLength_ = 0;
  int32_t slotCount_ = 0;
};

TEST_F(StepGroupsTest, NoPreimageForAPieceClearOfItsSource) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    ReleaseInplaceOrder(order_);
    order_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(Plan(layout));
    int64_t archivePreimage = 0, stagedPreimage = 0;
    for (const Group& g : RunGroups()) {
      for (uint32_t i = 0; i < g.progress.segmentCount; ++i) {
        const JournalSegment& s = g.progress.segments[i];
        if (s.slot != 0) stagedPreimage += s.length;
        if (s.slot != 0) continue;
        archivePreimage += s.length;
        // Each byte of archive pre-image is written by a piece of the group
        // that overlaps its own source: never by a piece clear of it, a
        // staged piece written back or bytes from outside the archive.
        bool byShortMove = false;
        for (int32_t k = g.from; k < g.end; ++k) {
          InplaceStep step = InplaceStepAt(order_, k);
          if (!OverlapsItsSource(step)) continue;
          byShortMove |= s.position >= step.destination && s.position + s.length <= step.destination + step.length;
        }
        EXPECT_TRUE(byShortMove) << "pre-image at " << s.position << " in the group from step " << g.from;
      }
    }
    if (layout.noArchivePreimage) {
      EXPECT_EQ(archivePreimage, 0);
    } else if (std::string(layout.name) == "short moves") {
      // Cut in whole buffers: each piece overlaps its own source.
      EXPECT_GT(archivePreimage, 0);
    }
    // A circle is broken through a staged piece, which the records hold
    // while it waits.
    if (std::string(layout.name) == "a cycle") {
      EXPECT_GT(stagedPreimage, 0);
    }
  }
}

TEST_F(StepGroupsTest, ACutAtEveryStepIsFinishedFromTheRecordedFrontier) {
  std::mt19937 random(21);
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    ReleaseInplaceOrder(order_);
    order_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(Plan(layout));
    std::vector<Group> groups = RunGroups();
    EXPECT_GT(groups.size(), 1u);
    for (const Group& g : groups) {
      const size_t n = g.writes.size();
      // A crash after each step of the group: the steps before it landed.
      for (size_t k = 0; k <= n; ++k) {
        std::vector<bool> landed(n, false);
        for (size_t i = 0; i < k; ++i) landed[i] = true;
        EXPECT_EQ(Finish(g, landed), result_) << "crash after " << k << " steps of the group from step " << g.from;
      }
      // A power cut: any of the group's writes may have reached the drive.
      for (int round = 0; round < 16; ++round) {
        std::vector<bool> landed(n);
        for (size_t i = 0; i < n; ++i) landed[i] = random() % 2 == 0;
        EXPECT_EQ(Finish(g, landed), result_) << "power cut in the group from step " << g.from << ", round " << round;
      }
    }
  }
}

}  // namespace
