// The updater beside the maker's tool and its code run from the tool: the
// default stub, the copy buffer the updater's code moves bytes through, and
// calls into code that reports failures by the updater's own reporters.
#pragma once

#include <cstdint>
#include <string>

namespace tool {

// The updater that patches are built on by default: the orvexupd in the
// folder of the running patchtool, as the build tree and an installed or
// unpacked package both have it.
std::string UpdaterBesideTool(const char* argv0);

// Whether the updater at `path` is a Windows program (an "MZ" header that
// leads to a "PE" header): a patch built on it is started as NAME.exe.
bool IsWindowsUpdater(const std::string& path);

// The one copy buffer that every move and copy of the updater's code goes
// through when the tool runs it (the tool's run state holds it); allocated
// once.
uint8_t* EnsureCopyBuffer();

// Runs updater code that reports failures through PatchError or FatalError.
// Returns the empty string when it completed, else the report's text.
// `body` must not own anything with a destructor across the call (the
// updater's reports leave it by longjmp); plain updater calls are fine.
std::string RunUpdaterCode(void (*body)(void* context), void* context);

}  // namespace tool
