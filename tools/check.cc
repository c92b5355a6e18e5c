// patchtool check: what a patch would do to an installation, found with the
// updater's own checks (verification, free space, readiness) and changing
// nothing.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "checksum/crc.h"
#include "payload/run_state.h"
#include "platform/names.h"
#include "platform/report.h"
#include "tools/archive_model.h"
#include "tools/arguments.h"
#include "tools/coded_blocks.h"
#include "tools/commands.h"
#include "tools/fields.h"
#include "tools/files.h"
#include "tools/memory_file.h"
#include "tools/patch_file.h"
#include "tools/progress.h"
#include "tools/resource_table.h"
#include "tools/check_bases.h"
#include "tools/checksums.h"
#include "tools/updater_code.h"
#include "tools/wording.h"
#include "update/passes.h"

namespace tool {

namespace fs = std::filesystem;

namespace {

const char kCheckUsage[] =
    "usage: patchtool check --dir DIR PATCH\n"
    "\n"
    "Runs the updater's checks of PATCH against the installation in DIR without\n"
    "changing anything: the verification of every target, the free-space check\n"
    "and the readiness check. Prints what the updater would do with each target\n"
    "(current, update, or fail with the reason; for an archive, which resources\n"
    "it would replace, merge or add; for an archive that is not the one the\n"
    "patch expects, each resource that is changed, missing or added, when the\n"
    "patch carries the old archives' resource table (a classic patch, or one\n"
    "built with --resource-table); without it, each resource the patch changes\n"
    "by a delta that is not what the delta starts from). Exit status 0 when the\n"
    "update would succeed or nothing is left to do, 1 when it would fail.\n";

// The updater's file layer works on the current folder; the check runs
// inside DIR and returns to where it was.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : saved_(fs::current_path()) {
    std::error_code ec;
    fs::current_path(dir, ec);
    if (ec) throw ToolError(dir.string() + ": cannot enter: " + ec.message());
  }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path saved_;
};

// What the updater's passes tell a check: each target's status and the
// failure's text, with the tool's progress while a target is read.
struct CheckFindings {
  const RunState* run = nullptr;
  std::vector<std::string> status, detail;
  std::vector<bool> changed;  // read, and not the version the patch expects
  std::string loadFailure;
  bool spaceFound = false;
  uint64_t freeBytes = 0;
  std::string spaceFailure;
  bool journalFound = false;  // a journal of an interrupted update in place
  JournalSummary journal = {};
  std::string journalFailure;
  std::unique_ptr<Progress> progress;
  std::unique_ptr<CountReads> counting;

  size_t IndexOf(const PatchEntry& entry) const { return (size_t)(&entry - run->directory); }
};

CheckFindings& FindingsOf(void* context) { return *static_cast<CheckFindings*>(context); }

void CheckEntryBegins(void* context, PassKind pass, const PatchEntry& entry) {
  CheckFindings& found = FindingsOf(context);
  std::string label = "checking " + EntryName(entry);
  uint64_t total = 0;
  if (pass == PASS_VERIFY) {
    // The checksum reads the whole target once: its length is the total.
    std::optional<fs::path> target = FindTarget(".", EntryName(entry));
    std::error_code sizeError;
    uint64_t length = target ? fs::file_size(*target, sizeError) : 0;
    total = sizeError ? 0 : length;
  } else {
    label += " against the patch";
  }
  found.progress = std::make_unique<Progress>(label, total);
  found.counting = std::make_unique<CountReads>(found.progress.get());
}

void CheckEntryEnds(void* context, PassKind, const PatchEntry&) {
  CheckFindings& found = FindingsOf(context);
  found.counting.reset();
  found.progress->Done();
  found.progress.reset();
}

void CheckVerified(void* context, const PatchEntry& entry, Verdict verdict, bool readable) {
  CheckFindings& found = FindingsOf(context);
  const size_t i = found.IndexOf(entry);
  switch (verdict) {
    case VERDICT_CURRENT:
      found.status[i] = "current";
      break;
    case VERDICT_ACCEPT:
      found.status[i] = "update";
      break;
    case VERDICT_FAILED:
      found.changed[i] = readable;
      break;
  }
}

void CheckSpaceFound(void* context, int, uint64_t free, uint64_t) {
  CheckFindings& found = FindingsOf(context);
  found.spaceFound = true;
  found.freeBytes = free;
}

void CheckJournalFound(void* context, const JournalSummary& journal) {
  CheckFindings& found = FindingsOf(context);
  found.journalFound = true;
  found.journal = journal;
}

// The journal's line: whose patch, which target, how far.
std::string JournalLine(const CheckFindings& found) {
  const JournalSummary& j = found.journal;
  std::string line = "journal " + std::string(j.journal) + ": ";
  if (j.finding == JOURNAL_UNREADABLE) return line + "fail (" + found.journalFailure + "; its head does not read)";
  line += "an interrupted update of " + std::string(j.target) + " by " +
          (j.finding == JOURNAL_OURS ? std::string("this patch") : "another patch (seal " + Hex32(j.seal.checksum) + ")");
  line += ", " + std::to_string(j.progressRead ? j.stepsDone : 0) + " of " + Counted(j.steps, "step") + " done";
  if (j.finding == JOURNAL_OURS) return line + ": the update finishes it first";
  return line + ": fail (" + found.journalFailure + ")";
}

void CheckFailed(void* context, PassKind pass, const PatchEntry* entry, const char* message) {
  CheckFindings& found = FindingsOf(context);
  if (pass == PASS_LOAD) found.loadFailure = message;
  if (pass == PASS_RESUME) found.journalFailure = message;
  if (pass == PASS_SPACE) found.spaceFailure = message;
  if (entry == nullptr) return;
  const size_t i = found.IndexOf(*entry);
  found.status[i] = "fail";
  found.detail[i] = message;
}

// What the patcher would do with each delta resource in the installed
// archive: the same lookup as its own, additions included.
std::vector<std::string> ResourcePlan(const PatchImage& patch, const PatchEntry& entry) {
  std::vector<std::string> plan;
  std::optional<fs::path> target = FindTarget(".", EntryName(entry));
  if (!target) return plan;
  FileHandle file = OpenOrThrow(target->string(), OPEN_READ);
  ArchiveView installed = LoadArchive(file.get(), EntryName(entry));
  DeltaDirectory delta;
  if (entry.flags & PF_CODED) {
    // The classic delta the coded one decodes to, from the installed archive.
    std::vector<uint8_t> decoded = DecodeDeltaArchive(patch, entry, installed);
    MemoryFile block(std::move(decoded));
    delta = ReadDeltaBlock(block.file(), 0, (int64_t)block.bytes().size(),
                           patch.path + ": " + EntryName(entry) + ": delta archive");
  } else {
    delta = ReadDeltaDirectory(patch, entry);
  }
  std::vector<ResourceEntry> known = installed.entries;
  for (const ResourceEntry& d : delta.entries) {
    std::string name = FieldText(d.name, kResourceNameField);
    int k = FindResource(known, d.name);
    if (k < 0) {
      plan.push_back("add " + name);
      known.push_back(d);
    } else if (IsBitmapCollection(known[k].name)) {
      plan.push_back("merge " + name);
    } else {
      plan.push_back("replace " + name);
    }
  }
  return plan;
}

// The resources of an archive that a patch without the table can judge:
// those its delta pieces start from.
// "A, B or C" (or "A, B and C", by `last`).
std::string NamesJoined(const std::vector<std::string>& names, const char* last) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
  return joined;
}

void JudgeDeltaBases(const PatchImage& patch, const PatchEntry& entry, const ArchiveView& installed,
                     std::vector<std::string>* lines) {
  size_t judged = 0;
  std::vector<std::string> together, withArchive;
  for (const DeltaBase& base : CheckDeltaBases(patch, entry, installed)) {
    ++judged;
    const std::string name = Printable(base.name);
    switch (base.verdict) {
      case BASE_AS_EXPECTED:
        break;
      case BASE_MISSING:
        lines->push_back("missing: " + name);
        break;
      case BASE_OUT_OF_FILE:
        lines->push_back("changed: " + name + ": reaches past the end of the file");
        break;
      case BASE_OTHER_LENGTH:
        lines->push_back("changed: " + name + ": " + Counted(base.installedLength, "byte") +
                         ", the patch's delta starts from " + Counted(base.expectedLength, "byte"));
        break;
      case BASE_OTHER_CONTENT:
        lines->push_back("changed: " + name + ": not the content the patch's delta starts from");
        break;
      case BASE_JUDGED_TOGETHER:
        together.push_back(name);
        break;
      case BASE_JUDGED_WITH_ARCHIVE:
        withArchive.push_back(name);
        break;
    }
  }
  if (!together.empty()) {
    const std::string names = NamesJoined(together, " or ");
    // The patch checks these bases' content only as a whole.
    lines->push_back(lines->empty() ? "changed: " + names + ": not all the content the patch's deltas start from "
                                                            "(the patch checks them together)"
                                    : "not judged: " + names + " (the patch checks their content together with "
                                                               "the bases above)");
  }
  if (!withArchive.empty()) {
    // Neither the bases nor the decoded delta have a checksum of their own:
    // only the whole result says the patch fails, not where.
    lines->push_back("not judged: " + NamesJoined(withArchive, " and ") +
                     " (the patch checks the content its deltas start from only with the whole archive)");
  }
  if (lines->empty() && judged > 0)
    lines->push_back(judged == 1 ? "the resource the patch changes by a delta is as it expects"
                                 : "the " + std::to_string(judged) +
                                       " resources the patch changes by a delta are as it expects");
  lines->push_back(
      "the patch carries no resource table, so no other resource is checked (patchtool build --resource-table "
      "builds one that names each resource that differs)");
}

// Each resource whose checksum differs from the old archive's in the table,
// is missing, or is not in it.
void JudgeByTable(const OldResources& expected, const ArchiveView& installed, std::vector<std::string>* lines) {
  Progress progress("checking the resources of " + installed.label, 0);
  CountReads counting(&progress);
  for (const ResourceEntry& old : expected.resources) {
    const std::string resource = ResourceName(old);
    int k = FindResource(installed.entries, old.name);
    if (k < 0) {
      lines->push_back("missing: " + resource);
      continue;
    }
    const ResourceEntry& is = installed.entries[(size_t)k];
    if ((int64_t)is.offset + is.size > installed.length) {
      lines->push_back("changed: " + resource + ": reaches past the end of the file");
      continue;
    }
    uint32_t checksum = ContentChecksum(installed, (size_t)k);
    if (checksum != old.checksum || is.size != old.size)
      lines->push_back("changed: " + resource + ": checksum " + Hex32(checksum) + " (" + Counted(is.size, "byte") +
                       "), the patch expects " + Hex32(old.checksum) + " (" + Counted(old.size, "byte") + ")");
  }
  for (const ResourceEntry& is : installed.entries) {
    bool known = false;
    for (const ResourceEntry& old : expected.resources) known = known || ResourceNamesEqual(old.name, is.name);
    if (!known) lines->push_back("added: " + ResourceName(is) + " (not in the archive the patch expects)");
  }
  if (lines->empty())
    lines->push_back("every resource is as the patch expects; the header, the directory or bytes no resource holds "
                     "differ");
}

// Where an installed archive is not the one the patch expects: with the
// old archives' resource table, each resource that differs from it; without
// one, what the patch's own deltas can tell.
std::vector<std::string> ChangedResources(const PatchImage& patch, uint32_t index) {
  std::vector<std::string> lines;
  std::optional<ResourceTable> table = ReadResourceTable(patch);
  const OldResources* expected = nullptr;
  if (table)
    for (const OldResources& a : table->archives)
      if (a.entryIndex == index) expected = &a;
  // `index` counts targets: the shared block, when there is one, comes first.
  const size_t first = !patch.entries.empty() && (patch.entries[0].flags & PF_SHARED) ? 1 : 0;
  const PatchEntry& entry = patch.entries[index + first];
  const std::string name = EntryName(entry);
  std::optional<fs::path> target = FindTarget(".", name);
  if (!target) return lines;
  FileHandle file = OpenOrThrow(target->string(), OPEN_READ);
  ArchiveView installed;
  try {
    installed = LoadArchive(file.get(), name);
    if (expected != nullptr)
      JudgeByTable(*expected, installed, &lines);
    else
      JudgeDeltaBases(patch, entry, installed, &lines);
  } catch (const ToolError& e) {
    lines.push_back(e.what());
  }
  return lines;
}

}  // namespace

int RunCheck(const std::vector<std::string>& args) {
  Syntax syntax{"patchtool check", {"--dir"}, {}};
  ParsedArgs parsed = ParseArgs(syntax, args);
  if (parsed.help) {
    fputs(kCheckUsage, stdout);
    return 0;
  }
  if (!parsed.Has("--dir")) UsageFail(syntax, "missing --dir DIR");
  if (parsed.positional.size() != 1) UsageFail(syntax, "expected one PATCH");
  std::string patchPath = fs::absolute(parsed.positional[0]).string();
  fs::path dir = parsed.values["--dir"];
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ToolError(dir.string() + ": not a folder");

  // The tool's own reading for the report's details; the updater's passes
  // decide, told to an observer that collects.
  PatchImage image = LoadPatchImage(patchPath);
  RunState run = {};
  run.copyBuffer = EnsureCopyBuffer();
  // The patch file and the directory the load pass gives it, released on
  // every way out of the check.
  struct Release {
    RunState* run;
    ~Release() { ReleaseRunState(run); }
  } release{&run};
  CheckFindings found;
  found.run = &run;
  const PassObserver collector = {&found,           true,          nullptr,        nullptr,
                                  CheckEntryBegins, CheckEntryEnds, CheckVerified, nullptr,
                                  CheckSpaceFound,  CheckFailed,    CheckJournalFound};
  UpdateRun passes = {&run, &collector, nullptr, nullptr, patchPath.c_str(), nullptr};
  {
    Progress progress(parsed.positional[0] + ": checking", PayloadCheckLength(image));
    CountReads counting(&progress);
    RunPass(&passes, PASS_LOAD);
  }
  if (!found.loadFailure.empty()) throw ToolError(parsed.positional[0] + ": " + found.loadFailure);

  InFolder inside(dir);
  // A journal is told, never touched: the collecting pass only reads it.
  RunPass(&passes, PASS_RESUME);
  const uint32_t count = run.trailer.entryCount;
  found.status.assign(count, "");
  found.detail.assign(count, "");
  found.changed.assign(count, false);
  RunPass(&passes, PASS_VERIFY);
  std::vector<std::string>& status = found.status;
  std::vector<std::string>& detail = found.detail;
  std::vector<std::vector<std::string>> plans(count);
  bool failed = false;
  size_t toUpdate = 0;  // counted after the readiness check
  // Targets whose prior content the patch checks, and those of them that
  // fail the verification: most failing says the folder is the wrong one.
  size_t checked = 0, checkedFailing = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const PatchEntry& e = run.directory[i];
    const bool isChecked = !(e.flags & PF_NOCHECK);
    checked += isChecked ? 1 : 0;
    // The archive an interrupted update of this patch left is finished by
    // the next run before it verifies anything.
    if (found.journalFound && found.journal.finding == JOURNAL_OURS && (e.flags & PF_ARCHIVE) &&
        NamesEqualFolded(e.name, found.journal.target)) {
      status[i] = "resume";
      detail[i] = "";
      continue;
    }
    if (status[i] != "fail") continue;
    failed = true;
    checkedFailing += isChecked ? 1 : 0;
    if (found.changed[i] && (e.flags & PF_ARCHIVE)) plans[i] = ChangedResources(image, i);
  }

  RunPass(&passes, PASS_SPACE);
  std::string spaceLine;
  if (!found.spaceFound) {
    spaceLine = "free space: fail (" + found.spaceFailure + ")";
    failed = true;
  } else if (!found.spaceFailure.empty()) {
    spaceLine = "free space: fail (" + Counted(found.freeBytes, "byte") + " free, " + found.spaceFailure + ")";
    failed = true;
  } else {
    spaceLine = "free space: ok (" + Counted(found.freeBytes, "byte") + " free, " + std::to_string(image.length) +
                " required)";
  }

  RunPass(&passes, PASS_READY);
  ReleaseUpdateRun(&passes);
  toUpdate = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const PatchEntry& e = run.directory[i];
    failed = failed || status[i] == "fail";  // the readiness check's failures too
    if (status[i] == "resume") ++toUpdate;
    if (status[i] != "update") continue;
    ++toUpdate;
    if (e.flags & PF_ARCHIVE) plans[i] = ResourcePlan(image, e);
  }

  for (uint32_t i = 0; i < count; ++i) {
    std::string line = EntryName(run.directory[i]) + ": " + status[i];
    if (!detail[i].empty()) line += " (" + detail[i] + ")";
    printf("%s\n", Printable(line).c_str());
    for (const std::string& step : plans[i]) printf("    %s\n", Printable(step).c_str());
  }
  if (found.journalFound) {
    printf("%s\n", Printable(JournalLine(found)).c_str());
    failed = failed || found.journal.finding != JOURNAL_OURS;
  }
  printf("%s\n", spaceLine.c_str());
  if (2 * checkedFailing > checked)
    printf("this folder does not look like the 1.00.S installation (%zu of %s that the patch checks %s)\n",
           checkedFailing, Counted(checked, "target").c_str(), checkedFailing == 1 ? "fails" : "fail");
  if (failed) {
    printf("the update would fail\n");
    return 1;
  }
  if (toUpdate == 0)
    printf("nothing to do: every target is current\n");
  else
    printf("the update would succeed: %zu of %s to write\n", toUpdate, Counted(count, "target").c_str());
  return 0;
}

}  // namespace tool
