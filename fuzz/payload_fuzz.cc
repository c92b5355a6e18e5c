// Fuzzing payload loading: any bytes as the patch file, loaded and checked
// as a run does it (trailer, directory, seal, names, flags, blocks, whole-
// file checksums, delta archives), with every report caught.
//
// Beyond not crashing, leaking, hanging or tripping a sanitizer, the loader
// must keep two promises: a payload it accepts holds only what the payload
// check claims to have tested, and a patch file whose reads never fail is
// never called unreadable (damage is damage, not an I/O error).
//
// With ORVEX_FUZZ_TRACE set, each input's outcome goes to standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "payload/payload.h"
#include "payload/run_state.h"
#include "platform/file.h"
#include "platform/names.h"
#include "platform/report.h"
#include "platform/system.h"
#include "tools/memory_file.h"
#include "update/readiness.h"

namespace {

constexpr char kPatchName[] = "orvex110";

// The patch file of the input being run; the only file the table opens.
File* g_patch = nullptr;

File* OpenPatchOnly(const char* name, OpenMode mode) {
  return mode == OPEN_READ && strcmp(name, kPatchName) == 0 ? g_patch : nullptr;
}
bool RefuseName(const char*) { return false; }
bool RefuseRename(File*, const char*, const char*) { return false; }
bool RefuseList(void (*)(void*, const char*), void*) { return false; }
bool RefuseMode(File*, uint32_t) { return false; }
bool RefuseStatusOf(File*, FileStatus*) { return false; }
bool RefuseOwner(File*, uint32_t, uint32_t) { return false; }
bool RefuseTruncate(File*, int64_t) { return false; }
bool FlushNothing(File*) { return true; }
bool FlushNoFolder() { return true; }
bool RefuseFreeSpace(uint64_t*) { return false; }
bool RefuseStatus(const char*, FileStatus*) { return false; }
FolderLock RefuseLock() { return FOLDER_UNLOCKED; }
int64_t RefuseCopy(File*, int64_t, File*, int64_t, int64_t) { return kCopyRefused; }
int64_t RefuseReadAt(File*, int64_t, void*, uint32_t) { return kReadRefused; }
bool ReserveNothing(File*, int64_t, ReserveNeed) { return true; }

const FileSystem kPatchOnly = {OpenPatchOnly,   RefuseName,   RefuseRename, RefuseList, RefuseMode,
                               RefuseFreeSpace, RefuseStatus, RefuseLock,   RefuseCopy, RefuseReadAt,
                               ReserveNothing,  RefuseStatusOf, RefuseOwner, RefuseTruncate, FlushNothing,
                               FlushNoFolder};

[[noreturn]] void Broken(const char* what, const char* detail) {
  fprintf(stderr, "payload_fuzz: %s: %s\n", what, detail);
  abort();
}

RunState g_run;  // the input's run

void Load(void*) { LoadPayload(&g_run, kPatchName); }

// What an accepted payload must hold, whatever bytes it came from.
void CheckAccepted(int64_t fileLength) {
  if (g_run.trailer.magic != PATCH_MAGIC) Broken("accepted", "a trailer without the magic");
  for (uint32_t i = 0; i < g_run.trailer.entryCount; ++i) {
    const PatchEntry& e = g_run.directory[i];
    if (memchr(e.name, '\0', kNameField) == nullptr) Broken("accepted", "a name without its NUL");
    if (!IsPlainTargetName(e.name)) Broken("accepted", e.name);
    if ((e.flags & ~kStoredFlags) != 0) Broken("accepted flags", e.name);
    if ((int64_t)e.dataOffset + e.size > fileLength) Broken("accepted a block outside the file", e.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* copyBuffer = static_cast<uint8_t*>(BlockAlloc(kCopyBufferSize));
  tool::MemoryFile patch(std::string(reinterpret_cast<const char*>(data), size));
  g_patch = patch.file();
  g_fileSystem = &kPatchOnly;
  g_run = RunState{};
  g_run.copyBuffer = copyBuffer;

  FailureTrap trap;
  bool accepted = RunTrapped(&trap, Load, nullptr);
  if (getenv("ORVEX_FUZZ_TRACE") != nullptr) fprintf(stderr, "payload: %s\n", accepted ? "sound" : trap.message);
  if (accepted) {
    CheckAccepted((int64_t)size);
  } else {
    if (trap.fatal) Broken("a checksum engine report", trap.message);
    if (strcmp(trap.message, "Error reading patch file.") == 0) Broken("a readable patch called unreadable", "");
    if (strncmp(trap.message, "Cannot open", 11) == 0) Broken("the patch did not open", trap.message);
  }
  // The run keeps its directory and the shared block's content until the
  // process ends; here every input is a run of its own.
  if (g_run.directory != nullptr) BlockFree(g_run.directory);
  FreeSharedContent(&g_run.shared);
  g_run = RunState{};
  g_patch = nullptr;
  return 0;
}
