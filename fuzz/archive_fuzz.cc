// Fuzzing the archive patcher: any installed archive and any delta, run
// through the payload check's test of the delta, the readiness check and,
// where the readiness check accepts, the real patcher on an in-memory copy.
//
// The input: a 4-byte little-endian split point, one byte giving the delta
// block's position in the patch file (that many filler bytes before it),
// then the installed archive's bytes up to the split point and the delta
// block's bytes behind it.
//
// The readiness check promises that what it accepts applies without a
// failure and gives the checksum it computed on its virtual copy, and that
// it changes nothing. A patcher report after an acceptance, or a result
// whose checksum the readiness check does not accept as newCRC, is a bug.
//
// With ORVEX_FUZZ_TRACE set, each input's outcome goes to standard error
// (to see that the seeds reach the patcher).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checksum/crc.h"
#include "format/archive_format.h"
#include "payload/payload.h"
#include "payload/run_state.h"
#include "platform/report.h"
#include "platform/system.h"
#include "tools/memory_file.h"
#include "update/archive.h"
#include "update/archive_ready.h"

namespace {

constexpr size_t kInputHeader = 5;
// The in-memory copy is not sparse: an installed directory placed far
// behind the archive's end (possible only with no resources) would make the
// real apply write gigabytes of zeros. The virtual copy handles it; only
// the comparison with a real apply is left out there.
constexpr int64_t kRealApplySlack = 1 << 20;

void Trace(const char* format, const char* detail) {
  static const bool tracing = getenv("ORVEX_FUZZ_TRACE") != nullptr;
  if (tracing) fprintf(stderr, format, detail);
}

[[noreturn]] void Broken(const char* what, const char* detail) {
  fprintf(stderr, "archive_fuzz: %s: %s\n", what, detail);
  abort();
}

struct Step {
  File* archive;
  File* patch;
  PatchEntry entry;
  uint8_t* buffer;
  PayloadVerdict verdict;
  bool ready;
  char reason[128];
};

void CheckDelta(void* context) {
  Step* s = static_cast<Step*>(context);
  s->verdict = CheckDeltaArchive(s->patch, s->entry, s->buffer, s->reason, sizeof s->reason);
}

void CheckReady(void* context) {
  Step* s = static_cast<Step*>(context);
  s->ready = CheckArchiveReady(s->archive, s->patch, s->entry, s->buffer, s->reason, sizeof s->reason);
}

void Apply(void* context) {
  Step* s = static_cast<Step*>(context);
  ApplyArchiveDelta(s->archive, s->patch, s->entry, s->buffer);
}

// Runs a step that must not end in a report (the checks are silent and
// answer with a verdict; a memory file never fails a read).
void MustReturn(const char* what, void (*body)(void*), Step* step) {
  FailureTrap trap;
  if (!RunTrapped(&trap, body, step)) Broken(what, trap.message);
}

uint32_t Checksum(const std::string& bytes) {
  return CRCFinish(CRCUpdateFast(bytes.data(), bytes.size(), 0xFFFFFFFFu));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* copyBuffer = static_cast<uint8_t*>(BlockAlloc(kCopyBufferSize));
  if (size < kInputHeader) return 0;
  size_t rest = size - kInputHeader;
  uint32_t split = GetU32(data);
  if (split > rest) split = (uint32_t)rest;
  const size_t filler = data[4];
  const char* bytes = reinterpret_cast<const char*>(data + kInputHeader);
  const std::string installed(bytes, split);
  const std::string delta(bytes + split, rest - split);

  tool::MemoryFile archive(installed);
  tool::MemoryFile patch(std::string(filler, '\xA5') + delta);

  Step step = {};
  step.archive = archive.file();
  step.patch = patch.file();
  memcpy(step.entry.name, "orvex.dat", 10);
  step.entry.size = (uint32_t)delta.size();
  step.entry.dataOffset = (uint32_t)filler;
  step.buffer = copyBuffer;

  // The payload check's part; its verdict does not gate the rest: the
  // readiness check must hold up against any delta.
  step.entry.flags = PF_ARCHIVE;
  MustReturn("delta check reported", CheckDelta, &step);
  if (step.verdict == PAYLOAD_UNREADABLE) Broken("delta check", "a readable delta called unreadable");

  step.entry.flags = PF_ARCHIVE | PF_NOCHECK;
  MustReturn("readiness check reported", CheckReady, &step);
  if (archive.writes() != 0 || archive.bytes() != installed) Broken("readiness check", "changed the archive");
  Trace("delta check: %s\n", step.verdict == PAYLOAD_SOUND ? "sound" : step.reason);
  if (!step.ready) {
    Trace("readiness check refused: %s\n", step.reason);
    return 0;
  }

  ResourceHeader header;
  memcpy(&header, installed.data(), sizeof header);  // an accepted archive holds its header
  if ((int64_t)header.dirOffset > (int64_t)installed.size() + kRealApplySlack) return 0;

  tool::MemoryFile copy(installed);
  Step real = step;
  real.archive = copy.file();
  FailureTrap trap;
  if (!RunTrapped(&trap, Apply, &real)) Broken("accepted, but the patcher reported", trap.message);
  uint32_t result = Checksum(copy.bytes());

  // The virtual copy's checksum must be the real result's.
  step.entry.flags = PF_ARCHIVE;
  step.entry.newCRC = result;
  MustReturn("readiness check reported", CheckReady, &step);
  if (!step.ready) Broken("the readiness check's result differs from the real apply's", step.reason);
  step.entry.newCRC = result ^ 1;
  MustReturn("readiness check reported", CheckReady, &step);
  if (step.ready) Broken("readiness check", "accepted a wrong newCRC");
  Trace("applied: %s\n", "the result is the one the readiness check computed");
  return 0;
}
