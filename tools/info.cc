// patchtool info and patchtool verify: what a patch holds, and whether the
// updater's payload check accepts it.
#include <cstdio>
#include <map>

#include "format/archive_format.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "tools/arguments.h"
#include "tools/checksums.h"
#include "tools/coded_blocks.h"
#include "tools/commands.h"
#include "tools/encode.h"
#include "tools/fields.h"
#include "tools/json.h"
#include "tools/memory_file.h"
#include "tools/patch_file.h"
#include "tools/progress.h"
#include "tools/resource_table.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "update/archive.h"

namespace tool {

namespace {

// Lists what a patch holds, as text or as one JSON object, and runs the updater's payload check
// over it. Both commands load the patch into a PatchImage first. RunInfo checks the seal and hands
// the patch with the verdict to one of two printers, which walk the entries and read each coded
// block and delta archive through ListCoded and ListDelta; a block that cannot be read becomes a
// fault in the listing and does not end it. RunVerify skips the listing and gathers the faults
// through CollectFault. Listings and 'ok' go to standard output, damage to standard error with
// status 1.
const char kInfoUsage[] =
    "usage: patchtool info [--json] PATCH\n"
    "\n"
    "Lists the patch's trailer, whether it is sealed (the seal covers the whole\n"
    "file; an older build's, only the payload) and whether the seal matches,\n"
    "the updater it was built on (its length and version, 'unknown' for an\n"
    "updater that does not carry one), whether it carries the old archives'\n"
    "resource table (what check --dir names resources by; 'none' for a compact\n"
    "patch built without --resource-table), and every entry (name, flags, block\n"
    "size and offset, old and new checksum); for a coded block its coding and\n"
    "its coded and decoded sizes (a coded delta archive: its pieces); for a\n"
    "classic archive entry the resources of its delta. Exit status 1 when the\n"
    "seal does not match.\n"
    "\n"
    "  --json  the same as one JSON object\n";

const char kVerifyUsage[] =
    "usage: patchtool verify PATCH\n"
    "\n"
    "Runs the updater's payload check over PATCH (seal, names, flags, blocks,\n"
    "checksums, delta archives) and reports every fault found; prints 'ok'\n"
    "when there is none. Exit status 1 when the patch is damaged.\n";

// A delta archive's directory, or why it cannot be read. The directory and the map count only when
// readable is true; otherwise fault holds the message. The map's key is a resource's index in the
// delta's directory, its value the index in the installed archive's.
struct DeltaListing {
  bool readable = false;
  std::string fault;
  DeltaDirectory directory;
  // Resources named by their base, which a piece gives by its index in the
  // installed archive's directory: only the installation names them.
  std::map<uint32_t, uint32_t> namedByBase;
};

// Catches only ToolError, so one damaged delta leaves the other entries listed. For an entry that
// is not coded the map stays empty and the names all come from the directory.
DeltaListing ListDelta(const PatchImage& patch, const PatchEntry& e) {
  DeltaListing listing;
  try {
    if (e.flags & PF_CODED) {
      // The header and directory of a coded delta archive, from its pieces.
      CodedLayout layout = ReadCodedLayout(patch, e);
      // The skeleton is wrapped as a file so that ReadDeltaBlock can parse it like a block on
      // disk, here from offset 0 to the skeleton's size. The label puts the patch and entry names
      // into its errors.
      MemoryFile skeleton(layout.skeleton);
      listing.directory = ReadDeltaBlock(skeleton.file(), 0, (int64_t)skeleton.bytes().size(),
                                         patch.path + ": " + EntryName(e) + ": delta archive");
      listing.namedByBase = layout.namedByBase;
    } else {
      listing.directory = ReadDeltaDirectory(patch, e);
    }
    // Set last: a throw on the way leaves readable false, even if part of the listing was already
    // filled.
    listing.readable = true;
  } catch (const ToolError& error) {
    listing.fault = error.what();
  }
  return listing;
}

// A coded block's layout, or why it cannot be read.
struct CodedListing {
  bool readable = false;
  std::string fault;
  CodedLayout layout;
};

// Works as ListDelta does: a ToolError becomes the fault text. ListDelta reads the layout again
// for itself, so a coded delta archive whose layout is damaged is reported twice, once for its
// coding and once for its delta.
CodedListing ListCoded(const PatchImage& patch, const PatchEntry& e) {
  CodedListing listing;
  try {
    listing.layout = ReadCodedLayout(patch, e);
    listing.readable = true;
  } catch (const ToolError& error) {
    listing.fault = error.what();
  }
  return listing;
}

// The name field may fill its whole width without a NUL, so it is cut by width and not read as a C
// string.
std::string PieceBase(const PieceHeader& p) { return FieldText(p.baseName, sizeof p.baseName); }

// What a piece's base is, as the text lists it.
std::string PieceFrom(const PieceHeader& p) {
  // Only the two delta codings have a base to show; for the others the text is empty and the
  // piece's line ends after its size.
  if (p.coding == CODING_DELTA_BY_INDEX) return "  from the installed resource #" + std::to_string(p.baseIndex);
  if (p.coding == CODING_DELTA) return "  from " + Printable(PieceBase(p));
  return "";
}

// A delta resource's name as the text lists it.
std::string ListedName(const DeltaListing& delta, uint32_t k) {
  // The map is asked first, because a resource found there has its name only in the installation.
  // k must be a valid index into the directory's entries.
  auto named = delta.namedByBase.find(k);
  if (named != delta.namedByBase.end()) return "(the installed resource #" + std::to_string(named->second) + ")";
  return Printable(FieldText(delta.directory.entries[k].name, kResourceNameField));
}

// The slice of the shared block's content a joining block takes: its
// offset and length.
std::pair<uint32_t, uint64_t> SharedSlice(const CodedLayout& layout) {
  // Call only for a layout that JoinsShared accepts. With CODING_SHARED the slice is the block's
  // whole decoded content, so the decoded length is the slice's length too.
  if (layout.header.coding == CODING_SHARED) return {layout.sharedOffset, layout.header.decodedLength};
  // From the slice's start: its lengths, where they lie there, and streams.
  uint64_t length = layout.lead.sharedOffset - layout.lead.sliceOffset;
  // The part before sharedOffset holds the lengths, and the streams follow it. With sliceOffset
  // 100, sharedOffset 108 and streams of 40 and 50 bytes, the slice is 8 + 90 = 98 bytes from
  // offset 100.
  for (uint32_t n : layout.lead.length) length += n;
  return {layout.lead.sliceOffset, length};
}

// Prints the indented lines under an entry's row. On a fault it prints one line and returns, and
// the caller goes on to the entry's delta.
void PrintCodedText(const PatchImage& patch, const PatchEntry& e) {
  CodedListing coded = ListCoded(patch, e);
  if (!coded.readable) {
    printf("     coding unreadable: %s\n", Printable(coded.fault).c_str());
    return;
  }
  const CodedHeader& h = coded.layout.header;
  // The entry's size is that of the block as stored in the patch, hence the coded size; the
  // decoded size comes from the block's header.
  printf("     coded: %s, %s decoded from %s\n", CodingName(h.coding), Counted(h.decodedLength, "byte").c_str(),
         Counted(e.size, "byte").c_str());
  if (JoinsShared(coded.layout)) {
    auto [offset, length] = SharedSlice(coded.layout);
    printf("     in the shared block: %s from offset %u\n", Counted(length, "byte").c_str(), offset);
  }
  for (const PieceHeader& p : coded.layout.pieces) {
    printf("       %-9s  %10u decoded%s\n", CodingName(p.coding), p.decodedLength, PieceFrom(p).c_str());
  }
}

// Adds members to the entry's object that the caller has open. Each begins with a comma, so at
// least one member must already be printed, and the caller writes the closing brace.
void PrintCodedJson(const PatchImage& patch, const PatchEntry& e) {
  CodedListing coded = ListCoded(patch, e);
  if (!coded.readable) {
    printf(", \"codingFault\": %s", JsonString(coded.fault).c_str());
    return;
  }
  const CodedHeader& h = coded.layout.header;
  printf(", \"coding\": %s, \"codedSize\": %u, \"decodedSize\": %u", JsonString(CodingName(h.coding)).c_str(), e.size,
         h.decodedLength);
  if (JoinsShared(coded.layout)) {
    auto [offset, length] = SharedSlice(coded.layout);
    printf(", \"shared\": {\"offset\": %u, \"length\": %llu}", offset, (unsigned long long)length);
  }
  // Other codings leave the "pieces" key out altogether, so a reader must not expect an empty
  // array there.
  if (h.coding != CODING_ARCHIVE) return;
  printf(", \"pieces\": [");
  for (size_t k = 0; k < coded.layout.pieces.size(); ++k) {
    const PieceHeader& p = coded.layout.pieces[k];
    printf("%s{\"coding\": %s, \"decodedSize\": %u", k ? ", " : "", JsonString(CodingName(p.coding)).c_str(),
           p.decodedLength);
    // A piece gets "base" or "baseIndex" by its coding, never both, and neither when it is not a
    // delta.
    if (p.coding == CODING_DELTA) printf(", \"base\": %s", JsonString(PieceBase(p)).c_str());
    if (p.coding == CODING_DELTA_BY_INDEX) printf(", \"baseIndex\": %u", p.baseIndex);
    printf("}");
  }
  printf("]");
}

// Adds up the archives' lists, so a name found in two archives counts twice.
size_t ResourcesIn(const ResourceTable& table) {
  size_t resources = 0;
  for (const OldResources& a : table.archives) resources += a.resources.size();
  return resources;
}

// The resource table's line: what check --dir can name comes from it.
std::string ResourceTableText(const std::optional<ResourceTable>& table) {
  // No table gives "none"; a table without archives still gives its counts and its length.
  if (!table) return "none";
  const size_t resources = ResourcesIn(*table);
  return Counted(table->archives.size(), "archive") + ", " + Counted(resources, "resource") + ", " +
         Counted(table->length, "byte") + (table->compressed ? " compressed" : "");
}

void PrintInfoText(const PatchImage& patch, SealVerdict seal) {
  printf("patch: %s (%s)\n", Printable(patch.path).c_str(), Counted((uint64_t)patch.length, "byte").c_str());
  printf("trailer: magic %s, %s, directory at %u\n", Hex32(patch.trailer.magic).c_str(),
         Counted(patch.trailer.entryCount, "entry", "entries").c_str(), patch.trailer.dirOffset);
  // Only a sealed patch has seal fields to show. The mismatch is added for SEAL_BROKEN alone.
  if (patch.sealed)
    printf("sealed: yes (%s: %s covered, checksum %s)%s\n",
           SealCoversWholeFile(patch.seal, patch.length) ? "the whole file"
                                                         : "the payload only, as older builds seal it",
           Counted(patch.seal.covered, "byte").c_str(), Hex32(patch.seal.checksum).c_str(),
           seal == SEAL_BROKEN ? ", but it does not match: the patch is damaged" : "");
  else
    printf("sealed: no\n");
  printf("updater: %s, version %s\n", Counted((uint64_t)StubLength(patch), "byte").c_str(),
         Printable(StubVersion(patch)).c_str());
  printf("resource table: %s\n", ResourceTableText(ReadResourceTable(patch)).c_str());
  printf("%3s  %-15s  %-15s  %10s  %10s  %-10s  %-10s\n", "#", "name", "flags", "size", "offset", "old CRC",
         "new CRC");
  for (size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    // The widths match the heading printed above. Names come from the patch, so they pass through
    // Printable to keep control bytes off the terminal.
    printf("%3zu  %-15s  %-15s  %10u  %10u  %-10s  %-10s\n", i, Printable(EntryName(e)).c_str(), FlagsText(e.flags).c_str(),
           e.size, e.dataOffset, Hex32(e.oldCRC).c_str(), Hex32(e.newCRC).c_str());
    // An entry may be both coded and a delta archive, so this does not end the turn: the coding
    // lines come first, then the delta's.
    if (e.flags & PF_CODED) PrintCodedText(patch, e);
    if (!(e.flags & PF_ARCHIVE)) continue;
    DeltaListing delta = ListDelta(patch, e);
    if (!delta.readable) {
      printf("     delta unreadable: %s\n", Printable(delta.fault).c_str());
      continue;
    }
    printf("     delta: %s, directory at %u\n", Counted(delta.directory.header.count, "resource").c_str(),
           delta.directory.header.dirOffset);
    for (uint32_t k = 0; k < delta.directory.entries.size(); ++k) {
      const ResourceEntry& r = delta.directory.entries[k];
      printf("       %-31s  %10u  %10u%s\n", ListedName(delta, k).c_str(), r.size, r.offset,
             IsBitmapCollection(r.name) ? "  collection" : "");
    }
  }
}

// Writes the object piece by piece, so each part must leave the commas and brackets right for the
// next. Checksums and the magic are plain decimal numbers here, where the text has them in
// hexadecimal.
void PrintInfoJson(const PatchImage& patch, SealVerdict seal) {
  printf("{\"length\": %lld, \"trailer\": {\"magic\": %u, \"entryCount\": %u, \"dirOffset\": %u}, \"sealed\": %s",
         (long long)patch.length, patch.trailer.magic, patch.trailer.entryCount, patch.trailer.dirOffset,
         patch.sealed ? "true" : "false");
  // "matches" is true for SEAL_MATCHES only. An unsealed patch gets null, so the key is there in
  // both cases.
  if (patch.sealed)
    printf(", \"seal\": {\"covered\": %u, \"checksum\": %u, \"wholeFile\": %s, \"matches\": %s}", patch.seal.covered,
           patch.seal.checksum, SealCoversWholeFile(patch.seal, patch.length) ? "true" : "false",
           seal == SEAL_MATCHES ? "true" : "false");
  else
    printf(", \"seal\": null");
  printf(", \"stubLength\": %lld, \"stubVersion\": %s", (long long)StubLength(patch),
         JsonString(StubVersion(patch)).c_str());
  if (std::optional<ResourceTable> table = ReadResourceTable(patch)) {
    printf(", \"resourceTable\": {\"compressed\": %s, \"length\": %u, \"archives\": %zu, \"resources\": %zu}",
           table->compressed ? "true" : "false", table->length, table->archives.size(), ResourcesIn(*table));
  } else {
    printf(", \"resourceTable\": null");
  }
  printf(", \"entries\": [");
  for (size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    // The object stays open after these members; the coding and the resources are added to it
    // before the brace at the end of the turn closes it.
    printf("%s{\"name\": %s, \"flags\": %u, \"size\": %u, \"dataOffset\": %u, \"oldCRC\": %u, \"newCRC\": %u",
           i ? ", " : "", JsonString(EntryName(e)).c_str(), e.flags, e.size, e.dataOffset, e.oldCRC, e.newCRC);
    if (e.flags & PF_CODED) PrintCodedJson(patch, e);
    if (e.flags & PF_ARCHIVE) {
      DeltaListing delta = ListDelta(patch, e);
      // A delta archive gets either "resources" or "resourcesFault". An entry without PF_ARCHIVE
      // has neither key.
      if (delta.readable) {
        printf(", \"resources\": [");
        for (size_t k = 0; k < delta.directory.entries.size(); ++k) {
          const ResourceEntry& r = delta.directory.entries[k];
          auto named = delta.namedByBase.find((uint32_t)k);
          // A resource known only by its base gets a null name and the index to look up in the
          // installed archive: a map entry from 4 to 17 makes resource 4 print "installedIndex":
          // 17.
          if (named != delta.namedByBase.end())
            printf("%s{\"name\": null, \"installedIndex\": %u", k ? ", " : "", named->second);
          else
            printf("%s{\"name\": %s", k ? ", " : "", JsonString(FieldText(r.name, kResourceNameField)).c_str());
          // Whether it is a collection is its name's to say.
          printf(", \"offset\": %u, \"size\": %u, \"collection\": %s}", r.offset, r.size,
                 named != delta.namedByBase.end() ? "null" : IsBitmapCollection(r.name) ? "true" : "false");
        }
        printf("]");
      } else {
        printf(", \"resourcesFault\": %s", JsonString(delta.fault).c_str());
      }
    }
    printf("}");
  }
  printf("]}\n");
}

// Every fault the payload check finds, in its order (the first is the one
// the updater reports).
bool CollectFault(void* context, PayloadVerdict, const char* reason) {
  // The context must be the vector of strings that RunVerify passes. The reason is copied into it,
  // and returning true lets the check go on to further faults.
  static_cast<std::vector<std::string>*>(context)->push_back(reason);
  return true;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool info", {}, {"--json"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kInfoUsage, stdout);
    return 0;
  }
  // The next line takes positional[0], so it relies on there being exactly one argument.
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one PATCH");
  const std::string& path = parsed.positional[0];
  PatchImage patch = LoadPatchImage(path);
  SealVerdict seal = SEAL_NONE;
  // An unsealed patch keeps SEAL_NONE: it is listed without a check and ends with status 0.
  if (patch.sealed) {
    EnsureCopyBuffer();
    Progress progress(path + ": checking the seal", 0);
    CountReads counting(&progress);
    PatchSeal found;
    seal = CheckSeal(patch.file.get(), patch.length, EnsureCopyBuffer(), &found);
    // Thrown before any of the listing is printed, so a read error is neither taken for damage nor
    // leaves half a JSON object behind.
    if (seal == SEAL_UNREADABLE) throw ToolError(path + ": read error while checking the seal");
  }
  // The listing comes out whole even when the seal is broken; the damage is reported after it, on
  // standard error, so the JSON stays well formed.
  if (parsed.Flag("--json"))
    PrintInfoJson(patch, seal);
  else
    PrintInfoText(patch, seal);
  if (seal != SEAL_BROKEN) return 0;
  // The part that the updater names in its report.
  char reason[256];
  // The seal tells only that something changed. The payload check is run to find which part, and
  // only after a mismatch, as it reads the payload again.
  PayloadVerdict verdict = CheckPayload(patch.file.get(), patch.length, patch.trailer, patch.entries.data(),
                                        EnsureCopyBuffer(), reason, sizeof reason);
  if (verdict == PAYLOAD_UNREADABLE) throw ToolError(path + ": read error while checking the payload");
  fprintf(stderr, "patchtool: %s: damaged (%s)\n", path.c_str(), reason);
  return 1;
}

int RunVerify(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool verify", {}, {}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kVerifyUsage, stdout);
    return 0;
  }
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one PATCH");
  const std::string& path = parsed.positional[0];
  PatchImage patch = LoadPatchImage(path);
  Progress progress(path + ": checking", PayloadCheckLength(patch));
  CountReads counting(&progress);
  EnsureCopyBuffer();
  std::vector<std::string> faults;
  // The vector goes through the check as an untyped pointer, which CollectFault casts back, so the
  // two must agree on its type.
  PayloadVerdict verdict = CheckPayloadFaults(patch.file.get(), patch.length, patch.trailer, patch.entries.data(),
                                              EnsureCopyBuffer(), CollectFault, &faults);
  // Ends the progress before any message below, whichever verdict came back.
  progress.Done();
  // A read error drops the faults gathered so far, since the check did not see the whole patch.
  if (verdict == PAYLOAD_UNREADABLE) throw ToolError(path + ": read error while checking the payload");
  if (verdict == PAYLOAD_SOUND) {
    // A missing or payload-only seal does not change the verdict: the warning goes to standard
    // error, while 'ok' and status 0 still follow.
    if (!patch.sealed) Warn(path + ": not sealed: damage to its program, directory or trailer would go unseen");
    else if (!SealCoversWholeFile(patch.seal, patch.length))
      Warn(path + ": sealed by an older build, over the payload only: damage to its program would go unseen");
    printf("ok\n");
    return 0;
  }
  // One line for each fault, in the order the check found them, so the first is the one the
  // updater would report.
  for (const std::string& fault : faults) PrintError(path + ": damaged (" + fault + ")");
  return 1;
}

}  // namespace tool
