// The one-pass writer in place: every layout's result against the result
// built naively from a copy of the installed archive, every byte of the
// result written at most once (from the archive's own log of writes), no
// byte written that was already in place, and the refusals and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tools/memory_file.h"
#include "update/inplace_writer.h"
#include "update/virtual_file.h"

using tool::MemoryFile;

namespace {

// An extent as a case gives it: its destination follows from the ones
// before it.
struct Piece {
  InplaceSource source;
  int64_t length;
  int64_t origin;
};

struct Layout {
  const char* name;
  std::string archive;
  std::vector<Piece> pieces;
  uint32_t bufferSize;
  int64_t stagingSize;
};

std::string Bytes(int64_t n, uint8_t seed) {
  std::string s((size_t)n, '\0');
  for (int64_t i = 0; i < n; ++i) s[(size_t)i] = (char)(seed + i * 7 + i / 13);
  return s;
}

const std::string kPatch = Bytes(400, 0x80);
const std::string kMade = Bytes(400, 0x31);

std::vector<InplaceExtent> Extents(const std::vector<Piece>& pieces, File* patch) {
  std::vector<InplaceExtent> extents;
  int64_t at = 0;
  for (const Piece& p : pieces) {
    const uint8_t* made = reinterpret_cast<const uint8_t*>(kMade.data()) + p.origin;
    extents.push_back({p.source, at, p.length, p.origin, p.source == INPLACE_FILE ? patch : nullptr,
                       p.source == INPLACE_BYTES ? made : nullptr});
    at += p.length;
  }
  return extents;
}

// The result built from copies, and the stale tail of a shrunk archive.
std::string Naive(const std::string& archive, const std::vector<Piece>& pieces) {
  std::string result;
  for (const Piece& p : pieces) {
    switch (p.source) {
      case INPLACE_ARCHIVE: result += archive.substr((size_t)p.origin, (size_t)p.length); break;
      case INPLACE_FILE: result += kPatch.substr((size_t)p.origin, (size_t)p.length); break;
      case INPLACE_BYTES: result += kMade.substr((size_t)p.origin, (size_t)p.length); break;
      case INPLACE_ZERO: result += std::string((size_t)p.length, '\0'); break;
    }
  }
  if (result.size() < archive.size()) result += archive.substr(result.size());
  return result;
}

// The bytes of the result that are not in place already.
int64_t Displaced(const std::vector<InplaceExtent>& extents) {
  int64_t n = 0;
  for (const InplaceExtent& e : extents)
    if (e.source != INPLACE_ARCHIVE || e.origin != e.destination) n += e.length;
  return n;
}

struct Outcome {
  InplaceResult result;
  InplaceCounts counts;
  std::string bytes;
  int maxWritesOfAByte;
  int64_t bytesLogged;
};

Outcome Write(const std::string& archive, const std::vector<Piece>& pieces, uint32_t bufferSize, int64_t stagingSize) {
  MemoryFile file(archive);
  MemoryFile patch(kPatch);
  std::vector<InplaceExtent> extents = Extents(pieces, patch.file());
  std::vector<uint8_t> buffer(bufferSize), staging((size_t)stagingSize);
  Outcome out = {};
  out.result = WriteResultInPlace(file.file(), (int64_t)archive.size(), extents.data(), (int32_t)extents.size(),
                                  buffer.data(), bufferSize, staging.data(), stagingSize, &out.counts);
  out.bytes = file.bytes();
  std::vector<int> writes(file.bytes().size());
  for (const MemoryFile::Transfer& t : file.log()) {
    if (!t.write) continue;
    out.bytesLogged += t.length;
    for (uint32_t i = 0; i < t.length; ++i) {
      int w = ++writes[(size_t)(t.position + i)];
      if (w > out.maxWritesOfAByte) out.maxWritesOfAByte = w;
    }
  }
  return out;
}

void ExpectWritten(const std::string& archive, const std::vector<Piece>& pieces, const Outcome& out) {
  MemoryFile patch(kPatch);
  std::vector<InplaceExtent> extents = Extents(pieces, patch.file());
  ASSERT_EQ(out.result, INPLACE_DONE);
  EXPECT_EQ(out.bytes, Naive(archive, pieces));
  EXPECT_LE(out.maxWritesOfAByte, 1);
  EXPECT_EQ(out.bytesLogged, Displaced(extents));
  EXPECT_EQ(out.counts.bytesWritten, out.bytesLogged);
  int64_t resultLength = 0;
  for (const Piece& p : pieces) resultLength += p.length;
  EXPECT_LE(out.counts.bytesWritten, resultLength);
}

const std::string kArchive = Bytes(64, 0x11);

std::vector<Layout> Layouts() {
  return {
      {"unchanged", kArchive, {{INPLACE_ARCHIVE, 64, 0}}, 8, 8},
      {"tail moved down over itself", kArchive, {{INPLACE_ARCHIVE, 8, 0}, {INPLACE_ARCHIVE, 40, 12}}, 8, 8},
      {"tail moved down by less than a piece", kArchive, {{INPLACE_ARCHIVE, 8, 0}, {INPLACE_ARCHIVE, 55, 9}}, 16, 16},
      {"tail moved up over itself", kArchive,
       {{INPLACE_ARCHIVE, 8, 0}, {INPLACE_FILE, 5, 3}, {INPLACE_ARCHIVE, 56, 8}}, 8, 8},
      {"tail moved up by one byte", kArchive, {{INPLACE_ARCHIVE, 20, 0}, {INPLACE_ZERO, 1, 0}, {INPLACE_ARCHIVE, 44, 20}},
       16, 16},
      {"two moves overlapping each other's sources", kArchive,
       {{INPLACE_ARCHIVE, 20, 10}, {INPLACE_ARCHIVE, 20, 5}, {INPLACE_ARCHIVE, 24, 40}}, 4, 4},
      {"a cycle of two", kArchive, {{INPLACE_ARCHIVE, 32, 32}, {INPLACE_ARCHIVE, 32, 0}}, 8, 8},
      {"a cycle of two of unequal lengths", kArchive,
       {{INPLACE_ARCHIVE, 40, 24}, {INPLACE_ARCHIVE, 24, 0}}, 8, 8},
      {"a cycle of three", kArchive,
       {{INPLACE_ARCHIVE, 20, 20}, {INPLACE_ARCHIVE, 20, 40}, {INPLACE_ARCHIVE, 20, 0}, {INPLACE_ARCHIVE, 4, 60}}, 8,
       8},
      {"a cycle through one piece of a long buffer", kArchive,
       {{INPLACE_ARCHIVE, 30, 30}, {INPLACE_ARCHIVE, 30, 0}, {INPLACE_ARCHIVE, 4, 60}}, 64, 64},
      {"one archive byte copied twice", kArchive,
       {{INPLACE_ARCHIVE, 16, 16}, {INPLACE_ARCHIVE, 16, 16}, {INPLACE_ARCHIVE, 32, 32}}, 8, 8},
      {"zeros, made bytes and the patch", kArchive,
       {{INPLACE_ZERO, 10, 0}, {INPLACE_BYTES, 12, 5}, {INPLACE_ARCHIVE, 30, 0}, {INPLACE_FILE, 20, 100}}, 8, 8},
      {"grown past the archive's end", kArchive,
       {{INPLACE_ARCHIVE, 16, 0}, {INPLACE_FILE, 70, 0}, {INPLACE_ARCHIVE, 48, 16}, {INPLACE_ZERO, 9, 0}}, 8, 8},
      {"shrunk, the old tail left", kArchive,
       {{INPLACE_ARCHIVE, 10, 0}, {INPLACE_ARCHIVE, 20, 40}, {INPLACE_BYTES, 3, 0}}, 8, 8},
      {"shrunk to nothing", kArchive, {}, 8, 8},
      {"grown from nothing", "", {{INPLACE_FILE, 30, 7}, {INPLACE_ZERO, 3, 0}}, 8, 8},
  };
}

TEST(InplaceWriterTest, EveryLayoutGivesTheNaiveResultWritingEachByteAtMostOnce) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    Outcome out = Write(layout.archive, layout.pieces, layout.bufferSize, layout.stagingSize);
    ExpectWritten(layout.archive, layout.pieces, out);
  }
}

TEST(InplaceWriterTest, ACycleIsBrokenThroughTheStagingBufferAndNothingElseIs) {
  // A swap of two halves needs one piece staged per circle of pieces.
  Outcome swap = Write(kArchive, {{INPLACE_ARCHIVE, 32, 32}, {INPLACE_ARCHIVE, 32, 0}}, 8, 8);
  ASSERT_EQ(swap.result, INPLACE_DONE);
  EXPECT_EQ(swap.counts.bytesStaged, 4 * 8);
  // A tail moved up or down is ordered without staging.
  Outcome up = Write(kArchive, {{INPLACE_ARCHIVE, 8, 0}, {INPLACE_FILE, 5, 3}, {INPLACE_ARCHIVE, 56, 8}}, 8, 8);
  Outcome down = Write(kArchive, {{INPLACE_ARCHIVE, 8, 0}, {INPLACE_ARCHIVE, 40, 12}}, 8, 8);
  ASSERT_EQ(up.result, INPLACE_DONE);
  ASSERT_EQ(down.result, INPLACE_DONE);
  EXPECT_EQ(up.counts.bytesStaged, 0);
  EXPECT_EQ(down.counts.bytesStaged, 0);
}

TEST(InplaceWriterTest, AMoveByLessThanABufferIsCutToItsDistanceUnlessItIsShort) {
  // A buffer of 64: moves by 4 bytes or more are cut in pieces of their
  // distance, so no piece overlaps its own source; shorter moves, and moves
  // by a buffer or more, in whole buffers.
  ASSERT_EQ(InplaceShortMove(64), 4u);
  struct Case {
    int64_t distance;  // up when positive
    int64_t pieceLength;
  };
  const Case cases[] = {{1, 64}, {-3, 64}, {4, 4}, {-4, 4}, {40, 40}, {-63, 63}, {64, 64}, {-200, 64}};
  std::string archive = Bytes(1000, 0x41);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    const int64_t length = 600, origin = c.distance > 0 ? 100 : 300;
    std::vector<Piece> pieces = {{INPLACE_ZERO, origin + c.distance, 0}, {INPLACE_ARCHIVE, length, origin}};
    MemoryFile file(archive), patch(kPatch);
    std::vector<InplaceExtent> extents = Extents(pieces, patch.file());
    InplaceOrder* order = nullptr;
    ASSERT_EQ(PlanInPlace(file.file(), 1000, extents.data(), 2, 64, 64, &order), INPLACE_DONE);
    int64_t moved = 0, longest = 0;
    for (int32_t s = 0; s < InplaceStepCount(order); ++s) {
      InplaceStep step = InplaceStepAt(order, s);
      if (step.kind != INPLACE_STEP_MOVE) continue;
      moved += step.length;
      longest = std::max(longest, step.length);
      EXPECT_EQ(step.destination - step.source, c.distance);
    }
    ReleaseInplaceOrder(order);
    EXPECT_EQ(moved, length);
    EXPECT_EQ(longest, c.pieceLength);
    ExpectWritten(archive, pieces, Write(archive, pieces, 64, 64));
  }
}

TEST(InplaceWriterTest, MovesAreCutToTheirDistanceOnlyWhileThePiecesStayFew) {
  // Moves by 4 bytes in a buffer of 64: 24,000 pieces of 4 bytes are cut
  // so; 30,000 would pass what the order may hold, and the move is cut in
  // whole buffers instead (each overlapping its own source).
  struct Case {
    int64_t length;
    int64_t longest;
  };
  for (const Case& c : {Case{96000, 4}, Case{120000, 64}}) {
    SCOPED_TRACE(c.length);
    std::string archive = Bytes(c.length + 10, 0x52);
    std::vector<Piece> pieces = {{INPLACE_ZERO, 14, 0}, {INPLACE_ARCHIVE, c.length, 10}};
    MemoryFile file(archive), patch(kPatch);
    std::vector<InplaceExtent> extents = Extents(pieces, patch.file());
    InplaceOrder* order = nullptr;
    ASSERT_EQ(PlanInPlace(file.file(), (int64_t)archive.size(), extents.data(), 2, 64, 64, &order), INPLACE_DONE);
    int64_t longest = 0;
    for (int32_t s = 0; s < InplaceStepCount(order); ++s) {
      InplaceStep step = InplaceStepAt(order, s);
      if (step.kind == INPLACE_STEP_MOVE) longest = std::max(longest, step.length);
    }
    ReleaseInplaceOrder(order);
    EXPECT_EQ(longest, c.longest);
    ExpectWritten(archive, pieces, Write(archive, pieces, 64, 64));
  }
}

TEST(InplaceWriterTest, ExtentsThatDoNotTileTheResultAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::vector<InplaceExtent> extents;
  };
  MemoryFile file(kArchive);
  std::vector<Case> cases = {
      {"a gap", {{INPLACE_ARCHIVE, 0, 8, 8, nullptr, nullptr}, {INPLACE_ZERO, 9, 4, 0, nullptr, nullptr}}},
      {"an overlap", {{INPLACE_ARCHIVE, 0, 8, 8, nullptr, nullptr}, {INPLACE_ZERO, 7, 4, 0, nullptr, nullptr}}},
      {"a source past the archive's end", {{INPLACE_ARCHIVE, 0, 8, 60, nullptr, nullptr}}},
      {"the archive as another file", {{INPLACE_FILE, 0, 8, 8, file.file(), nullptr}}},
      {"made bytes without bytes", {{INPLACE_BYTES, 0, 8, 0, nullptr, nullptr}}},
  };
  uint8_t buffer[8], staging[8];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteResultInPlace(file.file(), 64, c.extents.data(), (int32_t)c.extents.size(), buffer, 8, staging, 8,
                                 nullptr),
              INPLACE_REFUSED);
    EXPECT_EQ(file.writes(), 0);
  }
  InplaceExtent swap[] = {{INPLACE_ARCHIVE, 0, 32, 32, nullptr, nullptr}, {INPLACE_ARCHIVE, 32, 32, 0, nullptr, nullptr}};
  EXPECT_EQ(WriteResultInPlace(file.file(), 64, swap, 2, buffer, 8, staging, 7, nullptr), INPLACE_REFUSED);
  EXPECT_EQ(file.writes(), 0);
  EXPECT_EQ(file.bytes(), kArchive);
}

TEST(InplaceWriterTest, PiecesTangledInCirclesAreCutSmallerToFitTheStaging) {
  // Moves whose pieces of a whole buffer wait for each other in circles
  // that share pieces need several staged at once; with room for one, they
  // are cut smaller, and each byte is still written once.
  std::vector<Piece> tangled = {{INPLACE_ARCHIVE, 20, 10}, {INPLACE_ARCHIVE, 20, 5}, {INPLACE_ARCHIVE, 24, 40}};
  Outcome roomy = Write(kArchive, tangled, 4, 40);
  Outcome tight = Write(kArchive, tangled, 4, 4);
  ExpectWritten(kArchive, tangled, roomy);
  ExpectWritten(kArchive, tangled, tight);
  EXPECT_EQ(roomy.counts.pieces, 10);
  EXPECT_GT(tight.counts.pieces, 10);
  // So many tangles that the smaller pieces would be too many to order:
  // refused, with nothing written.
  std::string archive = Bytes(64 * 1100, 0x21);
  std::vector<Piece> tangles;
  for (int64_t base = 0; base < (int64_t)archive.size(); base += 64) {
    tangles.push_back({INPLACE_ARCHIVE, 20, base + 10});
    tangles.push_back({INPLACE_ARCHIVE, 20, base + 5});
    tangles.push_back({INPLACE_ARCHIVE, 24, base + 40});
  }
  Outcome refused = Write(archive, tangles, 4, 4);
  EXPECT_EQ(refused.result, INPLACE_REFUSED);
  EXPECT_EQ(refused.bytesLogged, 0);
  EXPECT_EQ(refused.bytes, archive);
  ExpectWritten(archive, tangles, Write(archive, tangles, 4, 40));
}

TEST(InplaceWriterTest, AFailedReadOrWriteIsReported) {
  std::vector<Piece> pieces = {{INPLACE_ARCHIVE, 32, 32}, {INPLACE_ARCHIVE, 32, 0}, {INPLACE_FILE, 8, 0}};
  uint8_t buffer[8], staging[8];
  for (int n = 1; n <= 3; ++n) {
    MemoryFile file(kArchive), patch(kPatch);
    std::vector<InplaceExtent> extents = Extents(pieces, patch.file());
    file.FailWriteAt(n);
    EXPECT_EQ(WriteResultInPlace(file.file(), 64, extents.data(), 3, buffer, 8, staging, 8, nullptr),
              INPLACE_WRITE_FAILED);
  }
  for (int n = 1; n <= 3; ++n) {
    MemoryFile file(kArchive), patch(kPatch);
    std::vector<InplaceExtent> extents = Extents(pieces, patch.file());
    file.FailReadAt(n);
    EXPECT_EQ(WriteResultInPlace(file.file(), 64, extents.data(), 3, buffer, 8, staging, 8, nullptr),
              INPLACE_READ_FAILED);
  }
  MemoryFile file(kArchive), patch(kPatch);
  std::vector<InplaceExtent> extents = Extents(pieces, patch.file());
  patch.FailReadAt(1);
  EXPECT_EQ(WriteResultInPlace(file.file(), 64, extents.data(), 3, buffer, 8, staging, 8, nullptr),
            INPLACE_READ_FAILED);
}

// Random small layouts: mostly pieces of the archive, moved anywhere or
// left in place, among zeros, made bytes and the patch. With a slot for
// every piece the writer never refuses; with one slot it either writes the
// naive result or refuses with the archive untouched.
TEST(InplaceWriterTest, RandomLayoutsGiveTheNaiveResult) {
  std::mt19937 random(2112);
  int refused[5] = {};
  const int kLayouts = 3000;
  for (int round = 0; round < kLayouts; ++round) {
    int64_t archiveLength = random() % 160;
    std::string archive = Bytes(archiveLength, (uint8_t)round);
    std::vector<Piece> pieces;
    int64_t at = 0;
    int extents = (int)(random() % 12);
    for (int i = 0; i < extents; ++i) {
      int64_t length = 1 + random() % 40;
      uint32_t kind = random() % 10;
      if (kind < 7 && archiveLength >= length) {
        int64_t origin = (kind == 0 && at + length <= archiveLength) ? at : random() % (archiveLength - length + 1);
        pieces.push_back({INPLACE_ARCHIVE, length, origin});
      } else if (kind == 7) {
        pieces.push_back({INPLACE_ZERO, length, 0});
      } else {
        pieces.push_back({kind == 8 ? INPLACE_BYTES : INPLACE_FILE, length, (int64_t)(random() % 300)});
      }
      at += length;
    }
    uint32_t bufferSize = round % 4 == 0 ? 64 + random() % 192 : 1 + random() % 16;
    SCOPED_TRACE(::testing::Message() << "layout " << round << ", buffer " << bufferSize);
    int64_t generous = (int64_t)bufferSize * (at / bufferSize + extents + 1);
    ExpectWritten(archive, pieces, Write(archive, pieces, bufferSize, generous));
    for (int slots = 1; slots <= 4; slots *= 2) {
      Outcome tight = Write(archive, pieces, bufferSize, (int64_t)bufferSize * slots);
      if (tight.result == INPLACE_REFUSED) {
        ++refused[slots];
        EXPECT_EQ(tight.bytes, archive);
        EXPECT_EQ(tight.bytesLogged, 0);
      } else {
        ExpectWritten(archive, pieces, tight);
      }
    }
  }
  printf("refused with 1, 2, 4 staging slots: %d, %d, %d of %d layouts\n", refused[1], refused[2], refused[4], kLayouts);
}

// The dry run's own result: moves, copies from the patch and writes said
// through a virtual file over the archive, then its extents written in
// place over the real archive give the bytes the virtual file reads.
TEST(InplaceWriterTest, TheDryRunsExtentsWrittenInPlaceGiveItsResult) {
  std::mt19937 random(64000);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::string archive = Bytes(100 + random() % 200, (uint8_t)round);
    MemoryFile installed(archive), patch(kPatch);
    VirtualSession session;
    VirtualSessionInit(&session);
    File* result = OpenVirtualFile(&session, installed.file(), (int64_t)archive.size());
    File* source = OpenVirtualFile(&session, patch.file(), (int64_t)kPatch.size());
    ASSERT_NE(result, nullptr);
    ASSERT_NE(source, nullptr);
    uint8_t buffer[64];
    for (int edit = 0; edit < 8; ++edit) {
      int64_t length = FileLength(result);
      uint32_t n = 1 + random() % 48;
      int64_t to = random() % (length + 1), from = random() % (length + 1);
      switch (random() % 3) {
        case 0:
          if (from + n <= length) {
            ASSERT_EQ(CopyItemAt(result, from, result, to, n, buffer), COPY_DONE);
          }
          break;
        case 1: ASSERT_EQ(CopyItemAt(source, random() % 300, result, to, n, buffer), COPY_DONE); break;
        default: {
          uint8_t made[48];
          for (uint32_t i = 0; i < n; ++i) made[i] = (uint8_t)random();
          ASSERT_TRUE(WriteItemAt(result, to + random() % 8, made, n));
        }
      }
    }
    int64_t length = FileLength(result);
    std::string expected((size_t)length, '\0');
    ASSERT_TRUE(ReadItemAt(result, 0, expected.data(), (uint32_t)length));
    std::vector<InplaceExtent> extents((size_t)VirtualExtentCount(result));
    InplaceExtentsOf(result, installed.file(), extents.data());
    uint8_t staging[64];
    installed.ClearLog();
    ASSERT_EQ(WriteResultInPlace(installed.file(), (int64_t)archive.size(), extents.data(), (int32_t)extents.size(),
                                 buffer, sizeof buffer, staging, sizeof staging, nullptr),
              INPLACE_DONE);
    EXPECT_EQ(installed.bytes().substr(0, (size_t)length), expected);
    FileClose(result);
    FileClose(source);
    VirtualSessionRelease(&session);
  }
}

}  // namespace

namespace {

// The order worked out ahead, as the journal of an update in place uses
// it: carried out in ranges of steps (the staging kept between them) it
// gives the same bytes as in one go, and no step reads a byte an earlier
// step wrote, so that a group of steps done again after a cut, with what it
// overwrote of its own reads put back, reads what it read the first time.
TEST(InplaceWriterTest, TheOrderCarriedOutInRangesGivesTheSameResultAndReadsBeforeItWrites) {
  std::mt19937 random(4242);
  for (int round = 0; round < 1500; ++round) {
    int64_t archiveLength = 20 + random() % 200;
    std::string archive = Bytes(archiveLength, (uint8_t)round);
    std::vector<Piece> pieces;
    int extents = 1 + (int)(random() % 10);
    for (int i = 0; i < extents; ++i) {
      int64_t length = 1 + random() % 50;
      uint32_t kind = random() % 8;
      if (kind < 6 && archiveLength >= length) {
        pieces.push_back({INPLACE_ARCHIVE, length, (int64_t)(random() % (archiveLength - length + 1))});
      } else {
        pieces.push_back({kind == 6 ? INPLACE_BYTES : INPLACE_ZERO, length, (int64_t)(random() % 300)});
      }
    }
    const uint32_t bufferSize = 1 + random() % 24;
    const int64_t stagingSize = (int64_t)bufferSize * (1 + random() % 4);
    SCOPED_TRACE(::testing::Message() << "layout " << round);
    Outcome whole = Write(archive, pieces, bufferSize, stagingSize);
    MemoryFile file(archive);
    MemoryFile patch(kPatch);
    std::vector<InplaceExtent> list = Extents(pieces, patch.file());
    InplaceOrder* order = nullptr;
    InplaceResult planned = PlanInPlace(file.file(), archiveLength, list.data(), (int32_t)list.size(), bufferSize,
                                        stagingSize, &order);
    ASSERT_EQ(planned, whole.result);
    if (planned != INPLACE_DONE) continue;
    // Every read against every earlier write.
    std::vector<std::pair<int64_t, int64_t>> written;
    const int32_t steps = InplaceStepCount(order);
    for (int32_t s = 0; s < steps; ++s) {
      InplaceStep step = InplaceStepAt(order, s);
      if (step.kind == INPLACE_STEP_MOVE || step.kind == INPLACE_STEP_STAGE) {
        for (const auto& [at, n] : written)
          EXPECT_FALSE(step.source < at + n && at < step.source + step.length) << "step " << s << " reads a written byte";
      }
      if (step.kind != INPLACE_STEP_STAGE) written.push_back({step.destination, step.length});
      if (step.kind == INPLACE_STEP_OTHER) {
        EXPECT_EQ(step.destination, list[(size_t)step.extent].destination);
        EXPECT_EQ(step.length, list[(size_t)step.extent].length);
      }
    }
    std::vector<uint8_t> buffer(bufferSize), staging((size_t)stagingSize);
    InplaceCounts counts = {0, 0, 0};
    for (int32_t s = 0; s < steps;) {
      int32_t to = s + 1 + (int32_t)(random() % 5);
      if (to > steps) to = steps;
      ASSERT_EQ(CarryOutInPlace(file.file(), order, s, to, list.data(), buffer.data(), bufferSize, staging.data(),
                                &counts),
                INPLACE_DONE);
      s = to;
    }
    ReleaseInplaceOrder(order);
    EXPECT_EQ(file.bytes(), whole.bytes);
    EXPECT_EQ(counts.bytesWritten, whole.counts.bytesWritten);
  }
}

}  // namespace
