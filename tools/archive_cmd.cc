// patchtool archive: list, extract, pack and verify a resource archive.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "platform/names.h"
#include "tools/archive_diff.h"
#include "tools/archive_model.h"
#include "tools/archive_pack.h"
#include "tools/arguments.h"
#include "tools/checksums.h"
#include "tools/commands.h"
#include "tools/fields.h"
#include "tools/files.h"
#include "tools/json.h"
#include "tools/outputs.h"
#include "tools/progress.h"
#include "tools/wording.h"

namespace tool {

namespace fs = std::filesystem;

namespace {

const char kArchiveUsage[] =
    "usage: patchtool archive list|extract|pack|verify|diff ...\n"
    "\n"
    "  patchtool archive list [--json] FILE           the header and every resource\n"
    "  patchtool archive extract [--force] FILE DIR   each resource to DIR/<name>\n"
    "  patchtool archive pack [--force] DIR -o FILE   an archive from DIR (extract's inverse)\n"
    "  patchtool archive verify FILE                  every resource against its checksum\n"
    "  patchtool archive diff [--json] A B            the differences in content of two archives\n"
    "\n"
    "'patchtool archive SUBCOMMAND --help' describes each.\n";

const char kListUsage[] =
    "usage: patchtool archive list [--json] FILE\n"
    "\n"
    "Lists the archive's header (stamp, count, directory offset) and every\n"
    "resource in directory order: name, offset, size, aux, checksum, and the\n"
    "bitmap count of a bitmap collection. --json prints one JSON object.\n";

const char kExtractUsage[] =
    "usage: patchtool archive extract [--force] FILE DIR\n"
    "\n"
    "Writes every resource of the archive FILE to DIR/<name> (DIR is created\n"
    "when missing), and the listing DIR/.listing that 'archive pack' rebuilds\n"
    "the archive from. File names are the same on every host: in names, '/',\n"
    "'\\', control bytes, the bytes :<>\"|?*, a leading '.' and a trailing '.' or\n"
    "blank become '_', and a DOS device name gets a '_' in front, so no file\n"
    "lands outside DIR; a name that would give the same file as an earlier one\n"
    "(ignoring letter case) gets '~2', '~3', ... behind it. A file that extract\n"
    "would write and that DIR already holds is refused before anything is\n"
    "written.\n"
    "\n"
    "  --force    replace such files (a link is replaced, not written through)\n";

const char kVerifyUsage[] =
    "usage: patchtool archive verify FILE\n"
    "\n"
    "Checks the archive's layout (as the updater's patcher needs it), that no\n"
    "two resources have names equal ignoring letter case, and every resource's\n"
    "bytes against the checksum in its directory entry. Prints 'ok', or each\n"
    "fault on standard error with exit status 1.\n";

const char kDiffUsage[] =
    "usage: patchtool archive diff [--json] A B\n"
    "\n"
    "Compares the archives A and B by content and prints each difference, one a\n"
    "line: the header's signature and stamp, resources added (only in B),\n"
    "removed (only in A), changed (size, checksum, aux, letter case of the\n"
    "name) and moved in file order. Names compare ignoring letter case; bitmap\n"
    "collections compare wherever they lie. Bytes that no resource holds are not\n"
    "content. Exit status 0 when the archives are equal by content, 1 when they\n"
    "differ. --json prints one JSON object.\n";

// Keeps the file handle beside the view loaded from it, because resource bytes are read through
// the view's file long after loading. Members are destroyed in reverse order, so the view goes
// before the handle it was loaded from.
struct Opened {
  FileHandle file;
  ArchiveView archive;
};

Opened OpenArchive(const std::string& path) {
  Opened opened;
  opened.file = OpenOrThrow(path, OPEN_READ);
  opened.archive = LoadArchive(opened.file.get(), path);
  return opened;
}

// The bitmap count of a collection, or -1 when its header cannot be read.
long CollectionCount(const ArchiveView& archive, size_t i) {
  // Only ToolError counts as an unreadable header; any other exception still ends the command. A
  // collection with no bitmaps gives 0, which callers must keep apart from -1.
  try {
    return (long)ReadCollection(archive, i).entries.size();
  } catch (const ToolError&) {
    return -1;
  }
}

// Prints the same directory either as one JSON object or as a table. A collection whose header
// cannot be read is shown as such and does not change the exit status.
int List(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool archive list", {}, {"--json"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kListUsage, stdout);
    return 0;
  }
  // The indexing below relies on UsageFail not returning.
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one FILE");
  Opened opened = OpenArchive(parsed.positional[0]);
  const ArchiveView& a = opened.archive;
  if (parsed.Flag("--json")) {
    // The object is printed piece by piece while the entries are walked. The stamp and checksums
    // are plain decimal numbers here, while the table shows them in hex.
    printf("{\"length\": %lld, \"stamp\": %u, \"count\": %u, \"dirOffset\": %u, \"resources\": [", (long long)a.length,
           a.header.stamp, a.header.count, a.header.dirOffset);
    for (size_t i = 0; i < a.entries.size(); ++i) {
      const ResourceEntry& e = a.entries[i];
      // The separator goes in front of each element but the first, so no comma trails and an empty
      // archive gives an empty array. JsonString brings its own quotes, which is why the format
      // has none around the name.
      printf("%s{\"name\": %s, \"offset\": %u, \"size\": %u, \"aux\": %u, \"checksum\": %u, \"collection\": %s",
             i ? ", " : "", JsonString(ResourceName(e)).c_str(), e.offset, e.size, (unsigned)e.aux, e.checksum,
             IsBitmapCollection(e.name) ? "true" : "false");
      if (IsBitmapCollection(e.name)) {
        // With an unreadable header the "bitmaps" key is left out while "collection" stays true,
        // so a consumer can tell that case from a resource that is no collection.
        long bitmaps = CollectionCount(a, i);
        if (bitmaps >= 0) printf(", \"bitmaps\": %ld", bitmaps);
      }
      printf("}");
    }
    printf("]}\n");
    return 0;
  }
  printf("archive: %s (%s)\n", Printable(a.label).c_str(), Counted((uint64_t)a.length, "byte").c_str());
  printf("header: stamp %s, %s, directory at %u\n", Hex32(a.header.stamp).c_str(),
         Counted(a.header.count, "resource").c_str(), a.header.dirOffset);
  printf("%4s  %-31s  %10s  %10s  %5s  %-10s\n", "#", "name", "offset", "size", "aux", "checksum");
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const ResourceEntry& e = a.entries[i];
    // The widths repeat those of the heading line above; change both together. The line is left
    // open because a collection adds its count before the newline.
    printf("%4zu  %-31s  %10u  %10u  %5u  %-10s", i, Printable(ResourceName(e)).c_str(), e.offset, e.size, (unsigned)e.aux,
           Hex32(e.checksum).c_str());
    if (IsBitmapCollection(e.name)) {
      long bitmaps = CollectionCount(a, i);
      if (bitmaps >= 0)
        printf("  collection of %s", Counted((uint64_t)bitmaps, "bitmap").c_str());
      else
        printf("  collection (unreadable header)");
    }
    printf("\n");
  }
  return 0;
}

// Bytes of the data area and behind the directory that no resource holds:
// extract leaves them out, so pack does not give them back.
int64_t UnusedBytes(const ArchiveView& a) {
  // Half-open ranges [start, end) of the resources that have bytes.
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const ResourceEntry& e : a.entries) {
    // Copied out first: the record is packed, and no reference may bind to its fields.
    const int64_t offset = e.offset, size = e.size;
    if (size > 0) spans.push_back({offset, offset + size});
  }
  // The sweep below needs ascending starts; pairs sort by start, then by end.
  std::sort(spans.begin(), spans.end());
  // 'reached' is the end of what has been counted so far. With a header of H bytes, the directory
  // at H+100 and resources at [H, H+40) and [H+30, H+60), the first adds 40 and the second only
  // the 20 from H+40 on, so 40 bytes of the data area are unused.
  int64_t used = 0, reached = kResourceHeaderSize;
  for (const auto& [start, end] : spans) {
    // Cut at both sides: bytes shared with an earlier resource or the header count once or not at
    // all, and bytes from the directory on are no part of the data area.
    int64_t from = std::max(start, reached), to = std::min<int64_t>(end, a.header.dirOffset);
    if (to > from) used += to - from;
    // The maximum matters for a resource nested in an earlier one: after [H, H+50), the range
    // [H+10, H+20) must not pull the mark back.
    reached = std::max(reached, end);
  }
  // A directory offset inside the header gives an empty data area. 'used' is then 0 too, since no
  // range passes the cut above, so the result cannot be negative.
  int64_t dataArea = std::max<int64_t>(0, (int64_t)a.header.dirOffset - kResourceHeaderSize);
  // The casts keep the sum and product in 64 bits, whatever offset and count the header claims.
  int64_t directoryEnd = (int64_t)a.header.dirOffset + (int64_t)a.header.count * kResourceEntrySize;
  return dataArea - used + std::max<int64_t>(0, a.length - directoryEnd);
}

// Works in two phases: names, ranges and targets are checked for the whole archive first, and only
// then are the folder and files written. A new check belongs in the first phase, or a refusal
// would leave a partial extraction behind.
int Extract(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool archive extract", {}, {"--force"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kExtractUsage, stdout);
    return 0;
  }
  if (parsed.positional.size() != 2) UsageFail(syntax, "expected FILE and DIR");
  Opened opened = OpenArchive(parsed.positional[0]);
  const ArchiveView& a = opened.archive;
  fs::path dir = parsed.positional[1];

  // Runs parallel to the entries: names[i] is the file name for entries[i], both when writing and
  // in the listing.
  std::vector<std::string> names = ExtractionNames(a.entries);
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const ResourceEntry& e = a.entries[i];
    // The cast makes this a 64-bit sum. In 32 bits an offset of 4294967290 plus a size of 10 would
    // wrap to 4 and pass the test.
    if ((int64_t)e.offset + e.size > a.length)
      throw ToolError(a.label + ": resource " + ResourceName(e) + " reaches past the end of the file");
  }
  // No resource is written over the archive itself, by whatever path or
  // link the folder leads to it.
  InputFiles inputs;
  inputs.Add(parsed.positional[0], "the archive");
  for (const std::string& name : names) inputs.RefuseAsOutput((dir / name).string());
  // Has to follow the checks above: with --force existing files give way, which should not happen
  // for an archive that is then refused.
  ClearExtractionTargets(dir, names, parsed.Flag("--force"));
  std::error_code ec;
  // The error_code form reports failure without throwing, so it can be turned into a ToolError
  // naming the folder. A folder that already exists is no error.
  fs::create_directories(dir, ec);
  if (ec) throw ToolError(dir.string() + ": cannot create: " + ec.message());

  uint64_t total = 0;
  // Summed in 64 bits, because resources may overlap or together exceed what 32 bits hold.
  for (const ResourceEntry& e : a.entries) total += e.size;
  Progress progress(a.label + ": extracting", total);
  std::vector<uint8_t> buffer(1 << 20);
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const ResourceEntry& e = a.entries[i];
    std::string path = (dir / names[i]).string();
    // Opened before the copy loop, so a resource of size 0, for which the loop never runs, still
    // gets its empty file.
    FileHandle out = OpenOrThrow(path, OPEN_CREATE);
    // Copies through one buffer of 1 MiB, so memory use does not grow with the resource. A size of
    // 2500000 goes in pieces of 1048576, 1048576 and 402848 bytes.
    for (uint64_t done = 0; done < e.size;) {
      uint32_t piece = (uint32_t)std::min<uint64_t>(e.size - done, buffer.size());
      ReadAt(a.file, (int64_t)e.offset + (int64_t)done, buffer.data(), piece, a.label);
      WriteAll(out.get(), buffer.data(), piece, path);
      done += piece;
      progress.Advance(piece);
    }
    // A failed write may show only when the file is closed, so the result is checked here and not
    // left to the handle's destructor.
    if (!out.Close()) throw ToolError(path + ": close failed");
  }
  progress.Done();
  // Written last: a listing in the folder means the extraction completed.
  std::string listing = ListingText(a, names);
  WriteWholeFile((dir / kListingName).string(), std::vector<uint8_t>(listing.begin(), listing.end()));
  printf("%s extracted to %s\n", Counted(a.entries.size(), "resource").c_str(), Printable(dir.string()).c_str());
  printf("listing: %s\n", Printable((dir / kListingName).string()).c_str());
  // Left-out bytes only cause a warning; the extraction still counts as a success.
  int64_t unused = UnusedBytes(a);
  if (unused > 0)
    Warn(a.label + ": " + std::to_string(unused) + " bytes that no resource holds are left out; pack does not " +
         "give them back");
  return 0;
}

// Gathers faults from the layout, the names and the checksums into one list and reports them
// together, so one bad resource does not hide the next. An archive that cannot be loaded at all
// ends the command earlier, in OpenArchive.
int Verify(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool archive verify", {}, {}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kVerifyUsage, stdout);
    return 0;
  }
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one FILE");
  Opened opened = OpenArchive(parsed.positional[0]);
  const ArchiveView& a = opened.archive;
  std::vector<std::string> faults = ArchiveFaults(a);
  for (const std::string& twin : TwinNames(a)) faults.push_back(twin);
  uint64_t total = 0;
  for (const ResourceEntry& e : a.entries) total += e.size;
  Progress progress(a.label + ": verifying", total);
  for (const ResourceEntry& e : a.entries) {
    if ((int64_t)e.offset + e.size > a.length) continue;  // already a layout fault
    // Computed from the bytes in the file, piecewise with progress, and compared with the value
    // the directory entry claims.
    uint32_t checksum = RangeChecksum(a.file, e.offset, e.size, a.label, progress.Callback());
    if (checksum != e.checksum)
      faults.push_back(a.label + ": resource " + ResourceName(e) + ": checksum " + Hex32(checksum) +
                       " does not match its directory entry's " + Hex32(e.checksum));
  }
  progress.Done();
  if (faults.empty()) {
    printf("ok\n");
    return 0;
  }
  for (const std::string& fault : faults) PrintError(fault);
  return 1;
}

// Exit status 1 here means "different", not "failed"; both output forms share it.
int Diff(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool archive diff", {}, {"--json"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kDiffUsage, stdout);
    return 0;
  }
  if (parsed.positional.size() != 2) UsageFail(syntax, "expected two archives A and B");
  Opened a = OpenArchive(parsed.positional[0]), b = OpenArchive(parsed.positional[1]);
  // Declared outside the block so that it outlives the progress object, which is destroyed before
  // the first result is printed.
  std::vector<ArchiveDifference> differences;
  {
    Progress progress(a.archive.label + ": comparing", 0);
    // The last argument leaves out bytes that no resource holds, as the help text promises; with
    // true, archives that differ only in padding would count as different.
    differences = DiffArchives(a.archive, b.archive, false);
  }
  if (parsed.Flag("--json")) {
    printf("{\"equal\": %s, \"differences\": [", differences.empty() ? "true" : "false");
    for (size_t i = 0; i < differences.size(); ++i) {
      const ArchiveDifference& d = differences[i];
      // The kind is a fixed word that needs no escaping, so the format quotes it directly. The
      // resource is an empty string for differences of the header or the file order.
      printf("%s{\"kind\": \"%s\", \"resource\": %s, \"text\": %s}", i ? ", " : "", DiffKindName(d.kind),
             JsonString(d.resource).c_str(), JsonString(d.text).c_str());
    }
    printf("]}\n");
  } else if (differences.empty()) {
    printf("equal by content\n");
  } else {
    for (const ArchiveDifference& d : differences) printf("%s\n", Printable(d.text).c_str());
    printf("%s\n", Counted(differences.size(), "difference").c_str());
  }
  return differences.empty() ? 0 : 1;
}

}  // namespace

// Takes the subcommand off the front and hands on the rest, so each subcommand parses its own
// options, including its own --help.
int RunArchive(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool archive", {}, {}};
  // Must come first, since front() on an empty vector is undefined.
  if (args.empty()) UsageFail(syntax, "missing list, extract, pack, verify or diff");
  const std::string& sub = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "--help" || sub == "-h") {
    fputs(kArchiveUsage, stdout);
    return 0;
  }
  if (sub == "list") return List(rest);
  if (sub == "extract") return Extract(rest);
  if (sub == "pack") return RunArchivePack(rest);
  if (sub == "verify") return Verify(rest);
  if (sub == "diff") return Diff(rest);
  // No return follows: this relies on UsageFail not returning.
  UsageFail(syntax, "unknown subcommand '" + sub + "'");
}

}  // namespace tool
