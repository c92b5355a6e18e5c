// The updater beside the maker's tool and its code run from the tool.
#include "tools/updater_code.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "payload/run_state.h"
#include "platform/endian.h"
#include "platform/report.h"
#include "platform/system.h"
#include "tools/errors.h"

namespace tool {

// Finds the default stub in the folder of the running tool, tells a Windows stub by its headers,
// and runs updater code under a failure trap, so that a failure reported there comes back to the
// tool as text.
std::string UpdaterBesideTool(const char* argv0) {
#ifdef _WIN32
  const char kUpdaterFile[] = "orvexupd.exe";
#else
  const char kUpdaterFile[] = "orvexupd";
#endif
  return (std::filesystem::path(SelfPath(argv0)).parent_path() / kUpdaterFile).string();
}

bool IsWindowsUpdater(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[0x40];
  if (!in.read(header, sizeof header) || header[0] != 'M' || header[1] != 'Z') return false;
  // The u32 at 0x3C holds the file offset of the PE header; the 0x40 bytes read end just behind
  // it.
  uint32_t pe = GetU32(reinterpret_cast<const uint8_t*>(header) + 0x3C);
  char signature[4];
  return in.seekg(pe) && in.read(signature, 4) && std::string(signature, 4) == std::string("PE\0\0", 4);
}

uint8_t* EnsureCopyBuffer() {
  static uint8_t* buffer = nullptr;
  if (buffer == nullptr) {
    buffer = static_cast<uint8_t*>(BlockAlloc(kCopyBufferSize));
    if (buffer == nullptr) throw ToolError("out of memory");
  }
  return buffer;
}

std::string RunUpdaterCode(void (*body)(void* context), void* context) {
  EnsureCopyBuffer();
  FailureTrap trap;
  if (RunTrapped(&trap, body, context)) return std::string();
  // An empty string means success to the caller, so a failure that left no message gets a text of
  // its own.
  return trap.message[0] != '\0' ? std::string(trap.message) : std::string("failure without a message");
}

}  // namespace tool
