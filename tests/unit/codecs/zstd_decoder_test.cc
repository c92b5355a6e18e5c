// The zstd decoder the updater links (orvex::zstd_decoder, in the Linux
// build compiled for musl) decodes what the tool's zstd (orvex::zstd)
// encodes and refuses what is damaged, in a program built as the updater
// is (tests/probe/zstd_probe.cc).
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;

namespace {

// A frame of `data` at `level`, with the content checksum; with a
// `windowLog`, over a window of 2^windowLog bytes with long-distance matching.
std::string Frame(const std::string& data, int level, int windowLog = 0) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (windowLog != 0) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  }
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  frame.resize(ZSTD_isError(n) ? 0 : n);
  return frame;
}

// Text-like bytes that compress: words of a small vocabulary in a random order.
std::string Compressible(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"orvex ", "resource ", "bitmap ", "archive ", "patch ", "\n", "0x1F ", "level "};
  std::string noise = RandomBytes(n, seed), text;
  for (size_t i = 0; text.size() < n; ++i) text += kWords[(unsigned char)noise[i % n] % 8];
  text.resize(n);
  return text;
}

struct Decoded {
  ProcessResult run;
  std::string out;
};

Decoded Probe(const std::string& frame) {
  TempDir dir;
  WriteFile(dir / "frame", frame);
  Decoded d;
  d.run = RunProgram({ZSTD_PROBE_PATH, dir / "frame", dir / "out"}, "", dir.path());
  if (FileExists(dir / "out")) d.out = ReadFile(dir / "out");
  return d;
}

TEST(ZstdDecoder, DecodesWhatTheEncoderWrote) {
  const std::string large = Compressible(1 << 20, 7);
  const std::string repeated = large + RandomBytes(3 << 20, 9) + large;
  struct Case {
    const char* what;
    std::string data;
    std::string frame;
  } cases[] = {
      {"empty content", "", Frame("", 3)},
      {"one byte", "x", Frame("x", 19)},
      {"text over many blocks", large, Frame(large, 19)},
      {"incompressible bytes, stored blocks", RandomBytes(300000, 3), Frame(RandomBytes(300000, 3), 3)},
      // Matches reaching back 4 MiB, and two frames in one file, decoded
      // one after the other.
      {"long window", repeated, Frame(repeated, 3, 23)},
      {"two frames", "first" + large, Frame("first", 1) + Frame(large, 3)},
  };
  for (const Case& c : cases) {
    Decoded d = Probe(c.frame);
    EXPECT_EQ(d.run.status, 0) << c.what << ": " << d.run.err;
    EXPECT_TRUE(d.out == c.data) << c.what << ": " << d.out.size() << " bytes decoded of " << c.data.size();
  }
}

TEST(ZstdDecoder, RefusesDamagedFrames) {
  const std::string data = Compressible(200000, 11);
  const std::string frame = Frame(data, 9);
  ASSERT_GT(frame.size(), 100u);
  std::string flipped = frame;
  flipped[flipped.size() / 2] ^= 0x10;
  std::string badChecksum = frame;
  badChecksum.back() ^= 0x01;
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"a byte flipped inside", flipped},
      {"the content checksum changed", badChecksum},
      {"cut short", frame.substr(0, frame.size() - 7)},
      {"cut inside the header", frame.substr(0, 3)},
      {"not a frame at all", RandomBytes(5000, 5)},
  };
  for (const Case& c : cases) {
    Decoded d = Probe(c.frame);
    EXPECT_EQ(d.run.status, 1) << c.what << ": " << d.run.err;
    EXPECT_NE(d.run.err.find("zstd_probe: "), std::string::npos) << c.what << ": " << d.run.err;
    EXPECT_FALSE(d.out == data) << c.what;
  }
}

}  // namespace
