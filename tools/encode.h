// The encoder of coded blocks (codec/coded_format.h): for each whole file and
// each resource of a delta archive the smallest of stored, compressed (zstd)
// and a delta from the old content (a suffix-array delta, its records
// compressed by zstd). The same inputs give the same bytes. Entries are
// coded in parallel, as many at a time as the machine's threads and a memory
// budget of a small multiple of the largest one allow; every block written
// is decoded again with the updater's decoder and compared with its content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tools/delta.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;  // zstd.h's compression context

namespace tool {

// One entry to code: a whole file (`newPath`, with `oldPath` as the base of
// a delta when the old content is verified by the updater), or a delta
// archive (`delta`, whose resources may be deltas from the resources of the
// same name in `oldPath`).
struct EncodeJob {
  std::string name;
  std::string newPath;
  std::optional<std::string> oldPath;
  const Delta* delta = nullptr;  // for an archive entry
  uint64_t length = 0;           // of the content to code
  bool nocheck = false;          // PF_NOCHECK: the result is not proven
};

// The block an entry carries: `coded` false when the classic block (the
// content as it is) is the smallest, and then `block` is empty.
struct EncodedEntry {
  bool coded = false;
  uint32_t coding = 0;
  std::vector<uint8_t> block;
  // What the entry would put into the shared block (tools/encode_shared.h),
  // empty when it cannot join: a whole file's content (compressed, or
  // carried as it is), or a delta's or an archive's three streams one behind
  // the other, `streamLength` bytes each. `header` holds the fields of the
  // block's header (coding, lengths, decoded checksum), `ownSize` the bytes
  // the entry takes on its own (its coded block, or its content as it is).
  std::vector<uint8_t> joinable;
  uint32_t streamLength[kStreamCount] = {};
  CodedHeader header{};
  uint64_t ownSize = 0;
};

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // Starts coding entry `index` (any order; one call per entry).
  void Add(size_t index, EncodeJob job);
  // The coded entry, waiting for it with a progress line on a terminal;
  // ToolError when its coding failed.
  EncodedEntry Take(size_t index);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A zstd context that writes frames as the coded format has them: level
// 19, magicless, no checksum, content size or dictionary id (the coded
// header has them), and the smallest window of at least 1 KiB that holds `n`
// bytes, at most 2^`maxWindowLog` (what the updater's decoder keeps); the
// window's log into `windowLog` when given. The caller frees it; ToolError
// when out of memory.
ZSTD_CCtx* FrameContext(uint64_t n, int maxWindowLog, int* windowLog = nullptr);
// One zstd frame of `data` as the coded format writes it (magicless, no
// checksum or content size), with a window of at most 2^`maxWindowLog`.
std::vector<uint8_t> CompressFrame(const uint8_t* data, size_t n, int maxWindowLog = kMaxWindowLog);
// The coded block of header `h` (its codedCRC computed here) and `coded`.
std::vector<uint8_t> AssembleBlock(CodedHeader h, const std::vector<uint8_t>& coded);

// The coded block of `content` on its own: a CODING_ZSTD or CODING_DELTA
// block (a delta when `base` is given and it is smaller). Exposed for tests.
std::vector<uint8_t> EncodeContent(const std::vector<uint8_t>& content, const std::vector<uint8_t>* base);

// The job of one manifest target: a delta from the old content only where
// the updater verifies it (a checked target that exists in the old folder).
EncodeJob JobFor(const std::string& name, const std::filesystem::path& newPath,
                 const std::optional<std::filesystem::path>& oldPath, uint64_t newLength, bool nocheck,
                 const Delta* delta);
// The entry made to carry `coded`: PF_CODED, the coded block's size, and for
// a whole file the checksum of the content it decodes to.
void UseCodedBlock(PatchEntry* entry, const EncodedEntry& coded);

// The name of a coding, for `info`.
const char* CodingName(uint32_t coding);

}  // namespace tool
