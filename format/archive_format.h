// The resource archive: a 25-byte ResourceHeader, the resources' bytes, and
// a directory of 46-byte ResourceEntry records at dirOffset behind all data.
// The delta archive inside a payload block has the same layout, its offsets
// counted from the block's first byte. Two resources, WallBitmaps and
// ObjectBitmaps, are bitmap collections: a 6-byte header, the bitmaps' data
// and a table of 40-byte entries, holding positions absolute in the archive.
//
// Records are packed exactly as on disk and moved whole; the integers in
// them are little-endian, which the host order matches on every platform we
// build for (checked below).
#pragma once

#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read in place on little-endian hosts");

constexpr uint32_t kArchiveStamp = 0xFD3964AC;
constexpr uint32_t kResourceHeaderSize = 25;
constexpr uint32_t kResourceEntrySize = 46;
constexpr uint32_t kResourceNameField = 32;
constexpr int32_t kMaxResources = 750;  // the directory buffer: 34500 bytes
constexpr uint32_t kDirectoryBufferSize = kMaxResources * kResourceEntrySize;
constexpr uint32_t kBitmapHeaderSize = 6;
constexpr uint32_t kBitmapEntrySize = 40;
constexpr uint32_t kMaxBitmaps = 65535;

// "Tarqs:Orvex", 0x1A, NUL
extern const char kArchiveSignature[13];

#pragma pack(push, 1)
struct ResourceHeader {
  char signature[13];
  uint32_t stamp;
  uint32_t count;
  uint32_t dirOffset;
};

struct ResourceEntry {
  char name[kResourceNameField];
  uint32_t offset;
  uint32_t size;
  uint16_t aux;
  uint32_t checksum;
};

struct BitmapCollectionHeader {
  uint16_t count;
  uint32_t tableOffset;
};

struct BitmapEntry {
  char name[32];
  uint32_t bitmapOffset;
  uint16_t firstDimension;
  uint16_t secondDimension;
};
#pragma pack(pop)

static_assert(sizeof(ResourceHeader) == kResourceHeaderSize, "ResourceHeader is 25 bytes on disk");
static_assert(sizeof(ResourceEntry) == kResourceEntrySize, "ResourceEntry is 46 bytes on disk");
static_assert(sizeof(BitmapCollectionHeader) == kBitmapHeaderSize, "BitmapCollectionHeader is 6 bytes on disk");
static_assert(sizeof(BitmapEntry) == kBitmapEntrySize, "BitmapEntry is 40 bytes on disk");

// Resource names compared with the system's case folding (FoldCase) inside their 32-byte
// fields: the comparison ends at the NUL or the field's end, whichever
// comes first, and never reads past the field.
bool ResourceNamesEqual(const char* a, const char* b);
// "WallBitmaps" or "ObjectBitmaps", case folded.
bool IsBitmapCollection(const char* name);

// A name field as text; a field of 32 characters holds no NUL.
struct NameText {
  char text[kResourceNameField + 1];
};
NameText NameOf(const char* field);
