// A small payload builder for tests, independent of patchtool, that can also
// lay out payloads the tool would refuse (bad names, stored flags, no seal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TestEntry {
  std::string name;  // stored as given, padded with NULs to 16 bytes
  uint32_t oldCRC = 0;
  uint32_t newCRC = 0;
  uint32_t flags = 0;
  std::string block;
  bool rawName = false;  // name holds all 16 bytes of the field (may lack the NUL)
};

// The system's checksum of a byte string.
uint32_t Checksum(const std::string& bytes);

// The stub followed by the blocks, the directory, the seal (when `seal`) and
// the trailer, as the tool lays them out: the seal covers the whole file in
// front of it, the stub included.
std::string BuildPatch(const std::string& stub, const std::vector<TestEntry>& entries, bool seal = true);
// The same with the seal older builds wrote: over the payload only, from
// its first block to the seal.
std::string BuildPatchWithPayloadSeal(const std::string& stub, const std::vector<TestEntry>& entries);

}  // namespace testsupport
