/*
 * Builds patch bytes for tests in memory. Both public builders only choose a seal mode and hand
 * over to Lay, which appends each block to the stub while collecting the encoded directory entries
 * aside. The directory, the optional seal and the trailer then follow, in that order.
 */
#include "tests/support/payload_builder.h"

#include <cstring>

#include "checksum/crc.h"
#include "payload/payload.h"

namespace testsupport {

uint32_t Checksum(const std::string& bytes) {
  return CRCFinish(CRCUpdate(bytes.data(), (uint32_t)bytes.size(), 0xFFFFFFFFu));
}

namespace {

enum class Seal { kNone, kWholeFile, kPayloadOnly };

std::string Lay(const std::string& stub, const std::vector<TestEntry>& entries, Seal seal) {
  std::string out = stub;
  std::string dir;
  for (const TestEntry& t : entries) {
    PatchEntry e = {};
    // A name as long as the field or longer is cut to it and gets no NUL; a shorter one keeps the
    // zeros of the cleared entry.
    memcpy(e.name, t.name.data(), t.name.size() < kNameField ? t.name.size() : kNameField);
    e.oldCRC = t.oldCRC;
    e.newCRC = t.newCRC;
    e.size = (uint32_t)t.block.size();
    // Taken before the block is appended: a 100-byte stub and a first block of 20 bytes give
    // offsets 100 and 120.
    e.dataOffset = (uint32_t)out.size();
    e.flags = t.flags;
    out += t.block;
    uint8_t raw[kEntrySize];
    EncodeEntry(e, raw);
    dir.append(reinterpret_cast<char*>(raw), kEntrySize);
  }
  PatchTrailer trailer = {PATCH_MAGIC, (uint32_t)entries.size(), (uint32_t)out.size()};
  out += dir;
  uint8_t rawTrailer[kTrailerSize];
  EncodeTrailer(trailer, rawTrailer);
  if (seal != Seal::kNone) {
    std::string covered = seal == Seal::kWholeFile ? out : out.substr(stub.size());
    uint32_t r = CRCUpdate(covered.data(), (uint32_t)covered.size(), 0xFFFFFFFFu);
    // The trailer is summed too, although it is written behind the seal.
    r = CRCUpdate(rawTrailer, kTrailerSize, r);
    PatchSeal s = {SEAL_MAGIC, (uint32_t)covered.size(), CRCFinish(r)};
    uint8_t rawSeal[kSealSize];
    EncodeSeal(s, rawSeal);
    out.append(reinterpret_cast<char*>(rawSeal), kSealSize);
  }
  out.append(reinterpret_cast<char*>(rawTrailer), kTrailerSize);
  return out;
}

}  // namespace

std::string BuildPatch(const std::string& stub, const std::vector<TestEntry>& entries, bool seal) {
  return Lay(stub, entries, seal ? Seal::kWholeFile : Seal::kNone);
}

std::string BuildPatchWithPayloadSeal(const std::string& stub, const std::vector<TestEntry>& entries) {
  return Lay(stub, entries, Seal::kPayloadOnly);
}

}  // namespace testsupport
