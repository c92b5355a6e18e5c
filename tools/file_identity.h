// What names a file itself rather than a path to it: the device and inode
// on POSIX hosts, the volume serial number and file index on Windows. Two
// paths that lead to one file (the same path spelled otherwise, a hard link,
// a symbolic link) have the same identity, so the tool can tell that an
// output it is asked to write is one of the files it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tool {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && index == other.index; }
  bool operator<(const FileIdentity& other) const {
    return device != other.device ? device < other.device : index < other.index;
  }
};

// The identity of the file or folder `path` leads to, symbolic links
// followed; empty when nothing is there or it cannot be examined.
std::optional<FileIdentity> IdentityOf(const std::string& path);

}  // namespace tool
