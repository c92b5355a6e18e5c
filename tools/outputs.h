// Where the tool writes. A command that writes a file never replaces one of
// the files it reads, whatever path leads to it (the same path spelled
// otherwise, a hard link, a symbolic link): files are compared by identity
// (tools/file_identity.h). It replaces an existing file that is not a patch
// only when asked to (--force), and every failure names the output as the
// user gave it. All of this is decided before anything is written.
#pragma once

#include <map>
#include <string>

#include "tools/file_identity.h"

namespace tool {

// The files a command reads, each with what it is for the messages.
class InputFiles {
 public:
  struct Input {
    std::string path;
    std::string role;  // "the stub", "a file under --old", ...
  };
  // `path`, a file the command reads; nothing is added when it cannot be
  // examined (the command fails on it anyway).
  void Add(const std::string& path, const std::string& role);
  // Every file under the folder `dir`, at any depth (symbolic links to
  // files followed, to folders not).
  void AddFolder(const std::string& dir, const std::string& role);
  // The input that `path` leads to; null when it leads to none.
  const Input* Find(const std::string& path) const;
  // ToolError "OUTPUT: is the same file as PATH, ROLE; an output never
  // replaces an input" when `output` leads to one of the inputs.
  void RefuseAsOutput(const std::string& output) const;

 private:
  std::map<FileIdentity, Input> inputs_;
};

// ToolError "OUTPUT: cannot be written: the folder DIR does not exist" (or
// "is not a folder") for an output whose folder is missing.
void RequireOutputFolder(const std::string& output);

// ToolError when `output` exists and is not a patch (no patch trailer at its
// end), unless `force`; a folder is refused even with `force`.
void RefuseReplacingNonPatch(const std::string& output, bool force);

}  // namespace tool
