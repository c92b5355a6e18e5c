// A resource archive taken apart and put back together. `archive extract`
// writes every resource to a file of a folder and, beside them, a listing:
// the archive's signature and stamp and every resource in directory order
// with its exact name, aux value, original offset and size, and its place in
// file order. `archive pack` builds an archive from such a folder, with or
// without the listing: the data in file order, the directory, every
// resource's checksum and the header; a bitmap collection that lands at
// another offset than it had is rebased by the updater's own code. For an
// archive without unused bytes, pack of its extraction gives the same bytes.
//
// The listing is line-based text (the manual describes it):
//
//   archive-listing 1
//   signature "Tarqs:Orvex\x1A\x00"
//   stamp 0x1F00B2C1
//   resource ORDER OFFSET SIZE AUX "NAME" "FILE"
//
// Names and file names are quoted; a byte outside the printable ASCII
// range, a '"' and a '\' are written \xHH, \" and \\.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "format/archive_format.h"
#include "tools/archive_model.h"

namespace tool {

// The listing's file name in the extraction folder. Extract never gives a
// resource's file a name beginning with '.', so no resource can take it.
extern const char kListingName[];

struct ListedResource {
  std::string name;     // the name field's bytes up to its last non-NUL byte (at most 32)
  std::string file;     // the resource's file in the folder
  uint32_t order = 0;   // its place in file order: data are laid out by ascending order
  uint32_t offset = 0;  // where it lay in the archive it was extracted from
  uint32_t size = 0;    // its size there (places an empty resource; the file gives the size packed)
  uint16_t aux = 0;
  int line = 0;  // the listing's line, for messages
};

struct Listing {
  std::string signature;  // 13 bytes
  uint32_t stamp = kArchiveStamp;
  std::vector<ListedResource> resources;  // in directory order
};

// The file name of every resource in the extraction folder, in directory
// order, the same on every host: the name with every byte that a file name
// cannot hold on Linux or Windows, or that is a control byte, made '_', and
// so a leading '.' and a trailing '.' or blank; a DOS device name gets a '_'
// in front, an empty name is "_". A name that another resource before it
// already gives (ignoring letter case, as a case-insensitive folder would)
// gets "~2", "~3", ... behind it, the first that no other resource's file
// takes.
std::vector<std::string> ExtractionNames(const std::vector<ResourceEntry>& entries);

// Before extract writes anything to `dir`: ToolError naming the first file
// it would write there (a resource's, or the listing) that already exists,
// also in another letter case, unless `force`. With `force` those are
// removed first (a link as the link itself, so nothing is written through
// it). A folder in the way is an error either way.
void ClearExtractionTargets(const std::filesystem::path& dir, const std::vector<std::string>& names, bool force);

// The listing of `archive`, whose resources were extracted to `files`.
std::string ListingText(const ArchiveView& archive, const std::vector<std::string>& files);

// Reads a listing; ToolError "LABEL:LINE: ..." for anything it cannot take.
Listing ParseListing(const std::string& text, const std::string& label);

// The bytes of a name as the listing writes them: quoted, escaped.
std::string QuotedBytes(const std::string& bytes);

// patchtool archive pack DIR -o FILE [--force].
int RunArchivePack(const std::vector<std::string>& args);

}  // namespace tool
