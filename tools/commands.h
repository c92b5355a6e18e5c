// The subcommands of patchtool. Each takes the arguments after its name and
// returns the exit status: 0 done, 1 a failed check; bad usage and failures
// are thrown (tools/errors.h) and reported by main.
#pragma once

#include <string>
#include <vector>

namespace tool {

// `argv0` locates the updater installed beside patchtool (the default stub).
int RunBuild(const std::vector<std::string>& args, const char* argv0);
int RunInfo(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunCheck(const std::vector<std::string>& args);
// `argv0` locates the updater installed beside patchtool.
int RunDemo(const std::vector<std::string>& args, const char* argv0);
int RunArchive(const std::vector<std::string>& args);

}  // namespace tool
