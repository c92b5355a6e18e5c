// patchtool build: a patch from an old and a new installation.
#include "tools/build.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "format/limits.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "tools/arguments.h"
#include "tools/checksums.h"
#include "tools/encode.h"
#include "tools/encode_shared.h"
#include "tools/errors.h"
#include "tools/fields.h"
#include "tools/file_identity.h"
#include "tools/files.h"
#include "tools/manifest_gaps.h"
#include "tools/memory_file.h"
#include "tools/outputs.h"
#include "tools/patch_file.h"
#include "tools/progress.h"
#include "tools/proof.h"
#include "tools/resource_table.h"
#include "tools/text_files.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "tools/words.h"

namespace tool {

namespace fs = std::filesystem;

namespace {

const char kBuildUsage[] =
    "usage: patchtool build [--stub STUB] [--force] [--strict] [--classic] [--resource-table] [--no-proof] --old DIR --new DIR --manifest FILE -o OUT\n"
    "\n"
    "Builds the patch OUT: the updater STUB with the payload that turns the\n"
    "installation in the old DIR into the one in the new DIR.\n"
    "\n"
    "The manifest names one target a line, in the order of work: the file name,\n"
    "then optionally the words 'nocheck' (the target's prior content is not\n"
    "tested) and 'archive' (the resource archive, patched in place by a delta).\n"
    "'#' starts a comment; blank lines are ignored. A name in double quotes\n"
    "may hold blanks (\"my notes.txt\") and the listing's escapes.\n"
    "\n"
    "  --stub STUB      the updater built alone, without payload (default:\n"
    "                   orvexupd beside patchtool)\n"
    "  --old DIR        the installation the patch updates\n"
    "  --new DIR        the installation the patch produces\n"
    "  --manifest FILE  the targets\n"
    "  -o OUT           the patch to write (mode 0755); also --output OUT\n"
    "  --force          replace OUT even when it is not a patch\n"
    "  --strict         fail, writing nothing, where a warning is given\n"
    "  --classic        carry every target whole and the archive's delta as it\n"
    "                   is (no coded blocks): the bytes older builds wrote\n"
    "  --no-proof       skip the proof (below) and its warnings\n"
    "\n"
    "OUT is never one of the inputs (the stub, the manifest, a file under either\n"
    "folder), by whatever path or link it is reached. Warnings on standard error:\n"
    "more than half of the targets missing in the old DIR, no target that differs,\n"
    "the same folder given twice, a file that differs but is not listed, a file\n"
    "only in the old DIR (the patch cannot remove it), a listed target that did\n"
    "not change, an OUT without .exe on a Windows STUB.\n"
    "\n"
    "The proof: the written patch is applied by the updater's own engine to a\n"
    "virtual copy of the old DIR, and every target compared with the new DIR.\n"
    "What the patch cannot carry is a warning naming the file, the resource and\n"
    "the reason (the archive's stamp, bytes no resource holds, the resources'\n"
    "file order, a resource only the old archive has); it prints 'proven:\n"
    "applying the patch to OLD gives NEW'.\n";

// ".exe" in any letter case, as Windows compares it.
bool EndsWithExe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = (char)tolower((unsigned char)c);
  return end == ".exe";
}

// The output as it is written: position and the running checksum of
// everything in front of the seal (the updater's program included), which
// the seal covers.
class PayloadWriter {
 public:
  explicit PayloadWriter(File* file, std::string label) : file_(file), label_(std::move(label)) {}
  void Write(const void* data, uint64_t n, bool covered) {
    WriteAll(file_, data, n, label_);
    if (covered) seal_.Update(data, n);
    position_ += n;
  }
  uint64_t position() const { return position_; }
  Checksum& seal() { return seal_; }

 private:
  File* file_;
  std::string label_;
  uint64_t position_ = 0;
  Checksum seal_;
};

// Copies a whole file into the payload; returns its checksum.
uint32_t CopyFileInto(PayloadWriter* out, const fs::path& path, uint64_t expectedLength, bool covered) {
  FileHandle in = OpenOrThrow(path.string(), OPEN_READ);
  std::vector<uint8_t> buffer(1 << 20);
  Checksum checksum;
  uint64_t copied = 0;
  Progress progress(path.string(), expectedLength);
  for (;;) {
    int64_t got = FileRead(in.get(), buffer.data(), (uint32_t)buffer.size());
    if (got < 0) throw ToolError(path.string() + ": read failed");
    if (got == 0) break;
    out->Write(buffer.data(), (uint64_t)got, covered);
    checksum.Update(buffer.data(), (uint64_t)got);
    copied += (uint64_t)got;
    progress.Advance((uint64_t)got);
  }
  if (copied != expectedLength) throw ToolError(path.string() + ": changed while the patch was being built");
  return checksum.Finish();
}

uint64_t SizeBelowLimit(const fs::path& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  if (ec) throw ToolError(path.string() + ": " + ec.message());
  if (size >= (uint64_t)kPositionLimit) throw ToolError(path.string() + ": 2^31 bytes or more (" + std::to_string(size) + ")");
  return size;
}

uint32_t FileChecksum(const fs::path& path) {
  FileHandle file = OpenOrThrow(path.string(), OPEN_READ);
  int64_t length = LengthOrThrow(file.get(), path.string());
  Progress progress(path.string(), (uint64_t)length);
  return RangeChecksum(file.get(), 0, length, path.string(), progress.Callback());
}

// The build's warnings, each about something that suggests a wrong folder or
// manifest. Without --strict each goes out when it is found and the build
// goes on; with it they are held and, before anything is written, become the
// build's failure: one error line each.
class BuildWarnings {
 public:
  explicit BuildWarnings(bool strict) : strict_(strict) {}
  void Add(const std::string& message) {
    if (strict_)
      held_.push_back(message);
    else
      Warn(message);
  }
  void Enforce() const {
    if (held_.empty()) return;
    for (size_t i = 0; i + 1 < held_.size(); ++i) PrintError(held_[i] + " (--strict)");
    throw ToolError(held_.back() + " (--strict)");
  }

 private:
  bool strict_;
  std::vector<std::string> held_;
};

// True when the two files hold the same bytes.
bool SameContent(const fs::path& a, const fs::path& b, uint64_t length) {
  std::error_code ec;
  if (fs::file_size(a, ec) != length || ec) return false;
  FileHandle fa = OpenOrThrow(a.string(), OPEN_READ), fb = OpenOrThrow(b.string(), OPEN_READ);
  return RangesEqual(fa.get(), 0, fb.get(), 0, (int64_t)length, a.string(), b.string());
}

// Removes the half-written output unless the build completed.
struct PartialOutput {
  fs::path path;
  bool keep = false;
  ~PartialOutput() {
    std::error_code ec;
    if (!keep) fs::remove(path, ec);
  }
};

}  // namespace

namespace {

// A target's two files: the new one always, the old one where it exists.
struct Source {
  fs::path newPath;
  std::optional<fs::path> oldPath;
  uint64_t newLength = 0;
};

// How an entry's block is carried.
enum BlockForm {
  BLOCK_WHOLE_FILE,  // the new file copied as it is
  BLOCK_DELTA,       // the archive's delta as it is
  BLOCK_CODED,       // the encoder's coded block
};

struct PlannedBlock {
  BlockForm form = BLOCK_WHOLE_FILE;
  EncodedEntry coded;  // BLOCK_CODED
};

// The patch as it will be written, settled before a byte is: every input
// found, sized and checked, the deltas built and proven, each entry's block
// chosen and placed.
struct BuildPlan {
  std::vector<ManifestTarget> targets;
  std::vector<Source> sources;
  std::string partialPath;  // written there, renamed over the output when complete
  FileHandle stub;
  int64_t stubLength = 0;
  BuildResult result;  // entries and deltas; each whole file's newCRC is known once it is copied
  std::vector<OldResources> oldResources;  // for check --dir, behind the blocks
  std::vector<PlannedBlock> blocks;
  SharedBlock shared;        // written first, its entry first in the directory, when there is one
  PatchEntry sharedEntry{};
  std::vector<uint8_t> resourceTable;
  uint64_t dirOffset = 0;
};

// The output is settled before any work: it is never one of the inputs,
// whatever path or link leads to it, and a file that is not a patch is
// replaced only when asked for. Returns the temporary file's path.
std::string SettleOutput(const BuildRequest& request) {
  const std::string& output = request.output;
  RequireOutputFolder(output);
  InputFiles inputs;
  inputs.Add(request.stub, "the stub");
  inputs.Add(request.manifest, "the manifest");
  inputs.AddFolder(request.oldDir, "a file under --old");
  inputs.AddFolder(request.newDir, "a file under --new");
  inputs.RefuseAsOutput(output);
  const std::string partialPath = output + ".partial~";
  if (const InputFiles::Input* input = inputs.Find(partialPath))
    throw ToolError(output + ": cannot be written: the temporary file beside it would replace " + input->path + ", " +
                    input->role);
  RefuseReplacingNonPatch(output, request.force);
  return partialPath;
}

// Every target looked up and sized in both folders.
std::vector<Source> FindSources(const BuildRequest& request, const std::vector<ManifestTarget>& targets,
                                BuildWarnings* warnings) {
  std::vector<Source> sources;
  for (const ManifestTarget& t : targets) {
    Source s;
    std::string where = ManifestWhere(request.manifest, t.line);
    std::optional<fs::path> found = FindTarget(request.newDir, t.name);
    if (!found) throw ToolError(where + t.name + ": not found in the new installation " + request.newDir);
    s.newPath = *found;
    s.newLength = SizeBelowLimit(s.newPath);
    s.oldPath = FindTarget(request.oldDir, t.name);
    if (s.oldPath) SizeBelowLimit(*s.oldPath);
    if (t.archive && !s.oldPath)
      throw ToolError(where + t.name + ": not found in the old installation " + request.oldDir +
                      " (an archive is patched in place and needs the old one)");
    if (NamesEqualFolded(t.name.c_str(), "ORDER_DE.DOC"))
      warnings->Add(where + t.name + ": the updater deletes this file after the update");
    if (t.archive && t.nocheck)
      warnings->Add(where + t.name + ": 'archive nocheck': the result cannot be predicted (the installed archive is not " +
           "tested; the new checksum is that of the old archive patched)");
    sources.push_back(s);
  }
  // Most targets missing: the old folder is likely the wrong one, and a
  // checked target created by the patch must be absent where it runs.
  size_t missing = 0;
  for (const Source& s : sources) missing += s.oldPath ? 0 : 1;
  if (2 * missing > sources.size())
    warnings->Add(request.oldDir + ": " + std::to_string(missing) + " of " + Counted(sources.size(), "target") + " " +
                  IsOrAre(missing) + " missing in --old; the patch will create " + (missing == 1 ? "it" : "them") +
                  ", and a checked one must then be absent");
  return sources;
}

// The updater built alone: a stub that carries a payload already is refused.
void OpenStub(const BuildRequest& request, BuildPlan* plan) {
  plan->stub = OpenOrThrow(request.stub, OPEN_READ);
  plan->stubLength = LengthOrThrow(plan->stub.get(), request.stub);
  if (plan->stubLength >= (int64_t)kTrailerSize) {
    uint8_t raw[kTrailerSize];
    ReadAt(plan->stub.get(), plan->stubLength - kTrailerSize, raw, kTrailerSize, request.stub);
    PatchTrailer t;
    DecodeTrailer(raw, &t);
    if (t.magic == PATCH_MAGIC) throw ToolError(request.stub + ": already carries a payload (use the updater built alone)");
  }
}

// A compact patch leaves the table out unless asked for it: on a small
// update it is longer than all the coded entries together.
bool CarriesResourceTable(const BuildRequest& request) { return request.classic || request.resourceTable; }

// The entries: names, flags, the old checksums; archive deltas are built
// and proven here, for they decide the blocks' sizes.
void PlanEntries(bool withTable, BuildPlan* plan) {
  const size_t n = plan->targets.size();
  plan->result.stubLength = (uint64_t)plan->stubLength;
  plan->result.entries.resize(n);
  plan->result.deltas.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const ManifestTarget& t = plan->targets[i];
    const Source& source = plan->sources[i];
    PatchEntry& e = plan->result.entries[i];
    memset(&e, 0, sizeof e);
    memcpy(e.name, t.name.data(), t.name.size());
    e.flags = (t.archive ? PF_ARCHIVE : 0) | (t.nocheck ? PF_NOCHECK : 0);
    e.oldCRC = source.oldPath ? FileChecksum(*source.oldPath) : 0;
    if (!t.archive) {
      e.size = (uint32_t)source.newLength;
      continue;
    }
    std::string oldLabel = source.oldPath->string(), newLabel = source.newPath.string();
    FileHandle oldFile = OpenOrThrow(oldLabel, OPEN_READ);
    FileHandle newFile = OpenOrThrow(newLabel, OPEN_READ);
    ArchiveView oldArchive = LoadArchive(oldFile.get(), oldLabel);
    ArchiveView newArchive = LoadArchive(newFile.get(), newLabel);
    plan->result.deltas[i] = BuildDelta(oldArchive, newArchive);
    if (withTable) plan->oldResources.push_back(OldResourcesOf((uint32_t)i, oldArchive));
    e.newCRC = CheckDeltaResult(oldArchive, newArchive, plan->result.deltas[i], t.name);
    e.size = (uint32_t)plan->result.deltas[i].block.size();
  }
}

// A patch that changes nothing was most likely built from the wrong folders
// (the same folder twice says so already); and what the manifest leaves out.
void WarnOfGaps(const BuildRequest& request, const BuildPlan& plan, BuildWarnings* warnings) {
  bool differs = false;
  for (size_t i = 0; i < plan.targets.size() && !differs; ++i) {
    const Source& s = plan.sources[i];
    if (!s.oldPath)
      differs = true;
    else if (plan.targets[i].archive)
      differs = !plan.result.deltas[i].items.empty();
    else
      differs = !SameContent(*s.oldPath, s.newPath, s.newLength);
  }
  if (!differs)
    warnings->Add("no target differs between --old " + request.oldDir + " and --new " + request.newDir +
                  "; the patch would change nothing");
  // Only when something differs: else the warning above says it all.
  FindManifestGaps(request.oldDir, request.newDir, plan.targets, {request.manifest, request.stub},
                   differs && request.warnUnchanged, [&](const std::string& line) { warnings->Add(line); });
}

// The one place where an entry's block is chosen: the encoder's coded block
// where it made one (it does where that is smaller), else the archive's
// delta or the file as it is.
PlannedBlock ChooseBlock(const ManifestTarget& target, EncodedEntry coded, PatchEntry* entry) {
  PlannedBlock block;
  if (coded.coded) {
    UseCodedBlock(entry, coded);
    block.form = BLOCK_CODED;
    block.coded = std::move(coded);
  } else {
    block.form = target.archive ? BLOCK_DELTA : BLOCK_WHOLE_FILE;
  }
  return block;
}

// Each entry's block (the compact form codes every entry it can), then the
// layout: blocks behind the stub, the old archives' resource table (when
// carried), the directory. The whole patch stays below 2^31.
void PlanBlocks(const BuildRequest& request, BuildPlan* plan) {
  const size_t n = plan->targets.size();
  std::vector<EncodedEntry> coded(n);
  if (!request.classic) {
    Encoder encoder;
    for (size_t i = 0; i < n; ++i) {
      const ManifestTarget& t = plan->targets[i];
      const Source& s = plan->sources[i];
      encoder.Add(i, JobFor(t.name, s.newPath, s.oldPath, s.newLength, t.nocheck,
                            t.archive ? &plan->result.deltas[i] : nullptr));
    }
    for (size_t i = 0; i < n; ++i) coded[i] = encoder.Take(i);
    plan->shared = JoinSharedBlock(&coded);
  }
  for (size_t i = 0; i < n; ++i)
    plan->blocks.push_back(ChooseBlock(plan->targets[i], std::move(coded[i]), &plan->result.entries[i]));

  uint64_t position = (uint64_t)plan->stubLength;
  const bool shared = !plan->shared.block.empty();
  if (shared) {
    PatchEntry& e = plan->sharedEntry;
    memcpy(e.name, kSharedBlockName, sizeof kSharedBlockName);
    e.flags = PF_SHARED | PF_CODED;
    e.newCRC = plan->shared.decodedCRC;
    e.oldCRC = plan->shared.joinedCRC;
    e.size = (uint32_t)plan->shared.block.size();
    e.dataOffset = (uint32_t)position;
    position += e.size;
    plan->result.sharedSize = e.size;
    plan->result.sharedJoined = plan->shared.joined;
  }
  for (PatchEntry& e : plan->result.entries) {
    e.dataOffset = (uint32_t)position;  // only kept when the whole patch stays below 2^31
    position += e.size;
  }
  plan->resourceTable = EncodeResourceTable(plan->oldResources, !request.classic);
  position += plan->resourceTable.size();
  plan->dirOffset = position;
  plan->result.length = plan->dirOffset + (n + (shared ? 1 : 0)) * kEntrySize + kSealSize + kTrailerSize;
  if (plan->result.length >= (uint64_t)kPositionLimit)
    throw ToolError(request.output + ": the patch would be " + std::to_string(plan->result.length) +
                    " bytes, 2^31 or more");
}

// Everything is looked up, sized and decided before a byte is written, so a
// fault of the input never leaves a half-made patch behind.
BuildPlan PlanPatch(const BuildRequest& request, BuildWarnings* warnings) {
  BuildPlan plan;
  std::vector<uint8_t> manifestText = ReadWholeFile(request.manifest);
  plan.targets = ParseManifest(std::string(manifestText.begin(), manifestText.end()), request.manifest);
  for (const std::string& dir : {request.oldDir, request.newDir}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw ToolError(dir + ": not a folder");
  }
  plan.partialPath = SettleOutput(request);

  std::optional<FileIdentity> oldFolder = IdentityOf(request.oldDir), newFolder = IdentityOf(request.newDir);
  const bool sameFolder = oldFolder && newFolder && *oldFolder == *newFolder;
  if (sameFolder) warnings->Add("--old " + request.oldDir + " and --new " + request.newDir + " are the same folder");
  // Windows starts a double-clicked file by its extension: a Windows patch
  // without ".exe" would open nothing.
  if (IsWindowsUpdater(request.stub) && !EndsWithExe(request.output))
    warnings->Add(request.output + ": a patch on a Windows updater is started as a .exe; the name has no .exe");

  plan.sources = FindSources(request, plan.targets, warnings);
  OpenStub(request, &plan);
  PlanEntries(CarriesResourceTable(request), &plan);
  if (!sameFolder) WarnOfGaps(request, plan, warnings);
  warnings->Enforce();
  PlanBlocks(request, &plan);
  return plan;
}

// The plan written to its temporary file: the stub, the blocks, the
// resource table, the directory, the seal over all of it and the trailer.
// Every message names the output as the user gave it.
void WritePatch(const BuildRequest& request, BuildPlan* plan) {
  const std::string& output = request.output;
  File* outFile = FileOpen(plan->partialPath.c_str(), OPEN_CREATE);
  if (outFile == nullptr) throw ToolError(output + ": cannot open for writing (" + strerror(errno) + ")");
  FileHandle out(outFile);
  PayloadWriter writer(out.get(), output);
  {
    std::vector<uint8_t> stubBytes = ReadBytes(plan->stub.get(), 0, (uint64_t)plan->stubLength, request.stub);
    writer.Write(stubBytes.data(), stubBytes.size(), true);
  }
  const bool shared = !plan->shared.block.empty();
  if (shared) writer.Write(plan->shared.block.data(), plan->shared.block.size(), true);
  for (size_t i = 0; i < plan->targets.size(); ++i) {
    PatchEntry& e = plan->result.entries[i];
    const PlannedBlock& block = plan->blocks[i];
    switch (block.form) {
      case BLOCK_CODED:
        writer.Write(block.coded.block.data(), block.coded.block.size(), true);
        break;
      case BLOCK_DELTA:
        writer.Write(plan->result.deltas[i].block.data(), plan->result.deltas[i].block.size(), true);
        break;
      case BLOCK_WHOLE_FILE:
        e.newCRC = CopyFileInto(&writer, plan->sources[i].newPath, plan->sources[i].newLength, true);
        break;
    }
  }
  writer.Write(plan->resourceTable.data(), plan->resourceTable.size(), true);
  auto writeEntry = [&](const PatchEntry& e) {
    uint8_t raw[kEntrySize];
    EncodeEntry(e, raw);
    writer.Write(raw, kEntrySize, true);
  };
  if (shared) writeEntry(plan->sharedEntry);
  for (const PatchEntry& e : plan->result.entries) writeEntry(e);
  PatchTrailer trailer{PATCH_MAGIC, (uint32_t)(plan->targets.size() + (shared ? 1 : 0)), (uint32_t)plan->dirOffset};
  uint8_t rawTrailer[kTrailerSize];
  EncodeTrailer(trailer, rawTrailer);
  PatchSeal seal;
  seal.magic = SEAL_MAGIC;
  seal.covered = (uint32_t)writer.position();  // the whole file from its first byte
  Checksum sealed = writer.seal();
  sealed.Update(rawTrailer, kTrailerSize);
  seal.checksum = sealed.Finish();
  uint8_t rawSeal[kSealSize];
  EncodeSeal(seal, rawSeal);
  writer.Write(rawSeal, kSealSize, false);
  writer.Write(rawTrailer, kTrailerSize, false);
  if (!out.Close()) throw ToolError(output + ": close failed");
}

// The updater's own payload check over what was written: a patch that it
// would refuse is never handed out. Then, with the proof, the patch applied
// to a virtual copy of --old must give --new; what the format cannot carry
// is a warning, and with --strict a failure before the output is in place.
void VerifyPatch(const BuildRequest& request, BuildPlan* plan, BuildWarnings* warnings) {
  const std::string& output = request.output;
  {
    EnsureCopyBuffer();
    PatchImage image = LoadPatchImage(plan->partialPath, output);
    Progress progress(output + ": checking", PayloadCheckLength(image));
    CountReads counting(&progress);
    char reason[256];
    PayloadVerdict verdict = CheckPayload(image.file.get(), image.length, image.trailer, image.entries.data(),
                                          EnsureCopyBuffer(), reason, sizeof reason);
    if (verdict != PAYLOAD_SOUND)
      throw ToolError(output + ": the written patch fails the payload check (" +
                      (verdict == PAYLOAD_DAMAGED ? std::string(reason) : std::string("unreadable")) + ")");
  }
  if (request.proof) {
    std::vector<ProofTarget> proofTargets;
    for (const Source& s : plan->sources) proofTargets.push_back({s.oldPath, s.newPath});
    std::vector<std::string> named = ProvePatch(plan->partialPath, output, proofTargets);
    for (const std::string& line : named) warnings->Add(line);
    warnings->Enforce();
    plan->result.proven = true;
    plan->result.differences = named.size();
  }
}

}  // namespace

BuildResult BuildPatch(const BuildRequest& request) {
  BuildWarnings warnings(request.strict);
  BuildPlan plan = PlanPatch(request, &warnings);
  PartialOutput partial{fs::path(plan.partialPath)};
  WritePatch(request, &plan);
  VerifyPatch(request, &plan, &warnings);
  std::error_code ec;
  fs::permissions(partial.path, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) throw ToolError(request.output + ": cannot set mode 0755: " + ec.message());
  fs::rename(partial.path, fs::path(request.output), ec);
  if (ec) throw ToolError(request.output + ": cannot write: " + ec.message());
  partial.keep = true;
  return std::move(plan.result);
}

int RunBuild(const std::vector<std::string>& args, const char* argv0) {
  Syntax syntax{"patchtool build", {"--stub", "--old", "--new", "--manifest", "-o", "--output"},
                {"--force", "--strict", "--classic", "--resource-table", "--no-proof"}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kBuildUsage, stdout);
    return 0;
  }
  if (!parsed.positional.empty()) UsageFail(syntax, "unexpected argument '" + parsed.positional[0] + "'");
  if (parsed.Has("-o") && parsed.Has("--output")) UsageFail(syntax, "-o given twice");
  BuildRequest request;
  request.output = parsed.Has("-o") ? parsed.values["-o"] : parsed.Has("--output") ? parsed.values["--output"] : "";
  for (const char* option : {"--old", "--new", "--manifest"})
    if (!parsed.Has(option)) UsageFail(syntax, std::string("missing ") + option);
  if (request.output.empty()) UsageFail(syntax, "missing -o OUT");
  if (parsed.Has("--stub")) {
    request.stub = parsed.values["--stub"];
  } else {
    request.stub = UpdaterBesideTool(argv0);
    std::error_code ec;
    if (!fs::is_regular_file(request.stub, ec))
      throw ToolError(request.stub + ": no updater to build the patch on (build orvexupd, or give --stub FILE)");
  }
  request.oldDir = parsed.values["--old"];
  request.newDir = parsed.values["--new"];
  request.manifest = parsed.values["--manifest"];
  request.force = parsed.Flag("--force");
  request.strict = parsed.Flag("--strict");
  request.classic = parsed.Flag("--classic");
  request.resourceTable = parsed.Flag("--resource-table");
  request.proof = !parsed.Flag("--no-proof");
  BuildResult result = BuildPatch(request);
  printf("%s: %s, %s (payload %s behind a %llu-byte updater)\n", Printable(request.output).c_str(),
         Counted(result.entries.size(), "target").c_str(), Counted(result.length, "byte").c_str(),
         Counted(result.length - result.stubLength, "byte").c_str(), (unsigned long long)result.stubLength);
  for (size_t i = 0; i < result.entries.size(); ++i) {
    const PatchEntry& e = result.entries[i];
    printf("  %-15s %-15s %10u %-5s  old %s  new %s", Printable(EntryName(e)).c_str(), FlagsText(e.flags).c_str(),
           e.size, e.size == 1 ? "byte" : "bytes", Hex32(e.oldCRC).c_str(), Hex32(e.newCRC).c_str());
    if (e.flags & PF_ARCHIVE) printf("  (%s)", Counted(result.deltas[i].items.size(), "resource").c_str());
    printf("\n");
  }
  if (result.sharedSize > 0)
    printf("  shared block: %s, taken from by %s\n", Counted(result.sharedSize, "byte").c_str(),
           Counted(result.sharedJoined, "entry", "entries").c_str());
  if (result.proven && result.differences == 0)
    printf("proven: applying the patch to %s gives %s\n", Printable(request.oldDir).c_str(),
           Printable(request.newDir).c_str());
  else if (result.proven)
    printf("proven: applying the patch to %s gives %s, but for %s the patch cannot carry (warned above)\n",
           Printable(request.oldDir).c_str(), Printable(request.newDir).c_str(),
           Counted(result.differences, "difference").c_str());
  return 0;
}

}  // namespace tool
