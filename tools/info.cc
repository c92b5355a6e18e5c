// patchtool info and patchtool verify: what a patch holds, and whether the
// updater's payload check accepts it.
#include <cstdio>
#include <cstring>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "tools/arguments.h"
#include "tools/checksums.h"
#include "tools/commands.h"
#include "tools/fields.h"
#include "tools/json.h"
#include "tools/patch_file.h"
#include "tools/progress.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "update/archive.h"

namespace tool {

namespace {

const char kInfoUsage[] =
    "usage: patchtool info [--json] PATCH\n"
    "\n"
    "Lists the patch's trailer, whether its payload is sealed, the updater it\n"
    "was built on (its length and version, 'unknown' for an updater that does\n"
    "not carry one), and every entry (name, flags, block size and offset, old\n"
    "and new checksum); for an archive entry also the resources of its delta.\n"
    "\n"
    "  --json  the same as one JSON object\n";

const char kVerifyUsage[] =
    "usage: patchtool verify PATCH\n"
    "\n"
    "Runs the updater's payload check over PATCH (seal, names, flags, blocks,\n"
    "checksums, delta archives) and reports every fault found; prints 'ok'\n"
    "when there is none. Exit status 1 when the patch is damaged.\n";

struct DeltaListing {
  bool readable = false;
  std::string fault;
  DeltaDirectory directory;
};

DeltaListing ListDelta(const PatchImage& patch, const PatchEntry& e) {
  DeltaListing listing;
  try {
    listing.directory = ReadDeltaDirectory(patch, e);
    listing.readable = true;
  } catch (const ToolError& error) {
    listing.fault = error.what();
  }
  return listing;
}

void PrintInfoText(const PatchImage& patch) {
  printf("patch: %s (%s)\n", Printable(patch.path).c_str(), Counted((uint64_t)patch.length, "byte").c_str());
  printf("trailer: magic %s, %s, directory at %u\n", Hex32(patch.trailer.magic).c_str(),
         Counted(patch.trailer.entryCount, "entry", "entries").c_str(), patch.trailer.dirOffset);
  if (patch.sealed)
    printf("sealed: yes (%s covered, checksum %s)\n", Counted(patch.seal.covered, "byte").c_str(),
           Hex32(patch.seal.checksum).c_str());
  else
    printf("sealed: no\n");
  printf("updater: %s, version %s\n", Counted((uint64_t)StubLength(patch), "byte").c_str(),
         Printable(StubVersion(patch)).c_str());
  printf("%3s  %-15s  %-15s  %10s  %10s  %-10s  %-10s\n", "#", "name", "flags", "size", "offset", "old CRC",
         "new CRC");
  for (size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    printf("%3zu  %-15s  %-15s  %10u  %10u  %-10s  %-10s\n", i, Printable(EntryName(e)).c_str(), FlagsText(e.flags).c_str(),
           e.size, e.dataOffset, Hex32(e.oldCRC).c_str(), Hex32(e.newCRC).c_str());
    if (!(e.flags & PF_ARCHIVE)) continue;
    DeltaListing delta = ListDelta(patch, e);
    if (!delta.readable) {
      printf("     delta unreadable: %s\n", Printable(delta.fault).c_str());
      continue;
    }
    printf("     delta: %s, directory at %u\n", Counted(delta.directory.header.count, "resource").c_str(),
           delta.directory.header.dirOffset);
    for (const ResourceEntry& r : delta.directory.entries) {
      std::string name = FieldText(r.name, kResourceNameField);
      printf("       %-31s  %10u  %10u%s\n", Printable(name).c_str(), r.size, r.offset,
             IsBitmapCollection(r.name) ? "  collection" : "");
    }
  }
}

void PrintInfoJson(const PatchImage& patch) {
  printf("{\"length\": %lld, \"trailer\": {\"magic\": %u, \"entryCount\": %u, \"dirOffset\": %u}, \"sealed\": %s",
         (long long)patch.length, patch.trailer.magic, patch.trailer.entryCount, patch.trailer.dirOffset,
         patch.sealed ? "true" : "false");
  printf(", \"stubLength\": %lld, \"stubVersion\": %s", (long long)StubLength(patch),
         JsonString(StubVersion(patch)).c_str());
  printf(", \"entries\": [");
  for (size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    printf("%s{\"name\": %s, \"flags\": %u, \"size\": %u, \"dataOffset\": %u, \"oldCRC\": %u, \"newCRC\": %u",
           i ? ", " : "", JsonString(EntryName(e)).c_str(), e.flags, e.size, e.dataOffset, e.oldCRC, e.newCRC);
    if (e.flags & PF_ARCHIVE) {
      DeltaListing delta = ListDelta(patch, e);
      if (delta.readable) {
        printf(", \"resources\": [");
        for (size_t k = 0; k < delta.directory.entries.size(); ++k) {
          const ResourceEntry& r = delta.directory.entries[k];
          printf("%s{\"name\": %s, \"offset\": %u, \"size\": %u, \"collection\": %s}", k ? ", " : "",
                 JsonString(FieldText(r.name, kResourceNameField)).c_str(), r.offset, r.size,
                 IsBitmapCollection(r.name) ? "true" : "false");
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

// The faults behind the first: the same tests as the payload check, each on
// its own, so that every damaged entry is named.
std::vector<std::string> EveryFault(const PatchImage& patch, uint8_t* buffer) {
  std::vector<std::string> faults;
  File* file = patch.file.get();
  if (patch.sealed) {
    int64_t sealPos = patch.length - kTrailerSize - kSealSize;
    Checksum c;
    UpdateFromFile(&c, file, sealPos - patch.seal.covered, patch.seal.covered, patch.path);
    std::vector<uint8_t> trailer = ReadBytes(file, patch.length - kTrailerSize, kTrailerSize, patch.path);
    c.Update(trailer.data(), trailer.size());
    if (c.Finish() != patch.seal.checksum) faults.push_back("seal");
  }
  if (patch.trailer.dirOffset >= 0x80000000u) faults.push_back("directory offset");
  for (size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    if (memchr(e.name, '\0', kNameField) == nullptr || !IsPlainTargetName(e.name)) {
      faults.push_back("entry " + std::to_string(i) + ": name");
      continue;
    }
    std::string name = EntryName(e);
    if (e.flags & ~kStoredFlags) faults.push_back(name + ": flags");
    if (e.size >= 0x80000000u || e.dataOffset >= 0x80000000u || (int64_t)e.dataOffset + e.size > patch.length) {
      faults.push_back(name + ": block outside the file");
      continue;
    }
    char reason[256];
    if (e.flags & PF_ARCHIVE) {
      PayloadVerdict v = CheckDeltaArchive(file, e, buffer, reason, sizeof reason);
      if (v == PAYLOAD_DAMAGED) faults.push_back(reason);
      if (v == PAYLOAD_UNREADABLE) faults.push_back(name + ": unreadable");
      continue;
    }
    uint32_t checksum = 0;
    if (!RangeCRC(file, e.dataOffset, e.size, &checksum))
      faults.push_back(name + ": unreadable");
    else if (checksum != e.newCRC)
      faults.push_back(name + ": checksum");
  }
  return faults;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool info", {}, {"--json"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kInfoUsage, stdout);
    return 0;
  }
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one PATCH");
  PatchImage patch = LoadPatchImage(parsed.positional[0]);
  if (parsed.Flag("--json"))
    PrintInfoJson(patch);
  else
    PrintInfoText(patch);
  return 0;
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
  Progress progress(path + ": checking", 0);
  CountReads counting(&progress);
  PatchImage patch = LoadPatchImage(path);
  EnsureCopyBuffer();
  char reason[256];
  PayloadVerdict verdict = CheckPayload(patch.file.get(), patch.length, patch.trailer, patch.entries.data(),
                                        g_run.copyBuffer, reason, sizeof reason);
  progress.Done();
  if (verdict == PAYLOAD_UNREADABLE) throw ToolError(path + ": read error while checking the payload");
  if (verdict == PAYLOAD_SOUND) {
    if (!patch.sealed) Warn(path + ": not sealed: damage to its directory or trailer would go unseen");
    printf("ok\n");
    return 0;
  }
  std::vector<std::string> faults{reason};
  for (const std::string& fault : EveryFault(patch, g_run.copyBuffer))
    if (fault != faults.front()) faults.push_back(fault);
  for (const std::string& fault : faults) PrintError(path + ": damaged (" + fault + ")");
  return 1;
}

}  // namespace tool
