/*
 * Builds patch images in memory for tests, laid out as stub, entry blocks, directory, optional
 * seal, then trailer.
 */
#include "tests/payload_builder.h"

#include <cstring>

#include "checksum/crc.h"
#include "payload/payload.h"

namespace testsupport {

uint32_t Checksum(const std::string& bytes) {
  return CRCFinish(CRCUpdate(bytes.data(), (uint32_t)bytes.size(), 0xFFFFFFFFu));
}

std::string BuildPatch(const std::string& stub, const std::vector<TestEntry>& entries, bool seal) {
  std::string out = stub;
  std::string dir;
  for (const TestEntry& t : entries) {
    PatchEntry e = {};
    // A name of kNameField bytes or more fills the field with no terminating zero; shorter ones
    // stay zero-padded.
    memcpy(e.name, t.name.data(), t.name.size() < kNameField ? t.name.size() : kNameField);
    e.oldCRC = t.oldCRC;
    e.newCRC = t.newCRC;
    e.size = (uint32_t)t.block.size();
    // Taken before the block is appended, and counted from the start of the stub: a 100-byte stub
    // with blocks of 10 and 20 gives 100 and 110.
    e.dataOffset = (uint32_t)out.size();
    e.flags = t.flags;
    out += t.block;
    uint8_t raw[kEntrySize];
    EncodeEntry(e, raw);
    dir.append(reinterpret_cast<char*>(raw), kEntrySize);
  }
  size_t first = stub.size();
  // Must precede appending dir, since out.size() is the directory's offset here.
  PatchTrailer trailer = {PATCH_MAGIC, (uint32_t)entries.size(), (uint32_t)out.size()};
  out += dir;
  uint8_t rawTrailer[kTrailerSize];
  EncodeTrailer(trailer, rawTrailer);
  if (seal) {
    std::string covered = out.substr(first);
    uint32_t r = CRCUpdate(covered.data(), (uint32_t)covered.size(), 0xFFFFFFFFu);
    // The CRC runs on over the trailer, though the seal's length counts only blocks and directory.
    r = CRCUpdate(rawTrailer, kTrailerSize, r);
    PatchSeal s = {SEAL_MAGIC, (uint32_t)covered.size(), CRCFinish(r)};
    uint8_t rawSeal[kSealSize];
    EncodeSeal(s, rawSeal);
    out.append(reinterpret_cast<char*>(rawSeal), kSealSize);
  }
  out.append(reinterpret_cast<char*>(rawTrailer), kTrailerSize);
  return out;
}

}  // namespace testsupport
