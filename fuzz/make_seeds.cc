// The seed inputs of the fuzz targets: small patch files for payload_fuzz,
// and installed archive and delta pairs for archive_fuzz (in its input
// layout: a 4-byte split point, the filler count, the archive, the delta),
// laid out with the tests' builders; and a pair taken from a real archive
// and the delta block of a patch (the demo's).
//
//   make_seeds payload DIR             small patches, sealed and unsealed
//   make_seeds archive DIR             small archive and delta pairs
//   make_seeds pair ARCHIVE PATCH OUT  ARCHIVE with PATCH's archive delta
//   make_seeds variants PATCH DIR      PATCH damaged: cut short, and with one
//                                      byte flipped in each of its parts
//   make_seeds codec DIR               codec_fuzz inputs: a delta whose split
//                                      differences lie in the shared content
//                                      (the target's base is both)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/coded_format.h"
#include "payload/payload.h"
#include "tests/support/archive_builder.h"
#include "tests/support/payload_builder.h"

using namespace testsupport;

namespace {

// The bytes depend on n and seed alone, so a rerun of the tool writes the same files. A shorter
// call gives the front of a longer one with the same seed: Bytes(40, 1) is the first 40 bytes of
// Bytes(56, 1). The unsigned arithmetic wraps modulo 2^32 by design.
std::string Bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after a few steps;
    // the lowest one merely alternates.
    c = (char)(x >> 16);
  }
  return out;
}

// Blob i is made from seed + i, so neighbouring seeds can share content: Blobs(3, 16, 10) uses 10,
// 11 and 12, and its second blob equals the first 16 bytes of Bytes(60, 11).
std::vector<std::string> Blobs(size_t n, size_t length, uint32_t seed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Bytes(length, seed + (uint32_t)i));
  return out;
}

std::string Delta(const std::vector<Resource>& resources) { return BuildArchive(resources, kArchiveStamp); }

// An existing file is replaced, and a failed write can leave a partial one behind. Empty data
// counts as success and gives an empty file. The folder must exist, since fopen creates none.
bool Save(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that the file is closed even after a short write, and because buffered
  // data may fail to reach the disk only then.
  return fclose(f) == 0 && ok;
}

bool Load(const std::string& path, std::string* data) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  data->clear();
  char buffer[65536];
  // fread returns 0 both at the end and on an error, so ferror has to tell them apart, and before
  // fclose ends the stream.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) data->append(buffer, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Only the archive's length is stored; the delta is whatever follows it. An archive of 40 bytes
// and a delta of 20 give 65 bytes, with the delta starting at 5 + 40.
std::string FuzzPair(const std::string& installed, const std::string& delta, uint8_t filler) {
  std::string out(5, '\0');
  PutU32(reinterpret_cast<uint8_t*>(out.data()), (uint32_t)installed.size());
  out[4] = (char)filler;
  return out + installed + delta;
}

struct Pair {
  const char* name;
  std::string installed, delta;
};

std::vector<Pair> Pairs() {
  std::vector<Resource> base = {Plain("A", Bytes(40, 1)), Plain("B", Bytes(20, 2)),
                                Bitmaps("WallBitmaps", Blobs(2, 24, 3)), Plain("Empty", "")};
  std::vector<Resource> both = {Bitmaps("WallBitmaps", Blobs(3, 16, 10)), Plain("Level[1]", Bytes(60, 11)),
                                Bitmaps("ObjectBitmaps", Blobs(2, 12, 12), "TAIL"), Plain("Music", Bytes(30, 13))};
  // The names and sizes choose the case. "shrink" takes "A" from 40 bytes to 7 and "Empty" from
  // none to 3, under names that differ in letter case; "added-collection" brings a collection its
  // archive lacks, and both "X" and "x" in one delta. Each pair's name becomes its file name, so
  // the names must stay distinct.
  return {
      {"grow-add", BuildArchive(base), Delta({Plain("A", Bytes(56, 4)), Plain("C", Bytes(9, 5))})},
      {"shrink", BuildArchive(base), Delta({Plain("a", Bytes(7, 6)), Plain("empty", Bytes(3, 7))})},
      {"merges", BuildArchive(both),
       Delta({Plain("level[1]", Bytes(20, 14)), Bitmaps("WallBitmaps", Blobs(2, 16, 15)),
              Bitmaps("ObjectBitmaps", Blobs(1, 12, 16)), Plain("New", Bytes(11, 17))})},
      {"added-collection", BuildArchive({Plain("A", Bytes(50, 20))}),
       Delta({Bitmaps("ObjectBitmaps", Blobs(3, 10, 21)), Plain("A", Bytes(5, 22)), Plain("X", Bytes(4, 23)),
              Plain("x", Bytes(8, 24))})},
      {"empty-delta", BuildArchive(base, 0, "STALE"), Delta({})},
      {"empty-archive", BuildArchive({}), Delta({Plain("First", Bytes(12, 25)), Bitmaps("WallBitmaps", Blobs(1, 8, 26))})},
  };
}

int MakePayloads(const std::string& dir) {
  std::string stub = "MZ" + Bytes(62, 30);
  std::string delta = Delta({Plain("A", Bytes(30, 31)), Bitmaps("WallBitmaps", Blobs(2, 10, 32))});
  std::vector<TestEntry> entries(3);
  entries[0].name = "file_id.diz";
  entries[0].flags = PF_NOCHECK;
  entries[0].block = Bytes(40, 33);
  entries[1].name = "orvex.exe";
  // The old content exists only as this checksum; the patch does not carry those 50 bytes.
  entries[1].oldCRC = Checksum(Bytes(50, 34));
  entries[1].block = Bytes(60, 35);
  entries[2].name = "orvex.dat";
  entries[2].flags = PF_ARCHIVE;
  entries[2].block = delta;
  // A plain block is the new content itself, and the payload check compares its checksum with
  // newCRC. This must follow the last change to a block and precede the copies below, which take
  // the checksums along.
  for (TestEntry& e : entries) e.newCRC = Checksum(e.block);
  // The ranges are half open: this one holds orvex.exe alone, the next orvex.dat alone.
  std::vector<TestEntry> one(entries.begin() + 1, entries.begin() + 2);
  std::vector<TestEntry> archiveOnly(entries.begin() + 2, entries.end());
  struct {
    const char* name;
    std::string bytes;
  } seeds[] = {
      {"sealed", BuildPatch(stub, entries)},
      {"unsealed", BuildPatch(stub, entries, false)},
      {"one-file", BuildPatch(stub, one)},
      {"archive-only", BuildPatch("", archiveOnly, false)},
  };
  for (const auto& s : seeds) {
    if (!Save(dir + "/" + s.name, s.bytes)) {
      fprintf(stderr, "make_seeds: cannot write %s/%s\n", dir.c_str(), s.name);
      return 1;
    }
  }
  return 0;
}

int MakePairs(const std::string& dir) {
  uint8_t filler = 0;
  for (const Pair& p : Pairs()) {
    if (!Save(dir + "/" + p.name, FuzzPair(p.installed, p.delta, filler))) {
      fprintf(stderr, "make_seeds: cannot write %s/%s\n", dir.c_str(), p.name);
      return 1;
    }
    // The filler varies from pair to pair and wraps at 256: 0, 7, 28, 91, 24 (from 280), 79.
    filler = (uint8_t)(filler * 3 + 7);
  }
  return 0;
}

// The patch's directory (empty when its trailer does not lead to one).
std::vector<PatchEntry> Directory(const std::string& patch, PatchTrailer* trailer) {
  std::vector<PatchEntry> entries;
  // Without this test the trailer's position would wrap below zero. The caller's trailer is then
  // left unset, so it may be read only when entries came back.
  if (patch.size() < kTrailerSize) return entries;
  DecodeTrailer(reinterpret_cast<const uint8_t*>(patch.data() + patch.size() - kTrailerSize), trailer);
  // The count is bounded before it sizes the vector, and the directory's end is computed in 64
  // bits so that a large offset cannot wrap round to a small one.
  if (trailer->magic != PATCH_MAGIC || trailer->entryCount > kMaxEntries ||
      (uint64_t)trailer->dirOffset + (uint64_t)trailer->entryCount * kEntrySize > patch.size())
    return entries;
  entries.resize(trailer->entryCount);
  // The stored records are copied as they are and then decoded in place, so a PatchEntry must have
  // the layout of a kEntrySize record.
  memcpy(entries.data(), patch.data() + trailer->dirOffset, entries.size() * kEntrySize);
  DecodeEntries(entries.data(), trailer->entryCount);
  return entries;
}

int MakeVariants(const std::string& patchPath, const std::string& dir) {
  std::string patch;
  PatchTrailer trailer;
  if (!Load(patchPath, &patch)) {
    fprintf(stderr, "make_seeds: cannot read %s\n", patchPath.c_str());
    return 1;
  }
  std::vector<PatchEntry> entries = Directory(patch, &trailer);
  if (entries.empty()) {
    fprintf(stderr, "make_seeds: %s: no directory\n", patchPath.c_str());
    return 1;
  }
  // A directory was found, so the patch is at least kTrailerSize long and these subtractions
  // cannot wrap.
  std::vector<std::pair<std::string, std::string>> variants = {
      {"cut-1", patch.substr(0, patch.size() - 1)},
      {"cut-trailer", patch.substr(0, patch.size() - kTrailerSize)},
      {"cut-half", patch.substr(0, patch.size() / 2)},
  };
  // Each variant starts from a fresh copy of the patch, so it has one damaged byte and no more. A
  // position beyond the end yields no variant; this matters because Directory does not check the
  // entries' block offsets.
  auto flip = [&](const std::string& name, uint64_t at) {
    if (at >= patch.size()) return;
    std::string damaged = patch;
    // Exclusive-or with one bit always changes the byte: 0x41 becomes 0x61, and 0x00 becomes 0x20.
    damaged[at] = (char)(damaged[at] ^ 0x20);
    variants.push_back({name, damaged});
  };
  flip("flip-trailer", patch.size() - 4);
  // In a sealed patch the seal ends where the trailer begins, so this is the seal's last byte.
  flip("flip-seal", patch.size() - kTrailerSize - 1);
  flip("flip-directory", trailer.dirOffset + 20);
  for (const PatchEntry& e : entries) {
    // An empty block has no byte of its own; a flip at its offset would damage something else
    // under its name.
    if (e.size == 0) continue;
    std::string name = std::string("flip-") + e.name;
    if (e.flags & PF_ARCHIVE) {
      flip(name + "-header", e.dataOffset + 17);  // the delta's resource count
      flip(name + "-data", (uint64_t)e.dataOffset + e.size / 2);
    } else {
      flip(name, (uint64_t)e.dataOffset + e.size / 2);
    }
  }
  for (const auto& [name, bytes] : variants) {
    if (!Save(dir + "/" + name, bytes)) {
      fprintf(stderr, "make_seeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}

int MakePair(const std::string& archivePath, const std::string& patchPath, const std::string& out) {
  std::string installed, patch, delta;
  if (!Load(archivePath, &installed) || !Load(patchPath, &patch)) {
    fprintf(stderr, "make_seeds: cannot read %s or %s\n", archivePath.c_str(), patchPath.c_str());
    return 1;
  }
  PatchTrailer trailer;
  for (const PatchEntry& e : Directory(patch, &trailer)) {
    // An archive entry whose block runs past the file is passed over and the search goes on; the
    // first that fits is taken.
    if ((e.flags & PF_ARCHIVE) && (uint64_t)e.dataOffset + e.size <= patch.size()) {
      delta = patch.substr(e.dataOffset, e.size);
      break;
    }
  }
  // An archive entry of length zero ends here too, since an empty delta stands for none found.
  if (delta.empty()) {
    fprintf(stderr, "make_seeds: %s: no archive entry\n", patchPath.c_str());
    return 1;
  }
  if (!Save(out, FuzzPair(installed, delta, 0))) {
    fprintf(stderr, "make_seeds: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

void PutVarintTo(std::string* out, uint32_t v) {
  uint8_t raw[kMaxVarintSize];
  // PutVarint fills raw and returns the length used; both happen before append copies the bytes.
  out->append(reinterpret_cast<char*>(raw), PutVarint(raw, v));
}

// A delta that decodes: its base is the shared content, which holds a text
// and, behind it, the delta's streams with the differences split into their
// parts. The new content is the text with its version strings raised (so
// the differences have several runs) and a tail of new bytes.
int MakeCodecSeeds(const std::string& dir) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += "module " + std::to_string(i) + " of release 15.3.1, built the same way;\n";
  std::string content = text;
  // Only the last digit changes, so text and content stay aligned byte for byte, as the comparison
  // below needs. Each line has 48 bytes and its digit at offset 25.
  for (size_t at = 0; (at = content.find("15.3.1", at)) != std::string::npos; at += 6) content[at + 5] = '2';
  const std::string tail = " and a line that is new.\n";
  content += tail;
  std::string control, parts[kDifferencePartCount];
  // One control record: 192 bytes covered by differences, 25 new bytes, and a signed zero.
  PutVarintTo(&control, (uint32_t)text.size());
  PutVarintTo(&control, (uint32_t)tail.size());
  PutVarintTo(&control, ZigZag(0));
  // Each pass records a run of equal bytes and the run of changed ones behind it, and moves on by
  // at least one byte. Here the equal runs are 25, 47, 47, 47 and 22, the changed runs 1, 1, 1, 1
  // and 0; together they cover all 192 bytes of text.
  for (size_t i = 0; i < text.size();) {
    size_t j = i, k;
    while (j < text.size() && content[j] == text[j]) ++j;
    for (k = j; k < text.size() && content[k] != text[k];) ++k;
    PutVarintTo(&parts[PART_ZEROS], (uint32_t)(j - i));
    PutVarintTo(&parts[PART_COUNTS], (uint32_t)(k - j));
    // The difference is new minus old modulo 256, so adding it to the base byte gives the new one;
    // '2' - '1' is stored as 1.
    for (size_t m = j; m < k; ++m) parts[PART_BYTES].push_back((char)(uint8_t)(content[m] - text[m]));
    i = k;
  }
  // The streams carry no marks between them, so their order must match the order of the lengths
  // written below.
  const std::string shared = text + control + parts[0] + parts[1] + parts[2] + tail;
  std::string coded(1, (char)(kSharedStreams | kSplitDifferences));
  // Where the slice starts in the shared content: right behind the text.
  PutVarintTo(&coded, (uint32_t)text.size());
  PutVarintTo(&coded, (uint32_t)control.size());
  for (const std::string& part : parts) PutVarintTo(&coded, (uint32_t)part.size());
  PutVarintTo(&coded, (uint32_t)tail.size());
  CodedHeader h = {};
  h.coding = CODING_DELTA;
  h.decodedLength = (uint32_t)content.size();
  h.decodedCRC = Checksum(content);
  // The base is the shared content as a whole, not the text alone, because the target uses the
  // same bytes for both.
  h.baseLength = (uint32_t)shared.size();
  h.joins = true;  // a slice: no coded checksum of its own
  uint8_t raw[kMaxCodedHeaderSize];
  const std::string block = std::string(reinterpret_cast<char*>(raw), EncodeCodedHeader(h, raw)) + coded;
  std::string input(4, '\0');
  // The target takes this length modulo size - 3, which is the base plus the block plus 1, so the
  // value comes through unchanged.
  PutU32(reinterpret_cast<uint8_t*>(input.data()), (uint32_t)shared.size());
  if (!Save(dir + "/split", input + shared + block)) {
    fprintf(stderr, "make_seeds: cannot write %s/split\n", dir.c_str());
    return 1;
  }
  // The same delta with the slice's lengths in the shared content, in front
  // of its streams (as the tool writes it), and no decoded checksum.
  std::string lengths;
  for (uint32_t n : {(uint32_t)control.size(), (uint32_t)parts[0].size(), (uint32_t)parts[1].size(),
                     (uint32_t)parts[2].size(), (uint32_t)tail.size()})
    PutVarintTo(&lengths, n);
  const std::string led = text + lengths + control + parts[0] + parts[1] + parts[2] + tail;
  // The slice is now just the flags and its start; the lengths are found at that start, which is
  // why they directly follow the text in led.
  std::string slice(1, (char)(kSharedStreams | kSplitDifferences | kLengthsInShared));
  PutVarintTo(&slice, (uint32_t)text.size());
  // The header is reused: coding, decoded length and joins still hold, as the decoded content is
  // the same. Only the base length changes with the longer shared content.
  h.omitsCRC = true;
  h.baseLength = (uint32_t)led.size();
  const std::string ledBlock = std::string(reinterpret_cast<char*>(raw), EncodeCodedHeader(h, raw)) + slice;
  PutU32(reinterpret_cast<uint8_t*>(input.data()), (uint32_t)led.size());
  if (!Save(dir + "/lengths", input + led + ledBlock)) {
    fprintf(stderr, "make_seeds: cannot write %s/lengths\n", dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// The exit status is 0 when the files are written, 1 when a file cannot be read or written or
// lacks what is needed, and 2 for an unknown command or a wrong number of arguments. argc counts
// the program's name, so "payload DIR" makes 3.
int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "payload" && argc == 3) return MakePayloads(argv[2]);
  if (command == "archive" && argc == 3) return MakePairs(argv[2]);
  if (command == "pair" && argc == 5) return MakePair(argv[2], argv[3], argv[4]);
  if (command == "variants" && argc == 4) return MakeVariants(argv[2], argv[3]);
  if (command == "codec" && argc == 3) return MakeCodecSeeds(argv[2]);
  fprintf(stderr,
          "usage: make_seeds payload DIR | archive DIR | pair ARCHIVE PATCH OUT | variants PATCH DIR | codec DIR\n");
  return 2;
}
