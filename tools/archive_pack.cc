// Taking a resource archive apart and putting it back together: the file
// names and the listing of `archive extract`, and `archive pack`.
#include "tools/archive_pack.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <set>

#include "format/limits.h"
#include "platform/names.h"
#include "tools/archive_writer.h"
#include "tools/arguments.h"
#include "tools/checksums.h"
#include "tools/errors.h"
#include "tools/fields.h"
#include "tools/files.h"
#include "tools/progress.h"
#include "tools/text_files.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "tools/words.h"
#include "update/bitmaps.h"

namespace tool {

namespace fs = std::filesystem;

const char kListingName[] = ".listing";

namespace {

const char kPackUsage[] =
    "usage: patchtool archive pack [--force] DIR -o FILE\n"
    "\n"
    "Builds the resource archive FILE from the folder DIR, the inverse of\n"
    "'archive extract'. With the listing DIR/.listing that extract writes, the\n"
    "resources are the files it names, in its directory order and file order,\n"
    "with its names, aux values, signature and stamp. Without one, every file of\n"
    "DIR (names beginning with '.' left out) is a resource of its own name, in\n"
    "name order, with aux 0, the signature \"Tarqs:Orvex\" and the stamp\n"
    "0xFD3964AC. Every checksum is computed; a bitmap collection that lands at\n"
    "another offset than it had is checked and rebased. FILE is written as\n"
    "FILE.partial~ and renamed when complete; an existing FILE is replaced only\n"
    "when it is a resource archive, and never when it is one of the files packed.\n"
    "Two resources whose names are equal ignoring letter case are refused.\n"
    "\n"
    "  -o FILE    the archive to write; also --output FILE\n"
    "  --force    replace FILE even when it is not a resource archive\n";

const char kListingMagic[] = "archive-listing";
const char kListingVersion[] = "1";

// ---- file names -------------------------------------------------------------

// A resource's name as a file name inside the extraction folder, the same
// on every host: every byte that a file name on Linux or Windows cannot
// hold or that would move a terminal's cursor (a separator, a control byte,
// one of :<>"|?*) becomes '_', and so do a leading '.' (so neither "." nor
// ".." nor a hidden file, nor the listing) and a trailing '.' or blank
// (Windows drops them); a DOS device name gets a '_' in front; never empty.
std::string ExtractName(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if ((unsigned char)c < 0x20 || c == 0x7F || strchr("/\\:<>\"|?*", c) != nullptr) c = '_';
  if (!out.empty() && out[0] == '.') out[0] = '_';
  if (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.back() = '_';
  if (out.empty()) out.push_back('_');
  // What is left that the updater's test of a plain name refuses, in the
  // part before the first dot, is a device name (CON, NUL, COM1, ...).
  std::string base = out.substr(0, out.find('.'));
  if (!base.empty() && base.size() <= 15 && !IsPlainTargetName(base.c_str())) out.insert(0, "_");
  return out;
}

bool FoldedEqual(const std::string& a, const std::string& b) { return NamesEqualFolded(a.c_str(), b.c_str()); }

bool AnyFoldedEqual(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&name](const std::string& n) { return FoldedEqual(n, name); });
}

// Why `file` cannot name a resource's file in the folder; empty when it can.
std::string FileNameFault(const std::string& file) {
  if (file.empty()) return "an empty file name";
  if (file == "." || file == "..") return "the file name '" + file + "'";
  for (char c : file) {
    if (c == '/' || c == '\\') return "a file name with a folder separator (a resource is a file of the folder itself)";
    if (c == '\0') return "a file name with a NUL byte";
  }
  return std::string();
}

// The name field's bytes up to its last non-NUL byte: a name's exact bytes,
// including any behind the NUL that ends it.
std::string NameFieldBytes(const ResourceEntry& entry) {
  size_t n = kResourceNameField;
  while (n > 0 && entry.name[n - 1] == '\0') --n;
  return std::string(entry.name, n);
}

// ---- the listing's lines --------------------------------------------------------

// A word of the listing as a message shows it: in quotes, escaped as the
// listing writes names, when it holds a byte that would not print as itself.
std::string Shown(const std::string& text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  return plain ? "'" + text + "'" : QuotedBytes(text);
}

// A number in decimal or, after 0x, in hexadecimal, at most `max`.
bool ParseNumber(const Token& token, uint64_t max, uint64_t* value) {
  const std::string& text = token.text;
  if (token.quoted || text.empty()) return false;
  size_t start = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    start = 2;
    base = 16;
  }
  uint64_t v = 0;
  for (size_t i = start; i < text.size(); ++i) {
    int d = HexDigit(text[i]);
    if (d < 0 || d >= base) return false;
    v = v * (uint64_t)base + (uint64_t)d;
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// ---- packing ------------------------------------------------------------------------

struct PackItem {
  std::string name;  // the name field's bytes
  fs::path path;
  uint32_t order = 0, originalOffset = 0, originalSize = 0;
  uint16_t aux = 0;
  bool collection = false;
  uint32_t size = 0;    // the file's
  uint32_t offset = 0;  // where it is packed
  uint32_t checksum = 0;
};

// The file being written, once created: removed unless it was renamed
// into place.
struct PartialFile {
  fs::path path;
  bool created = false;
  bool keep = false;
  ~PartialFile() {
    std::error_code ec;
    if (created && !keep) fs::remove(path, ec);
  }
};

// Creates `path` as a new empty file; fails rather than open what is there
// (a file, or a link that would be written through).
void CreateExclusive(const std::string& path) {
#ifdef _WIN32
  int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
#endif
  if (fd < 0) throw ToolError(path + ": cannot create (" + strerror(errno) + ")");
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
#endif
}

// A file that may be replaced without --force: an archive whose header and
// directory read and whose layout the updater's patcher would take.
bool IsResourceArchive(const fs::path& path) {
  File* file = FileOpen(path.string().c_str(), OPEN_READ);
  if (file == nullptr) return false;
  FileHandle handle(file);
  try {
    ArchiveView archive = LoadArchive(handle.get(), path.string());
    return ArchiveFaults(archive).empty();
  } catch (const ToolError&) {
    return false;
  }
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

void WriteAt(File* file, int64_t position, const void* data, uint64_t n, const std::string& label) {
  if (!FileSeek(file, position)) throw ToolError(label + ": cannot position at " + std::to_string(position));
  WriteAll(file, data, n, label);
}

// Copies the resource's file into the archive at the current position and
// takes its checksum on the way.
void CopyResource(File* out, const std::string& outLabel, PackItem* item, std::vector<uint8_t>* buffer,
                  Progress* progress) {
  std::string label = item->path.string();
  FileHandle in = OpenOrThrow(label, OPEN_READ);
  Checksum checksum;
  uint64_t done = 0;
  for (;;) {
    int64_t got = FileRead(in.get(), buffer->data(), (uint32_t)buffer->size());
    if (got < 0) throw ToolError(label + ": read failed");
    if (got == 0) break;
    done += (uint64_t)got;
    if (done > item->size) break;
    WriteAll(out, buffer->data(), (uint64_t)got, outLabel);
    checksum.Update(buffer->data(), (uint64_t)got);
    progress->Advance((uint64_t)got);
  }
  if (done != item->size) throw ToolError(label + ": changed while the archive was being packed");
  item->checksum = checksum.Finish();
}

struct RebaseCall {
  File* file;
  ResourceEntry entry;
  int32_t displacement;
};

void RebaseBody(void* context) {
  RebaseCall* call = static_cast<RebaseCall*>(context);
  RebaseBitmaps(call->file, call->entry, call->displacement);
}

// A collection's positions count from the archive's first byte with the
// collection where it lay (from its own first byte without a listing). Its
// table must fit there; then the updater's own rebase moves every position
// by as much as the collection moved.
void PlaceCollection(File* out, const std::string& outLabel, PackItem* item, bool listed) {
  std::string where = item->path.string() + ": bitmap collection";
  if (item->size < kBitmapHeaderSize) throw ToolError(where + " too short for its header");
  BitmapCollectionHeader header;
  ReadAt(out, item->offset, &header, kBitmapHeaderSize, outLabel);
  if (!BitmapTableFits(header, item->originalOffset, item->size)) {
    ResourceEntry at{};
    at.offset = item->originalOffset;
    at.size = item->size;
    throw ToolError(where + ": " + CollectionShapeFault(at, header) +
                    (listed ? " (its positions count from the archive's start, with the collection at offset " +
                                  std::to_string(item->originalOffset) + " as the listing says)"
                            : " (without a listing its positions count from its own first byte)"));
  }
  if (item->offset != item->originalOffset) {
    RebaseCall call;
    memset(&call.entry, 0, sizeof call.entry);
    call.file = out;
    call.entry.offset = item->offset;
    call.entry.size = item->size;
    call.displacement = (int32_t)((int64_t)item->offset - (int64_t)item->originalOffset);
    std::string report = RunUpdaterCode(RebaseBody, &call);
    if (!report.empty())
      throw ToolError(where + ": cannot be moved from offset " + std::to_string(item->originalOffset) + " to " +
                      std::to_string(item->offset) + " (" + report + ")");
  }
  item->checksum = RangeChecksum(out, item->offset, item->size, outLabel);
}

// Offsets in file order from position 25 on. An empty resource has no bytes
// to place: one that lay strictly inside the resource before it in file
// order keeps its distance from that one's start (at most its new end);
// every other lies where the data have got to.
uint32_t LayOut(std::vector<PackItem>* items) {
  std::vector<size_t> fileOrder(items->size());
  std::iota(fileOrder.begin(), fileOrder.end(), 0);
  std::stable_sort(fileOrder.begin(), fileOrder.end(),
                   [items](size_t a, size_t b) { return (*items)[a].order < (*items)[b].order; });
  int64_t position = kResourceHeaderSize;
  const PackItem* before = nullptr;
  for (size_t index : fileOrder) {
    PackItem& item = (*items)[index];
    if (item.size > 0) {
      item.offset = (uint32_t)position;
      position += item.size;
      before = &item;
      continue;
    }
    int64_t distance = before ? (int64_t)item.originalOffset - before->originalOffset : 0;
    if (before && distance > 0 && distance < (int64_t)before->originalSize)
      item.offset = before->offset + (uint32_t)std::min<int64_t>(distance, before->size);
    else
      item.offset = (uint32_t)position;
  }
  return (uint32_t)position;
}

std::vector<PackItem> ItemsFromListing(const Listing& listing, const fs::path& dir) {
  std::vector<PackItem> items;
  for (const ListedResource& r : listing.resources) {
    PackItem item;
    item.name = r.name;
    item.path = dir / r.file;
    item.order = r.order;
    item.originalOffset = r.offset;
    item.originalSize = r.size;
    item.aux = r.aux;
    items.push_back(item);
  }
  return items;
}

// Two resources whose names are equal under the archive's case folding: the
// updater would only ever find the first. Named by their listing lines, or
// without a listing by their files.
void RefuseTwins(const std::vector<PackItem>& items, const Listing* listing, const std::string& listingPath) {
  std::vector<ResourceEntry> fields(items.size());
  for (size_t i = 0; i < items.size(); ++i) memcpy(fields[i].name, items[i].name.data(), items[i].name.size());
  for (size_t j = 0; j < items.size(); ++j) {
    int i = FindResource(fields, fields[j].name);
    if (i == (int)j) continue;
    const std::string why = " ignoring letter case (the updater would only ever find the first)";
    if (listing != nullptr)
      throw ToolError(listingPath + ":" + std::to_string(listing->resources[j].line) + ": resource " +
                      ResourceName(fields[j]) + " has the name of resource " + ResourceName(fields[(size_t)i]) +
                      " on line " + std::to_string(listing->resources[(size_t)i].line) + why);
    throw ToolError(items[j].path.string() + ": the same resource name as " + items[(size_t)i].path.string() + why);
  }
}

// Without a listing: every file of the folder whose name does not begin
// with '.', in name order (bytes compared unsigned).
std::vector<PackItem> ItemsFromFolder(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    if (!fs::is_regular_file(it->status(sec)))
      throw ToolError(it->path().string() + ": not a regular file (without a listing every file of " + dir.string() +
                      " is a resource)");
    names.push_back(name);
  }
  if (ec) throw ToolError(dir.string() + ": cannot list: " + ec.message());
  std::sort(names.begin(), names.end());
  if (names.size() > (size_t)kMaxResources)
    throw ToolError(dir.string() + ": " + std::to_string(names.size()) + " files, more than the " +
                    std::to_string(kMaxResources) + " resources an archive's directory holds");
  std::vector<PackItem> items;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() > kResourceNameField)
      throw ToolError((dir / names[i]).string() + ": a name of " + std::to_string(names[i].size()) +
                      " bytes, longer than the " + std::to_string(kResourceNameField) +
                      " of a directory entry's name field");
    PackItem item;
    item.name = names[i];
    item.path = dir / names[i];
    item.order = (uint32_t)i;
    items.push_back(item);
  }
  return items;
}

}  // namespace

std::vector<std::string> ExtractionNames(const std::vector<ResourceEntry>& entries) {
  std::vector<std::string> natural;
  for (const ResourceEntry& e : entries) natural.push_back(ExtractName(ResourceName(e)));
  std::vector<std::string> names;
  for (const std::string& name : natural) {
    std::string chosen = name;
    if (AnyFoldedEqual(names, chosen)) {
      for (unsigned k = 2;; ++k) {
        chosen = name + "~" + std::to_string(k);
        if (!AnyFoldedEqual(names, chosen) && !AnyFoldedEqual(natural, chosen)) break;
      }
    }
    names.push_back(chosen);
  }
  return names;
}

void ClearExtractionTargets(const fs::path& dir, const std::vector<std::string>& names, bool force) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return;  // created empty
  if (!fs::is_directory(fs::status(dir, ec))) throw ToolError(dir.string() + ": not a folder");
  std::vector<std::string> written = names;
  written.push_back(kListingName);
  struct InTheWay {
    fs::path path;
    bool folder;
  };
  std::vector<InTheWay> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!AnyFoldedEqual(written, it->path().filename().string())) continue;
    std::error_code sec;
    found.push_back({it->path(), it->symlink_status(sec).type() == fs::file_type::directory});
  }
  if (ec) throw ToolError(dir.string() + ": cannot list: " + ec.message());
  std::sort(found.begin(), found.end(), [](const InTheWay& a, const InTheWay& b) { return a.path < b.path; });
  for (const InTheWay& f : found)
    if (f.folder) throw ToolError(f.path.string() + ": a folder where extract would write a file");
  if (found.empty()) return;
  if (!force) {
    std::string more = found.size() > 1 ? " and " + std::to_string(found.size() - 1) + " more" : "";
    throw ToolError(found.front().path.string() + ": exists; extract would overwrite it" + more +
                    " (--force replaces them)");
  }
  for (const InTheWay& f : found) {
    fs::remove(f.path, ec);
    if (ec) throw ToolError(f.path.string() + ": cannot remove: " + ec.message());
  }
}

std::string QuotedBytes(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c >= 0x20 && c < 0x7F) {
      out += (char)c;
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string ListingText(const ArchiveView& archive, const std::vector<std::string>& files) {
  // File order: by offset; an empty resource before the one that begins
  // where it lies; ties in directory order.
  const std::vector<ResourceEntry>& entries = archive.entries;
  std::vector<size_t> byPlace(entries.size());
  std::iota(byPlace.begin(), byPlace.end(), 0);
  std::stable_sort(byPlace.begin(), byPlace.end(), [&entries](size_t a, size_t b) {
    if (entries[a].offset != entries[b].offset) return entries[a].offset < entries[b].offset;
    return entries[a].size == 0 && entries[b].size != 0;
  });
  std::vector<size_t> place(entries.size());
  for (size_t k = 0; k < byPlace.size(); ++k) place[byPlace[k]] = k;

  std::string text = std::string(kListingMagic) + " " + kListingVersion + "\n";
  text += "# The resources of " + QuotedBytes(archive.label) + " in this folder;\n";
  text += "# 'patchtool archive pack DIR -o FILE' builds the archive from them.\n";
  text += "signature " + QuotedBytes(std::string(archive.header.signature, sizeof archive.header.signature)) + "\n";
  text += "stamp " + Hex32(archive.header.stamp) + "\n";
  text += "# resource ORDER OFFSET SIZE AUX NAME FILE, in directory order\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const ResourceEntry& e = entries[i];
    text += "resource " + std::to_string(place[i]) + " " + std::to_string(e.offset) + " " + std::to_string(e.size) +
            " " + std::to_string(e.aux) + " " + QuotedBytes(NameFieldBytes(e)) + " " + QuotedBytes(files[i]) + "\n";
  }
  return text;
}

Listing ParseListing(const std::string& whole, const std::string& label) {
  const std::string text = WithoutUtf8Mark(whole);
  Listing listing;
  listing.signature.assign(kArchiveSignature, sizeof kArchiveSignature);
  bool seenMagic = false, seenSignature = false, seenStamp = false;
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    RequireUtf8Line(line, label, number, "listing");
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string where = label + ":" + std::to_string(number) + ": ";
    std::vector<Token> t = Tokens(line, where);
    const std::string key = t[0].quoted ? std::string() : t[0].text;
    if (!seenMagic) {
      if (t.size() != 2 || key != kListingMagic)
        throw ToolError(where + "not an archive listing (it begins with the line '" + kListingMagic + " " +
                        kListingVersion + "')");
      if (t[1].quoted || t[1].text != kListingVersion)
        throw ToolError(where + "a listing of version " + Shown(t[1].text) + "; this patchtool reads version " +
                        kListingVersion);
      seenMagic = true;
      continue;
    }
    if (key == "signature") {
      if (seenSignature) throw ToolError(where + "a second signature");
      if (t.size() != 2) throw ToolError(where + "expected: signature \"BYTES\"");
      if (t[1].text.size() != sizeof kArchiveSignature)
        throw ToolError(where + "a signature of " + std::to_string(t[1].text.size()) + " bytes; the header holds " +
                        std::to_string(sizeof kArchiveSignature));
      listing.signature = t[1].text;
      seenSignature = true;
    } else if (key == "stamp") {
      if (seenStamp) throw ToolError(where + "a second stamp");
      uint64_t stamp;
      if (t.size() != 2 || !ParseNumber(t[1], 0xFFFFFFFFu, &stamp))
        throw ToolError(where + "expected: stamp NUMBER (32 bits, decimal or 0x hexadecimal)");
      listing.stamp = (uint32_t)stamp;
      seenStamp = true;
    } else if (key == "resource") {
      if (t.size() != 7) throw ToolError(where + "expected: resource ORDER OFFSET SIZE AUX NAME FILE");
      uint64_t order, offset, size, aux;
      if (!ParseNumber(t[1], 0xFFFFFFFFu, &order)) throw ToolError(where + "ORDER: expected a number of 32 bits");
      if (!ParseNumber(t[2], kPositionLimit - 1, &offset)) throw ToolError(where + "OFFSET: expected a number below 2^31");
      if (!ParseNumber(t[3], kPositionLimit - 1, &size)) throw ToolError(where + "SIZE: expected a number below 2^31");
      if (!ParseNumber(t[4], 0xFFFF, &aux)) throw ToolError(where + "AUX: expected a number of 16 bits");
      if (t[5].text.size() > kResourceNameField)
        throw ToolError(where + "a name of " + std::to_string(t[5].text.size()) + " bytes, longer than the " +
                        std::to_string(kResourceNameField) + " of a directory entry's name field");
      std::string fault = FileNameFault(t[6].text);
      if (!fault.empty()) throw ToolError(where + fault);
      if (listing.resources.size() == (size_t)kMaxResources)
        throw ToolError(where + "more than " + std::to_string(kMaxResources) +
                        " resources, the most an archive's directory holds");
      ListedResource r;
      r.order = (uint32_t)order;
      r.offset = (uint32_t)offset;
      r.size = (uint32_t)size;
      r.aux = (uint16_t)aux;
      r.name = t[5].text;
      r.file = t[6].text;
      r.line = number;
      listing.resources.push_back(r);
    } else {
      throw ToolError(where + "unknown line " + (t[0].quoted ? QuotedBytes(t[0].text) : Shown(t[0].text)) +
                      " (signature, stamp and resource are known)");
    }
  }
  if (!seenMagic) throw ToolError(label + ": empty; not an archive listing");
  return listing;
}

namespace {

// What goes in: the listing (or, without one, every file of the folder in
// name order) and every resource's file, measured.
struct PackInput {
  fs::path listingPath;
  bool listed = false;
  Listing listing;
  std::vector<PackItem> items;
  uint64_t total = 0;   // bytes of all resources
  uint64_t length = 0;  // of the archive
};

PackInput ReadPackInput(const fs::path& dir, const std::string& output) {
  PackInput in;
  std::error_code ec;
  in.listingPath = dir / kListingName;
  in.listed = fs::exists(fs::symlink_status(in.listingPath, ec));
  if (in.listed) {
    std::vector<uint8_t> text = ReadWholeFile(in.listingPath.string());
    in.listing = ParseListing(std::string(text.begin(), text.end()), in.listingPath.string());
    in.items = ItemsFromListing(in.listing, dir);
  } else {
    in.listing.signature.assign(kArchiveSignature, sizeof kArchiveSignature);
    in.listing.stamp = kArchiveStamp;
    in.items = ItemsFromFolder(dir);
  }
  RefuseTwins(in.items, in.listed ? &in.listing : nullptr, in.listingPath.string());
  for (size_t i = 0; i < in.items.size(); ++i) {
    PackItem& item = in.items[i];
    std::string label = item.path.string();
    std::string listedAt =
        in.listed ? " (" + in.listingPath.string() + ":" + std::to_string(in.listing.resources[i].line) + ")" : "";
    std::error_code sec;
    if (!fs::exists(fs::status(item.path, sec))) throw ToolError(label + ": missing" + listedAt);
    if (!fs::is_regular_file(fs::status(item.path, sec))) throw ToolError(label + ": not a regular file" + listedAt);
    FileHandle file = OpenOrThrow(label, OPEN_READ);
    int64_t length = LengthOrThrow(file.get(), label);
    if (length >= kPositionLimit)
      throw ToolError(label + ": " + std::to_string(length) +
                      " bytes, 2^31 or more (sizes in an archive stay below 2^31)");
    item.size = (uint32_t)length;
    char field[kResourceNameField] = {};
    memcpy(field, item.name.data(), item.name.size());
    item.collection = IsBitmapCollection(field);
    in.total += item.size;
  }
  in.length = kResourceHeaderSize + in.total + (uint64_t)in.items.size() * kResourceEntrySize;
  if (in.length >= (uint64_t)kPositionLimit)
    throw ToolError(output + ": the archive would be " + std::to_string(in.length) +
                    " bytes, 2^31 or more (positions in an archive stay below 2^31)");
  return in;
}

// Where it goes: never onto an input, onto something else than an archive
// only with --force; the temporary file beside it is cleared. True when an
// existing file is replaced.
bool SettleOutput(const fs::path& outPath, const PackInput& in, bool force, const PartialFile& partial) {
  const std::string output = outPath.string(), tempLabel = partial.path.string();
  std::vector<fs::path> inputs;
  if (in.listed) inputs.push_back(in.listingPath);
  for (const PackItem& item : in.items) inputs.push_back(item.path);
  std::error_code ec;
  fs::file_status outStatus = fs::status(outPath, ec);
  const bool replacing = fs::exists(outStatus);
  if (replacing) {
    if (fs::is_directory(outStatus)) throw ToolError(output + ": is a folder");
    for (const fs::path& input : inputs)
      if (SameFile(outPath, input)) throw ToolError(output + ": is " + input.string() + ", one of the files packed");
    if (!fs::is_regular_file(outStatus)) throw ToolError(output + ": not a regular file");
    if (!force && !IsResourceArchive(outPath))
      throw ToolError(output + ": exists and is not a resource archive (--force replaces it)");
  }
  if (fs::exists(fs::symlink_status(partial.path, ec))) {
    for (const fs::path& input : inputs)
      if (SameFile(partial.path, input))
        throw ToolError(tempLabel + ": is " + input.string() + ", one of the files packed; pack writes there first");
    fs::remove(partial.path, ec);  // left by a run that was cut short
    if (ec) throw ToolError(tempLabel + ": cannot remove: " + ec.message());
  }
  return replacing;
}

// A file added to the folder but not to the listing is most likely meant
// to be packed: say that it is not.
void WarnUnlisted(const fs::path& dir, const PackInput& in, const fs::path& outPath) {
  std::set<std::string> files;
  for (const ListedResource& r : in.listing.resources) files.insert(r.file);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (name.empty() || name[0] == '.' || files.count(name) || !fs::is_regular_file(it->status(sec)) ||
        SameFile(it->path(), outPath))
      continue;
    // A host may list a name in another encoding than the one it was
    // written in (Windows, for bytes outside ASCII): compare the files.
    if (std::any_of(in.items.begin(), in.items.end(),
                    [&it](const PackItem& item) { return SameFile(item.path, it->path()); }))
      continue;
    Warn(it->path().string() + ": not in the listing " + in.listingPath.string() + "; not packed");
  }
}

// The archive written to `out`: the resources copied to their places in
// file order, the collections placed, the directory and the header. Returns
// a line for each collection rebased.
std::vector<std::string> WritePacked(File* out, const std::string& tempLabel, const std::string& output,
                                     PackInput* in, uint32_t dirOffset) {
  ArchiveWriter writer([&](uint64_t position, const void* data, uint64_t n) {
    WriteAt(out, position, data, n, tempLabel);
  });
  {
    Progress progress(output + ": packing", in->total);
    std::vector<PackItem*> byOffset;
    for (PackItem& item : in->items)
      if (item.size > 0) byOffset.push_back(&item);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const PackItem* a, const PackItem* b) { return a->offset < b->offset; });
    FileSeek(out, kResourceHeaderSize);
    std::vector<uint8_t> buffer(1 << 20);
    for (PackItem* item : byOffset) CopyResource(out, tempLabel, item, &buffer, &progress);
  }
  std::vector<std::string> rebased;
  for (size_t i = 0; i < in->items.size(); ++i) {
    PackItem& item = in->items[i];
    if (item.collection) {
      PlaceCollection(out, tempLabel, &item, in->listed);
      if (item.offset != item.originalOffset && in->listed)
        rebased.push_back(std::string(item.name.c_str()) + ": " + std::to_string(item.originalOffset) + " -> " +
                          std::to_string(item.offset));
    }
    writer.Place(i, MakeResourceEntry(item.name, item.offset, item.size, item.aux, item.checksum));
  }
  char signature[sizeof kArchiveSignature];
  memcpy(signature, in->listing.signature.data(), sizeof signature);
  writer.Finish(signature, in->listing.stamp, dirOffset);
  return rebased;
}

// What was written is read back as `archive verify` reads an archive.
void RequireReadBack(const std::string& tempLabel, uint64_t length) {
  FileHandle check = OpenOrThrow(tempLabel, OPEN_READ);
  ArchiveView written = LoadArchive(check.get(), tempLabel);
  std::vector<std::string> faults = ArchiveFaults(written);
  if (written.length != (int64_t)length || !faults.empty())
    throw ToolError(tempLabel + ": the packed archive does not read back (" +
                    (faults.empty() ? std::string("its length") : faults.front()) + ")");
}

}  // namespace

int RunArchivePack(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool archive pack", {"-o", "--output"}, {"--force"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kPackUsage, stdout);
    return 0;
  }
  if (parsed.Has("-o") && parsed.Has("--output")) UsageFail(syntax, "-o given twice");
  std::string output = parsed.Has("-o") ? parsed.values["-o"] : parsed.Has("--output") ? parsed.values["--output"] : "";
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one DIR");
  if (output.empty()) UsageFail(syntax, "missing -o FILE");
  const bool force = parsed.Flag("--force");
  const fs::path dir = parsed.positional[0];
  const fs::path outPath = output;

  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ToolError(dir.string() + ": not a folder");
  PackInput in = ReadPackInput(dir, output);
  const uint32_t dirOffset = LayOut(&in.items);
  PartialFile partial{fs::path(output + ".partial~")};
  const std::string tempLabel = partial.path.string();
  const bool replacing = SettleOutput(outPath, in, force, partial);
  if (in.listed) WarnUnlisted(dir, in, outPath);

  CreateExclusive(tempLabel);
  partial.created = true;
  FileHandle out = OpenOrThrow(tempLabel, OPEN_UPDATE);
  std::vector<std::string> rebased = WritePacked(out.get(), tempLabel, output, &in, dirOffset);
  if (!out.Close()) throw ToolError(tempLabel + ": close failed");
  RequireReadBack(tempLabel, in.length);
  if (replacing) {
    fs::permissions(partial.path, fs::status(outPath, ec).permissions(), fs::perm_options::replace, ec);
    if (ec) throw ToolError(tempLabel + ": cannot take the mode of " + output + ": " + ec.message());
  }
  fs::rename(partial.path, outPath, ec);
  if (ec) throw ToolError(output + ": cannot write: " + ec.message());
  partial.keep = true;

  printf("%s packed from %s into %s (%s)\n", Counted(in.items.size(), "resource").c_str(),
         Printable(dir.string()).c_str(), Printable(output).c_str(), Counted(in.length, "byte").c_str());
  if (!in.listed)
    printf("no listing %s: every file in name order, stamp %s\n", Printable(in.listingPath.string()).c_str(),
           Hex32(in.listing.stamp).c_str());
  for (const std::string& line : rebased) printf("bitmap collection %s, rebased\n", Printable(line).c_str());
  return 0;
}

}  // namespace tool
