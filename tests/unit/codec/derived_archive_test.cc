// The decoder on delta archives whose header and directory it derives (a
// header piece, one piece per resource, a directory piece), built by hand
// from the documented layout (docs/coded-format.md) rather than by the
// tool's encoder. Each damaged block claims as its content exactly what a
// decoder that followed its pieces without the rule under test would give,
// with that content's length and checksum, so that only the rule refuses
// it; where such a decoder would run past the content instead, the test
// sees that no byte beyond the header's length reaches the sink.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "checksum/crc_register.h"
#include "codec/decode.h"
#include "format/archive_format.h"
#include "tools/memory_file.h"

using tool::MemoryFile;

namespace {

void Varint(std::string* out, uint32_t v) {
  for (; v >= 0x80; v >>= 7) out->push_back((char)(v | 0x80));
  out->push_back((char)v);
}

std::string Raw(const void* data, size_t n) { return std::string(static_cast<const char*>(data), n); }

uint32_t Checksum(const std::string& bytes) { return BufferCRC(bytes.data(), (uint32_t)bytes.size()); }

// The installed resource every delta piece here starts from, between other
// bytes of its file.
const std::string kBase = "the installed resource, version 1.00 of it, as the verification proved it";
const char kBaseName[] = "Base.Res";
constexpr int64_t kBaseAt = 7;
const std::string kInstalled = "<<<<<<<" + kBase + ">>>>";

bool FindBase(void* context, const char* name, DecodeBase* base) {
  if (strncmp(name, kBaseName, kPieceNameField) != 0) return false;
  *base = {static_cast<MemoryFile*>(context)->file(), kBaseAt, (int64_t)kBase.size()};
  return true;
}

// The installed directory holds three entries; the base is the last, its
// name field with bytes behind its NUL (which no name carries).
constexpr uint32_t kBaseIndex = 2, kInstalledCount = 3;
bool FindBaseAt(void* context, uint32_t index, DecodeBase* base, char* name) {
  if (index >= kInstalledCount) return false;
  memset(name, 'x', kPieceNameField);
  memcpy(name, kBaseName, sizeof kBaseName);
  if (index != kBaseIndex) name[0] = 'O';  // another resource, of another length
  *base = {static_cast<MemoryFile*>(context)->file(), kBaseAt, (int64_t)kBase.size() + (index != kBaseIndex)};
  return true;
}

// A directory piece's entry: the aux (varint) and the name's length and
// bytes as the piece carries them.
struct Listed {
  uint32_t aux;
  std::string name;  // empty: the resource's base's name
  int nameLength = -1;  // the length byte where it is not the name's
};

// A derived archive's pieces (their three streams, all stored) and, beside
// them, the bytes a decoder gives that follows the pieces as they say: each
// resource's entry from its piece, a header from the count and the length
// the block claims, the directory from the entries.
struct Derived {
  std::string control, differences, added;
  std::string out;
  std::vector<ResourceEntry> entries;
  uint32_t length = 0;  // the content's length, which the header piece counts from
  bool derived = false;  // a header piece came: each piece is then a resource
  uint32_t count = 0;

  void Header(uint32_t n) {
    derived = true;
    count = n;
    control.push_back((char)CODING_DERIVED_HEADER);
    Varint(&control, count);
    ResourceHeader h;
    memcpy(h.signature, kArchiveSignature, sizeof h.signature);
    h.stamp = kArchiveStamp;
    h.count = count;
    h.dirOffset = length - count * kResourceEntrySize;
    out += Raw(&h, sizeof h);
  }
  void Note(const std::string& bytes, const char* name) {
    if (!derived) {
      out += bytes;
      return;
    }
    ResourceEntry e = {};
    if (name != nullptr) strncpy(e.name, name, sizeof e.name);
    e.offset = (uint32_t)out.size();
    e.size = (uint32_t)bytes.size();
    e.checksum = Checksum(bytes);
    entries.push_back(e);
    out += bytes;
  }
  // The last of the header's resources gives no length: it fills the data
  // up to the directory.
  bool Last() const { return derived && entries.size() + 1 == count; }
  void Stored(const std::string& bytes) {
    control.push_back((char)CODING_STORED);
    if (!Last()) Varint(&control, (uint32_t)bytes.size());
    control += bytes;
    Note(bytes, nullptr);
  }
  // A delta piece from kBase: its first 20 bytes with the 5th raised by 1,
  // then "1.10", then its last 10 bytes. By name, or by `index` in the
  // installed directory with `baseLength`.
  void Delta(int64_t index = -1, uint32_t baseLength = (uint32_t)kBase.size()) {
    std::string content = kBase.substr(0, 20) + "1.10" + kBase.substr(kBase.size() - 10);
    content[4] = (char)(content[4] + 1);
    control.push_back((char)(index >= 0 ? CODING_DELTA_BY_INDEX : CODING_DELTA));
    if (!Last()) Varint(&control, (uint32_t)content.size());
    if (index >= 0) {
      const int32_t longer = (int32_t)content.size() - (int32_t)baseLength;  // zigzag-coded
      Varint(&control, ((uint32_t)longer << 1) ^ (uint32_t)(longer >> 31));
      Varint(&control, (uint32_t)index);
    } else {
      Varint(&control, baseLength);
      control.push_back((char)strlen(kBaseName));
      control += kBaseName;
    }
    const uint32_t seek = (uint32_t)(kBase.size() - 30) << 1;  // forward: zigzag of a positive seek
    for (uint32_t v : {20u, 4u, seek, 10u, 0u, 0u}) Varint(&control, v);
    Varint(&differences, 4);  // four zeros, one difference, the rest zeros
    Varint(&differences, 1);
    differences.push_back('\1');
    Varint(&differences, 25);
    Varint(&differences, 0);
    added += "1.10";
    Note(content, kBaseName);
  }
  void Directory(const std::vector<Listed>& listed) {
    control.push_back((char)CODING_DERIVED_DIRECTORY);
    if (entries.size() < listed.size()) entries.resize(listed.size(), ResourceEntry{});
    std::string directory = Raw(entries.data(), listed.size() * kResourceEntrySize);
    for (size_t i = 0; i < listed.size(); ++i) {
      const Listed& l = listed[i];
      Varint(&control, l.aux);
      const size_t nameLength = l.nameLength >= 0 ? (size_t)l.nameLength : l.name.size();
      control.push_back((char)nameLength);
      control += l.name;
      char* entry = directory.data() + i * kResourceEntrySize;
      const uint16_t aux = (uint16_t)l.aux;
      memcpy(entry + offsetof(ResourceEntry, aux), &aux, sizeof aux);
      if (nameLength == 0) continue;
      memset(entry, 0, kResourceNameField);
      memcpy(entry, l.name.data(), l.name.size());  // a name of 33 bytes reaches into the offset
    }
    out += directory;
  }
};

// The block of a derived archive `build` lays out: built once to learn its
// length, then again with it, and claiming the content those pieces give.
struct Block {
  std::string bytes, content;
};

// The block of `d`'s pieces claiming `content` as what they decode to.
std::string BlockOf(const Derived& d, const std::string& content) {
  std::string data(1, (char)0x07);  // the three streams stored
  Varint(&data, (uint32_t)d.control.size());
  Varint(&data, (uint32_t)d.differences.size());
  data += d.control + d.differences + d.added;
  std::string block(1, (char)CODING_ARCHIVE);
  Varint(&block, (uint32_t)content.size());
  const uint32_t decoded = Checksum(content), coded = Checksum(data);
  return block + Raw(&decoded, 4) + Raw(&coded, 4) + data;
}

Block BuildBlock(const std::function<void(Derived*)>& build) {
  Derived first;
  build(&first);
  Derived d;
  d.length = (uint32_t)first.out.size();
  build(&d);
  return {BlockOf(d, d.out), d.out};
}

bool Collect(void* context, const uint8_t* data, uint32_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return true;
}

DecodeStatus Decode(const std::string& block, std::string* out) {
  MemoryFile file(block), installed(kInstalled);
  CodedHeader header;
  DecodeStatus status = ReadCodedHeader(file.file(), 0, (uint32_t)block.size(), &header);
  if (status != DECODE_DONE) return status;
  EXPECT_EQ(CheckCodedData(file.file(), 0, header), DECODE_DONE) << "the coded checksum is right";
  DecodeBases bases = {{nullptr, 0, 0}, FindBase, &installed, {nullptr, 0}, FindBaseAt};
  return DecodeBlock(file.file(), 0, header, bases, Collect, out);
}

// An archive of an added resource, a delta from an installed one named as
// its base, an empty one, one renamed in case and a delta from the base by
// its index: the header, the offsets, sizes and checksums come from the
// pieces, the names and auxes from the directory piece.
const std::function<void(Derived*)> kSound = [](Derived* d) {
  d->Header(5);
  d->Stored("an added resource");
  d->Delta();
  d->Stored("");
  d->Stored("bytes of a resource stored whole");
  d->Delta(kBaseIndex);
  d->Directory({{0, "Added"}, {0, ""}, {7, "Empty"}, {0xFFFF, "base.res"}, {1, ""}});
};

TEST(DerivedArchive, DecodesToTheDeltaArchiveItsPiecesDescribe) {
  const Block b = BuildBlock(kSound);
  std::string out;
  ASSERT_EQ(Decode(b.bytes, &out), DECODE_DONE);
  ASSERT_EQ(out, b.content);
  // The content read back as a delta archive: what the patcher will see.
  ResourceHeader h;
  memcpy(&h, out.data(), sizeof h);
  EXPECT_EQ(memcmp(h.signature, kArchiveSignature, sizeof h.signature), 0);
  // The packed records' fields are copied out before they are compared.
  const uint32_t stamp = h.stamp, count = h.count, dirOffset = h.dirOffset;
  EXPECT_EQ(stamp, kArchiveStamp);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(dirOffset + 5 * kResourceEntrySize, out.size());
  struct Want {
    const char* name;
    std::string bytes;
    uint16_t aux;
  };
  std::string delta = kBase.substr(0, 20) + "1.10" + kBase.substr(kBase.size() - 10);
  delta[4] = (char)(delta[4] + 1);
  const Want want[] = {{"Added", "an added resource", 0},
                       {kBaseName, delta, 0},
                       {"Empty", "", 7},
                       {"base.res", "bytes of a resource stored whole", 0xFFFF},
                       {kBaseName, delta, 1}};  // the installed entry's name up to its NUL
  uint32_t at = kResourceHeaderSize;
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    ResourceEntry e;
    memcpy(&e, out.data() + dirOffset + i * kResourceEntrySize, sizeof e);
    const uint32_t offset = e.offset, size = e.size, checksum = e.checksum;
    const uint16_t aux = e.aux;
    EXPECT_EQ(std::string(e.name, sizeof e.name), std::string(want[i].name) + std::string(32 - strlen(want[i].name), '\0'));
    EXPECT_EQ(offset, at);
    EXPECT_EQ(size, want[i].bytes.size());
    EXPECT_EQ(out.substr(offset, size), want[i].bytes);
    EXPECT_EQ(checksum, Checksum(want[i].bytes));
    EXPECT_EQ(aux, want[i].aux);
    at += size;
  }
  EXPECT_EQ(at, dirOffset);
}

TEST(DerivedArchive, AnArchiveOfNoResourcesIsAHeaderAndAnEmptyDirectory) {
  const Block b = BuildBlock([](Derived* d) {
    d->Header(0);
    d->Directory({});
  });
  std::string out;
  ASSERT_EQ(Decode(b.bytes, &out), DECODE_DONE);
  EXPECT_EQ(out.size(), kResourceHeaderSize);
  EXPECT_EQ(out, b.content);
  // Without its directory piece the pieces are not whole.
  const Block cut = BuildBlock([](Derived* d) { d->Header(0); });
  out.clear();
  EXPECT_EQ(Decode(cut.bytes, &out), DECODE_DAMAGED);
}

// Pieces that break the derived layout, each refused though the block's
// checksums are those of what its pieces give.
TEST(DerivedArchive, PiecesOutsideTheDerivedLayoutAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Derived*)> build;
  };
  const std::vector<Case> cases = {
      {"a header piece behind a stored piece",
       [](Derived* d) {
         d->Stored("x");
         d->Header(1);
         d->Stored("one");
         d->Directory({{0, "One"}});
       }},
      {"a count of 751 resources",
       [](Derived* d) {
         d->Header(751);
         std::vector<Listed> listed;
         for (int i = 0; i < 751; ++i) {
           d->Stored("");
           listed.push_back({0, std::to_string(i)});
         }
         d->Directory(listed);
       }},
      {"one resource piece fewer than the count",
       [](Derived* d) {
         d->Header(2);
         d->Stored("one");
         d->Directory({{0, "One"}, {0, "Two"}});
       }},
      {"one resource piece more than the count",
       [](Derived* d) {
         d->Header(1);
         d->Stored("one");
         d->Stored("two");
         d->Directory({{0, "One"}});
       }},
      {"the directory piece twice",
       [](Derived* d) {
         d->Header(1);
         d->Stored("one");
         d->Directory({{0, "One"}});
         d->control += std::string(1, (char)CODING_DERIVED_DIRECTORY) + '\0' + '\3' + "One";  // left over
       }},
      {"a directory piece without a header piece",
       [](Derived* d) {
         d->Directory({});
         d->Stored("one");
       }},
      {"an aux of 2^16",
       [](Derived* d) {
         d->Header(1);
         d->Stored("one");
         d->Directory({{0x10000, "One"}});
       }},
      {"a name of 33 bytes",
       [](Derived* d) {
         d->Header(1);
         d->Stored("one");
         d->Directory({{0, std::string(33, 'N')}});
       }},
      {"the base's name for a stored resource",
       [](Derived* d) {
         d->Header(1);
         d->Stored("one");
         d->Directory({{0, ""}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Block b = BuildBlock(c.build);
    std::string out;
    EXPECT_EQ(Decode(b.bytes, &out), DECODE_DAMAGED);
  }
}

// A delta piece's base by index: one the installed directory does not hold,
// or of another length than the piece says, is no base; a length below 0
// is no length.
TEST(DerivedArchive, ABaseByIndexIsTheInstalledEntryThereOfItsLength) {
  struct Case {
    const char* what;
    uint32_t index, baseLength;
    DecodeStatus expected;
  };
  const Case cases[] = {
      {"the base's index", kBaseIndex, (uint32_t)kBase.size(), DECODE_DONE},
      {"another resource's index", 0, (uint32_t)kBase.size(), DECODE_NO_BASE},
      {"the base's index, another length", kBaseIndex, (uint32_t)kBase.size() - 1, DECODE_NO_BASE},
      {"an index past the directory", kInstalledCount, (uint32_t)kBase.size(), DECODE_NO_BASE},
      {"a base one byte shorter than nothing", kBaseIndex, 0xFFFFFFFFu, DECODE_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Block b = BuildBlock([&](Derived* d) {
      d->Header(1);
      d->Delta(c.index, c.baseLength);
      d->Directory({{0, "Named"}});
    });
    std::string out;
    EXPECT_EQ(Decode(b.bytes, &out), c.expected);
    if (c.expected == DECODE_DONE) {
      EXPECT_EQ(out, b.content);
    }
  }
}

// A header whose directory does not fit the content, and a resource that
// reaches into the directory's place: refused before the sink is handed a
// byte past the header's decoded length.
TEST(DerivedArchive, PiecesReachingPastTheirPlaceAreRefusedInsideTheContent) {
  struct Case {
    const char* what;
    uint32_t count;
    std::string resource;
    uint32_t length;  // the content's length the block claims
  };
  const Case cases[] = {
      {"a directory of two entries in a content of 30 bytes", 2, std::string(200, 'r'), 30},
      {"a resource past the directory's offset", 2, std::string(200, 'r'), 25 + 100 + 2 * kResourceEntrySize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Derived d;
    d.length = c.length;
    d.Header(c.count);
    d.Stored(c.resource);
    // What the pieces give, cut to the length the block claims.
    const std::string block = BlockOf(d, d.out.substr(0, c.length));
    std::string out;
    EXPECT_EQ(Decode(block, &out), DECODE_DAMAGED);
    EXPECT_LE(out.size(), c.length);
  }
}

}  // namespace
