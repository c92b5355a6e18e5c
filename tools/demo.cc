// patchtool demo: a synthetic installation of version 1.00.S, its 1.10.S
// counterpart as the updater leaves it, the manifest and the patch between
// them. Every byte comes from a fixed-seed generator, so two runs write the
// same files; none of it is data of the game. The shape follows the figures
// of the shipped patch: nine targets with their names, flags and block
// sizes, and a 43-resource delta of 1,548,496 bytes for the resource archive.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <set>

#include "platform/system.h"
#include "tools/arguments.h"
#include "tools/build.h"
#include "tools/checksums.h"
#include "tools/commands.h"
#include "tools/delta.h"
#include "tools/files.h"
#include "tools/memory_file.h"
#include "tools/outputs.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "update/archive_format.h"

namespace tool {

namespace fs = std::filesystem;

namespace {

const char kDemoUsage[] =
    "usage: patchtool demo [--stub FILE] [--archive-size BYTES] [--compact] [--force] DIR\n"
    "\n"
    "Writes a synthetic installation of version 1.00.S to DIR/old, the same\n"
    "installation as the updater leaves it at version 1.10.S to DIR/new, the\n"
    "manifest DIR/manifest and the patch built from them, DIR/orvex110\n"
    "(DIR/orvex110.exe on a Windows updater). The content is generated\n"
    "deterministically; two runs give the same bytes.\n"
    "\n"
    "  --stub FILE            the updater to build the patch on (default:\n"
    "                         orvexupd beside patchtool)\n"
    "  --archive-size BYTES   make the installed resource archive about BYTES\n"
    "                         long (K, M, G: thousands, millions, billions of\n"
    "                         bytes, as in 50M; at least its own size, at most\n"
    "                         1 GiB) by\n"
    "                         lengthening the resources the update leaves alone;\n"
    "                         the delta stays the same\n"
    "  --compact              write the patch in the compact form (coded blocks,\n"
    "                         as patchtool build writes by default); without it\n"
    "                         the classic form, every block as it is\n"
    "  --force                replace the patch even when it is not one\n"
    "\n"
    "The stub is never one of the files the demo writes, by whatever path or\n"
    "link it is reached.\n";

// xorshift64*: small, fast and fixed, so the demo never depends on a
// library's generator.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : (uint32_t)(Next() % n); }
  uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }  // inclusive
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(Next() >> 56);
    return out;
  }
  template <typename T>
  void Shuffle(std::vector<T>* v) {
    for (size_t i = v->size(); i > 1; --i) std::swap((*v)[i - 1], (*v)[Below((uint32_t)i)]);
  }

 private:
  uint64_t state_;
};

uint64_t SeedOf(const std::string& text, uint64_t salt) {
  uint64_t h = 1469598103934665603ull ^ salt;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Text in DOS line ends, made of invented syllables, exactly `size` bytes.
std::vector<uint8_t> SyntheticText(size_t size, uint64_t seed) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "so", "ta", "vi", "xe", "zo",
                                           "or", "ex", "an", "il", "um", "ba", "de", "fu", "go", "hy"};
  Rng rng(seed);
  std::string text;
  size_t lineStart = 0;
  while (text.size() < size) {
    std::string word;
    for (uint32_t k = rng.Range(1, 4); k > 0; --k) word += kSyllables[rng.Below(20)];
    if (text.size() - lineStart + word.size() > 70) {
      text += "\r\n";
      lineStart = text.size();
    } else if (text.size() > lineStart) {
      text += ' ';
    }
    text += word;
  }
  text.resize(size);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A program image: an "MZ" header and generated code bytes.
std::vector<uint8_t> SyntheticProgram(size_t size, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint8_t> bytes = rng.Bytes(size);
  if (size >= 2) {
    bytes[0] = 'M';
    bytes[1] = 'Z';
  }
  return bytes;
}

// `n` sizes around sum / n that add up to `sum` exactly: pairs deviate by
// the same amount in opposite directions.
std::vector<uint32_t> BalancedSizes(size_t n, uint32_t sum, uint32_t spread, Rng* rng) {
  std::vector<uint32_t> sizes(n, sum / (uint32_t)n);
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint32_t d = rng->Below(spread + 1);
    sizes[i] += d;
    sizes[i + 1] -= d;
  }
  sizes[n - 1] += sum % (uint32_t)n;
  rng->Shuffle(&sizes);
  return sizes;
}

// ---- The whole files -------------------------------------------------------

struct WholeFile {
  const char* name;
  uint32_t size;  // the new version's, which is the block's
  bool nocheck;
  bool program;
  bool unchanged;  // the same content in both versions
};

const WholeFile kWholeFiles[] = {
    {"file_id.diz", 668, true, false, false},    {"manual.doc", 32566, true, false, false},
    {"helpme.doc", 28344, true, false, false},   {"license.doc", 15681, true, false, false},
    {"orvex40.faq", 23864, true, false, true},   {"helpme.exe", 15372, true, true, false},
    {"setup.exe", 47104, true, true, false},     {"orvex.exe", 475769, false, true, false},
};
const char kArchiveName[] = "orvex.dat";
const char kObsolete[] = "ORDER_DE.DOC";

std::vector<uint8_t> WholeFileContent(const WholeFile& f, bool newVersion) {
  uint64_t seed = SeedOf(f.name, newVersion && !f.unchanged ? 110 : 100);
  // The old versions are a little shorter: the update adds to every file.
  size_t size = newVersion || f.unchanged ? f.size : f.size - f.size / 25 - 7;
  return f.program ? SyntheticProgram(size, seed) : SyntheticText(size, seed);
}

// ---- The resource archive --------------------------------------------------

struct Bitmap {
  std::string name;
  uint16_t first, second;
  std::vector<uint8_t> data;
};

struct Resource {
  std::string name;
  uint16_t aux = 0;
  std::vector<uint8_t> bytes;    // an ordinary resource
  bool collection = false;
  std::vector<Bitmap> bitmaps;   // a bitmap collection
};

// A collection's bytes at archive position `at`: header, data, table.
std::vector<uint8_t> CollectionBytes(const std::vector<Bitmap>& bitmaps, uint32_t at) {
  uint32_t data = 0;
  for (const Bitmap& b : bitmaps) data += (uint32_t)b.data.size();
  std::vector<uint8_t> out(kBitmapHeaderSize);
  BitmapCollectionHeader header{(uint16_t)bitmaps.size(), at + kBitmapHeaderSize + data};
  memcpy(out.data(), &header, kBitmapHeaderSize);
  for (const Bitmap& b : bitmaps) out.insert(out.end(), b.data.begin(), b.data.end());
  uint32_t position = at + kBitmapHeaderSize;
  for (const Bitmap& b : bitmaps) {
    BitmapEntry e{};
    memcpy(e.name, b.name.data(), std::min(b.name.size(), sizeof e.name - 1));
    e.bitmapOffset = position;
    e.firstDimension = b.first;
    e.secondDimension = b.second;
    position += (uint32_t)b.data.size();
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&e);
    out.insert(out.end(), raw, raw + kBitmapEntrySize);
  }
  return out;
}

// The archive file: the resources in `physical` order behind the header,
// the directory in `resources` order behind them.
std::vector<uint8_t> ArchiveBytes(const std::vector<Resource>& resources, const std::vector<size_t>& physical,
                                  uint32_t stamp) {
  std::vector<uint8_t> file(kResourceHeaderSize);
  std::vector<ResourceEntry> directory(resources.size());
  for (size_t index : physical) {
    const Resource& r = resources[index];
    uint32_t at = (uint32_t)file.size();
    std::vector<uint8_t> bytes = r.collection ? CollectionBytes(r.bitmaps, at) : r.bytes;
    ResourceEntry& e = directory[index];
    memcpy(e.name, r.name.data(), std::min(r.name.size(), sizeof e.name - 1));
    e.offset = at;
    e.size = (uint32_t)bytes.size();
    e.aux = r.aux;
    e.checksum = ChecksumOf(bytes);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  ResourceHeader header;
  memcpy(header.signature, kArchiveSignature, sizeof header.signature);
  header.stamp = stamp;
  header.count = (uint32_t)directory.size();
  header.dirOffset = (uint32_t)file.size();
  memcpy(file.data(), &header, kResourceHeaderSize);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(directory.data());
  file.insert(file.end(), raw, raw + directory.size() * kResourceEntrySize);
  return file;
}

// The figures of the shipped delta that the demo reproduces.
constexpr uint32_t kDeltaSize = 1548496;
constexpr uint32_t kDeltaCount = 43;
constexpr uint32_t kDeltaDirOffset = 1546518;
constexpr uint32_t kEngineTablesSize = 51008;
constexpr uint32_t kObjectBitmapsAt = 393590;
constexpr uint32_t kObjectBitmapsSize = 9316;
constexpr uint32_t kWallBitmapsAt = 1451821;
constexpr uint32_t kWallBitmapsSize = 8278;
constexpr uint32_t kSndSplashSize = 20604;
// The changed resources between the fixed ones, and the sums of their new
// sizes that put the fixed ones where they lie.
constexpr size_t kChangedBeforeObjects = 9;
constexpr size_t kChangedBetweenCollections = 26;
constexpr uint32_t kSumBeforeObjects = kObjectBitmapsAt - kResourceHeaderSize - kEngineTablesSize;  // 342557
constexpr uint32_t kSumBetweenCollections = kWallBitmapsAt - (kObjectBitmapsAt + kObjectBitmapsSize);  // 1048915
constexpr uint32_t kSumAdded = kDeltaDirOffset - kSndSplashSize - (kWallBitmapsAt + kWallBitmapsSize);  // 65815
static_assert(kDeltaDirOffset + kDeltaCount * kResourceEntrySize == kDeltaSize, "the delta's directory ends it");
static_assert(1 + kChangedBeforeObjects + 1 + kChangedBetweenCollections + 1 + 5 == kDeltaCount, "43 resources");

// Bitmaps of the two collections.
constexpr uint32_t kOldWalls = 20, kNewWalls = 2;
constexpr uint32_t kOldObjects = 30, kNewObjects = 9;
constexpr uint32_t kNewObjectData = kObjectBitmapsSize - kBitmapHeaderSize - kNewObjects * kBitmapEntrySize;  // 8950

struct DemoArchives {
  std::vector<Resource> oldResources, newResources;
  std::vector<size_t> oldPhysical, newPhysical;
  std::vector<size_t> changed;  // the ordinary resources the delta replaces
};

// Limits of --archive-size: large archives for measurements, well inside the
// format's 31-bit positions.
constexpr uint64_t kMaxArchiveSize = 1ull << 30;

std::vector<std::string> OldDirectoryNames(size_t* engineAt, size_t* objectsAt, size_t* wallsAt, size_t* run1,
                                           size_t* run2) {
  std::vector<std::string> names = {"ArchiveInfo", "Palette", "PaletteDark", "FontSmall", "FontLarge"};
  *engineAt = names.size();
  names.push_back("EngineTables");
  *run1 = names.size();
  for (const char* n : {"TextStrings", "MenuScreens", "TitlePic",   "HelpPages",   "CreditsPic",   "EndScreen",
                        "SkyDay",      "SkyNight",    "SkyStorm",   "FloorTiles",  "CeilTiles",    "DoorFrames",
                        "LightTable",  "ShadeTable",  "ColorMap",   "TransTable",  "HudFont",      "HudIcons",
                        "MapIcons",    "Cursor",      "LoadScreen", "SaveIcons",   "KeyNames",     "ControlsText",
                        "ScoreTable",  "StatusBar",   "WeaponIcons", "OrderScreen"})
    names.push_back(n);
  for (int i = 1; i <= 12; ++i) names.push_back("DemoData[" + std::to_string(i) + "]");
  *objectsAt = names.size();
  names.push_back("ObjectBitmaps");
  *run2 = names.size();
  for (const char* family : {"WorldData", "WorldInfo", "WorldLights"})
    for (int e = 1; e <= 3; ++e)
      for (int m = 1; m <= 10; ++m)
        names.push_back(std::string(family) + "[" + std::to_string(e) + "][" + std::to_string(m) + "]");
  for (const char* sound : {"Door", "Switch", "Pickup", "Shot", "Reload", "Hit", "Death", "Step", "Jump", "Land",
                            "Lift", "Alarm", "Teleport", "Explode", "Growl", "Scream", "Chime", "Click", "Buzz", "Hum"}) {
    names.push_back(std::string("Snd") + sound);
    names.push_back(std::string("Snd") + sound + "Far");
  }
  for (int i = 1; i <= 20; ++i) names.push_back("Music[" + std::to_string(i) + "]");
  *wallsAt = names.size();
  names.push_back("WallBitmaps");
  for (int i = 1; i <= 50; ++i) names.push_back("Sprite[" + std::to_string(i) + "]");
  for (int i = 1; i <= 20; ++i) names.push_back("Anim[" + std::to_string(i) + "]");
  for (int i = 1; i <= 20; ++i) names.push_back("Voice[" + std::to_string(i) + "]");
  for (int i = 1; i <= 12; ++i) names.push_back("Cutscene[" + std::to_string(i) + "]");
  return names;
}

// `count` indexes of [from, to), in order, `forced` among them.
std::vector<size_t> PickChanged(size_t from, size_t to, size_t count, size_t forced, Rng* rng) {
  std::vector<size_t> all(to - from);
  std::iota(all.begin(), all.end(), from);
  rng->Shuffle(&all);
  std::vector<size_t> picked(all.begin(), all.begin() + (long)count);
  if (std::find(picked.begin(), picked.end(), forced) == picked.end()) picked.back() = forced;
  std::sort(picked.begin(), picked.end());
  return picked;
}

Bitmap MakeBitmap(const std::string& name, uint16_t first, uint16_t second, uint32_t size, Rng* rng) {
  return Bitmap{name, first, second, rng->Bytes(size)};
}

std::string Numbered(const char* prefix, uint32_t n) {
  char text[32];
  snprintf(text, sizeof text, "%s%03u", prefix, n);
  return text;
}

DemoArchives MakeArchives() {
  Rng rng(0x0E1F1100);
  size_t engineAt, objectsAt, wallsAt, run1, run2;
  std::vector<std::string> names = OldDirectoryNames(&engineAt, &objectsAt, &wallsAt, &run1, &run2);
  auto indexOf = [&names](const std::string& n) {
    return (size_t)(std::find(names.begin(), names.end(), n) - names.begin());
  };

  DemoArchives a;
  a.oldResources.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    Resource& r = a.oldResources[i];
    r.name = names[i];
    r.aux = (uint16_t)rng.Below(8);
    bool big = r.name.compare(0, 5, "Music") == 0 || r.name.compare(0, 8, "Cutscene") == 0;
    r.bytes = rng.Bytes(big ? rng.Range(16000, 48000) : rng.Range(200, 24000));
  }
  Resource& walls = a.oldResources[wallsAt];
  walls.collection = true;
  walls.bytes.clear();
  for (uint32_t i = 1; i <= kOldWalls; ++i) walls.bitmaps.push_back(MakeBitmap(Numbered("WALL", i), 64, 64, 4096, &rng));
  Resource& objects = a.oldResources[objectsAt];
  objects.collection = true;
  objects.bytes.clear();
  for (uint32_t i = 1; i <= kOldObjects; ++i)
    objects.bitmaps.push_back(MakeBitmap(Numbered("OBJ", i), i == 17 ? 33 : 34, 110, rng.Range(948, 1048), &rng));

  // The new version: the changed resources with their sizes, the collections
  // extended, five resources added behind the old ones.
  a.newResources = a.oldResources;
  std::vector<size_t> changed = {engineAt};
  std::vector<size_t> before = PickChanged(run1, objectsAt, kChangedBeforeObjects, indexOf("DemoData[10]"), &rng);
  std::vector<size_t> between =
      PickChanged(run2, wallsAt, kChangedBetweenCollections, indexOf("WorldData[1][1]"), &rng);
  std::vector<uint32_t> newSizes = {kEngineTablesSize};
  std::vector<uint32_t> s1 = BalancedSizes(before.size(), kSumBeforeObjects, 12000, &rng);
  std::vector<uint32_t> s2 = BalancedSizes(between.size(), kSumBetweenCollections, 20000, &rng);
  changed.insert(changed.end(), before.begin(), before.end());
  changed.insert(changed.end(), between.begin(), between.end());
  a.changed = changed;
  newSizes.insert(newSizes.end(), s1.begin(), s1.end());
  newSizes.insert(newSizes.end(), s2.begin(), s2.end());
  for (size_t k = 0; k < changed.size(); ++k) {
    Resource& oldR = a.oldResources[changed[k]];
    Resource& newR = a.newResources[changed[k]];
    uint32_t size = newSizes[k];
    // In turn: grown, shrunk, changed at the same size.
    switch (k % 3) {
      case 0:
        oldR.bytes = rng.Bytes(size - rng.Range(64, size / 6));
        newR.bytes = oldR.bytes;
        newR.bytes.resize(size);
        for (size_t p = oldR.bytes.size(); p < size; ++p) newR.bytes[p] = (uint8_t)(rng.Next() >> 56);
        break;
      case 1:
        oldR.bytes = rng.Bytes(size + rng.Range(64, size / 6));
        newR.bytes.assign(oldR.bytes.begin(), oldR.bytes.begin() + size);
        break;
      case 2:
        oldR.bytes = rng.Bytes(size);
        newR.bytes = oldR.bytes;
        break;
    }
    for (uint32_t flips = rng.Range(1, 16); flips > 0; --flips) newR.bytes[rng.Below(size)] ^= (uint8_t)rng.Range(1, 255);
    newR.aux = 0;  // the patcher takes the delta's aux, which is 0
  }
  Resource& newWalls = a.newResources[wallsAt];
  for (uint32_t i = 1; i <= kNewWalls; ++i)
    newWalls.bitmaps.push_back(MakeBitmap(Numbered("WALL", kOldWalls + i), 64, 64, 4096, &rng));
  newWalls.aux = 0;
  Resource& newObjects = a.newResources[objectsAt];
  std::vector<uint32_t> objectSizes = BalancedSizes(kNewObjects, kNewObjectData, 40, &rng);
  for (uint32_t i = 1; i <= kNewObjects; ++i)
    newObjects.bitmaps.push_back(
        MakeBitmap(Numbered("OBJ", kOldObjects + i), i == 5 ? 33 : 34, 110, objectSizes[i - 1], &rng));
  newObjects.aux = 0;
  std::vector<uint32_t> addedSizes = BalancedSizes(4, kSumAdded, 6000, &rng);
  const char* const added[] = {"SndWind", "SndRumble", "HintText", "TitleLogo"};
  for (size_t i = 0; i < 4; ++i) {
    Resource r;
    r.name = added[i];
    r.bytes = rng.Bytes(addedSizes[i]);
    a.newResources.push_back(r);
  }
  Resource splash;
  splash.name = "SndSplash";
  splash.bytes = rng.Bytes(kSndSplashSize);
  a.newResources.push_back(splash);

  // The old file's order differs from its directory's in places: the wall
  // bitmaps lie right behind the engine tables, a run of world data lies
  // reversed, and the last cutscenes lie first.
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  order.erase(order.begin() + (long)wallsAt);
  order.insert(order.begin() + (long)engineAt + 1, wallsAt);
  std::reverse(order.begin() + (long)run2 + 14, order.begin() + (long)run2 + 34);
  std::rotate(order.begin(), order.end() - 6, order.end());
  a.oldPhysical = order;
  a.newPhysical.resize(a.newResources.size());
  std::iota(a.newPhysical.begin(), a.newPhysical.end(), 0);
  return a;
}

uint64_t ResourceLength(const Resource& r) {
  if (!r.collection) return r.bytes.size();
  uint64_t length = kBitmapHeaderSize + (uint64_t)r.bitmaps.size() * kBitmapEntrySize;
  for (const Bitmap& b : r.bitmaps) length += b.data.size();
  return length;
}

// The old archive's length as ArchiveBytes lays it out.
uint64_t OldArchiveLength(const DemoArchives& a) {
  uint64_t length = kResourceHeaderSize + (uint64_t)a.oldResources.size() * kResourceEntrySize;
  for (const Resource& r : a.oldResources) length += ResourceLength(r);
  return length;
}

// Lengthens the ordinary resources the update leaves alone, in both
// versions alike and each in proportion to its size, until the old archive
// is `target` bytes long. The added bytes come from a generator of their
// own, so the rest of the demo (and the delta) is what it is without.
void GrowUntouched(DemoArchives* a, uint64_t target) {
  uint64_t length = OldArchiveLength(*a);
  if (target <= length) return;
  std::vector<size_t> untouched;
  uint64_t untouchedBytes = 0;
  for (size_t i = 0; i < a->oldResources.size(); ++i) {
    const Resource& r = a->oldResources[i];
    if (r.collection || std::find(a->changed.begin(), a->changed.end(), i) != a->changed.end()) continue;
    untouched.push_back(i);
    untouchedBytes += r.bytes.size();
  }
  const uint64_t extra = target - length;
  uint64_t added = 0;
  for (size_t k = 0; k < untouched.size(); ++k) {
    Resource& oldR = a->oldResources[untouched[k]];
    uint64_t more = k + 1 < untouched.size() ? extra * oldR.bytes.size() / untouchedBytes : extra - added;
    added += more;
    Rng rng(SeedOf(oldR.name, 0xA5C1));
    std::vector<uint8_t> tail = rng.Bytes(more);
    oldR.bytes.insert(oldR.bytes.end(), tail.begin(), tail.end());
    a->newResources[untouched[k]].bytes = oldR.bytes;
  }
}

void RequireFigure(bool holds, const std::string& what) {
  if (!holds) throw ToolError("demo: the generated delta does not have the expected figures: " + what);
}

void CheckDeltaFigures(const std::vector<uint8_t>& block) {
  RequireFigure(block.size() == kDeltaSize, "size " + std::to_string(block.size()));
  ResourceHeader h;
  memcpy(&h, block.data(), kResourceHeaderSize);
  RequireFigure(h.count == kDeltaCount && h.dirOffset == kDeltaDirOffset, "count or directory offset");
  std::vector<ResourceEntry> entries(h.count);
  memcpy(entries.data(), block.data() + h.dirOffset, h.count * kResourceEntrySize);
  auto is = [&entries](size_t i, const char* name, uint32_t offset, uint32_t size) {
    return ResourceNamesEqual(entries[i].name, name) && (offset == 0 || entries[i].offset == offset) &&
           entries[i].size == size;
  };
  RequireFigure(is(0, "EngineTables", kResourceHeaderSize, kEngineTablesSize), "EngineTables");
  RequireFigure(is(1 + kChangedBeforeObjects, "ObjectBitmaps", kObjectBitmapsAt, kObjectBitmapsSize), "ObjectBitmaps");
  RequireFigure(is(2 + kChangedBeforeObjects + kChangedBetweenCollections, "WallBitmaps", kWallBitmapsAt,
                   kWallBitmapsSize),
                "WallBitmaps");
  RequireFigure(is(kDeltaCount - 1, "SndSplash", 0, kSndSplashSize), "SndSplash");
}

// DIR/old and DIR/new may be written again, but must not hold files of
// something else, which would end up in the demo's installations.
void PrepareFolder(const fs::path& dir, const std::set<std::string>& ours) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw ToolError(dir.string() + ": cannot create: " + ec.message());
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!ours.count(name))
      throw ToolError(dir.string() + ": holds '" + name + "', which the demo does not write (use an empty folder)");
  }
  for (const std::string& name : ours) fs::remove(dir / name, ec);
}

void WriteText(const fs::path& path, const std::string& text) {
  WriteWholeFile(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

int RunDemo(const std::vector<std::string>& args, const char* argv0) {
  Syntax syntax{"patchtool demo", {"--stub", "--archive-size"}, {"--force", "--compact"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kDemoUsage, stdout);
    return 0;
  }
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one DIR");
  fs::path dir = parsed.positional[0];
  std::string stub = parsed.Has("--stub") ? parsed.values["--stub"]
                                           : UpdaterBesideTool(argv0);
  uint64_t archiveSize = 0;
  if (parsed.Has("--archive-size")) {
    const std::string& text = parsed.values["--archive-size"];
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    // A suffix K, M or G counts thousands, millions or billions of bytes, as
    // the benchmark's sizes do.
    unsigned long long unit = 1;
    if (end != nullptr && *end != '\0' && end[1] == '\0') {
      const char suffix = (char)toupper((unsigned char)*end);
      unit = suffix == 'K' ? 1000ull : suffix == 'M' ? 1000000ull : suffix == 'G' ? 1000000000ull : 0;
      if (unit != 0) ++end;
    }
    if (text.empty() || !isdigit((unsigned char)text[0]) || *end != '\0' || errno != 0 || unit == 0 ||
        value > kMaxArchiveSize / unit || value * unit > kMaxArchiveSize)
      UsageFail(syntax, "--archive-size: expected a number of bytes (K, M, G: thousands, millions, billions) up to " +
                            std::to_string(kMaxArchiveSize));
    archiveSize = value * unit;
  }
  std::error_code ec;
  if (!fs::is_regular_file(stub, ec))
    throw ToolError(stub + ": no updater to build the patch on (build orvexupd, or give --stub FILE)");

  // Refused before anything is written.
  DemoArchives archives = MakeArchives();
  if (archiveSize != 0) {
    uint64_t own = OldArchiveLength(archives);
    if (archiveSize < own)
      UsageFail(syntax, "--archive-size: the demo's archive is " + std::to_string(own) + " bytes at least");
    GrowUntouched(&archives, archiveSize);
  }

  std::set<std::string> oldNames{kArchiveName, kObsolete}, newNames{kArchiveName};
  for (const WholeFile& f : kWholeFiles) {
    oldNames.insert(f.name);
    newNames.insert(f.name);
  }
  fs::path oldDir = dir / "old", newDir = dir / "new";
  const fs::path manifestPath = dir / "manifest";
  // On a Windows updater the patch is a program Windows starts by its name.
  const std::string patchPath = (dir / (IsWindowsUpdater(stub) ? "orvex110.exe" : "orvex110")).string();

  // Nothing the demo writes may be its stub, by whatever path it is reached.
  InputFiles inputs;
  inputs.Add(stub, "the stub");
  std::vector<std::string> outputs = {manifestPath.string(), patchPath, patchPath + ".partial~"};
  for (const std::string& name : oldNames) outputs.push_back((oldDir / name).string());
  for (const std::string& name : newNames) outputs.push_back((newDir / name).string());
  for (const std::string& output : outputs) inputs.RefuseAsOutput(output);
  RefuseReplacingNonPatch(patchPath, parsed.Flag("--force"));

  PrepareFolder(oldDir, oldNames);
  PrepareFolder(newDir, newNames);

  for (const WholeFile& f : kWholeFiles) {
    WriteWholeFile((oldDir / f.name).string(), WholeFileContent(f, false));
    WriteWholeFile((newDir / f.name).string(), WholeFileContent(f, true));
  }
  WriteWholeFile((oldDir / kObsolete).string(), SyntheticText(2417, SeedOf(kObsolete, 100)));

  std::vector<uint8_t> oldArchiveBytes = ArchiveBytes(archives.oldResources, archives.oldPhysical, 0x1F00B2C1);
  std::string oldArchivePath = (oldDir / kArchiveName).string();
  WriteWholeFile(oldArchivePath, oldArchiveBytes);

  // The delta from the old archive to the new one as it is meant to be; the
  // new installation gets what the updater's patcher makes of the old file.
  MemoryFile logical(ArchiveBytes(archives.newResources, archives.newPhysical, kArchiveStamp));
  Delta delta;
  {
    FileHandle oldFile = OpenOrThrow(oldArchivePath, OPEN_READ);
    ArchiveView oldView = LoadArchive(oldFile.get(), oldArchivePath);
    ArchiveView newView = LoadArchive(logical.file(), "the new archive");
    delta = BuildDelta(oldView, newView);
  }
  CheckDeltaFigures(delta.block);
  std::string newArchivePath = (newDir / kArchiveName).string();
  WriteWholeFile(newArchivePath, oldArchiveBytes);
  {
    FileHandle newFile = OpenOrThrow(newArchivePath, OPEN_UPDATE);
    ApplyDelta(newFile.get(), delta.block, kArchiveName, newArchivePath);
    ArchiveView result = LoadArchive(newFile.get(), newArchivePath);
    ArchiveView expected = LoadArchive(logical.file(), "the new archive");
    RequireSameResources(result, expected);
  }

  std::string manifest = "# orvex 1.00.S -> 1.10.S, in the order of work\n";
  for (const WholeFile& f : kWholeFiles) manifest += std::string(f.name) + (f.nocheck ? " nocheck" : "") + "\n";
  manifest += std::string(kArchiveName) + " archive\n";
  WriteText(manifestPath, manifest);

  BuildRequest request{stub, oldDir.string(), newDir.string(), manifestPath.string(), patchPath};
  request.force = parsed.Flag("--force");
  // The classic demo patch has the shipped payload's shape, which the tests
  // rely on; --compact writes its coded form.
  request.classic = !parsed.Flag("--compact");
  request.warnUnchanged = false;  // the shipped payload carries its current document too
  BuildResult built = BuildPatch(request);
  // Built again from what was written, the delta must be the one planned.
  if (built.deltas.back().block != delta.block)
    throw ToolError("demo: the delta built from " + newDir.string() + " differs from the planned one");

  printf("demo: %s: version 1.00.S, %s (resource archive of %s, %s)\n", Printable(oldDir.string()).c_str(),
         Counted(oldNames.size(), "file").c_str(), Counted(archives.oldResources.size(), "resource").c_str(),
         Counted(oldArchiveBytes.size(), "byte").c_str());
  printf("demo: %s: version 1.10.S as the update leaves it, %s\n", Printable(newDir.string()).c_str(),
         Counted(newNames.size(), "file").c_str());
  printf("demo: %s: %s\n", Printable(manifestPath.string()).c_str(), Counted(built.entries.size(), "target").c_str());
  printf("demo: %s: %s, delta of %s: %s, %s\n", Printable(request.output).c_str(),
         Counted(built.length, "byte").c_str(), kArchiveName, Counted(delta.items.size(), "resource").c_str(),
         Counted(delta.block.size(), "byte").c_str());
  return 0;
}

}  // namespace tool
