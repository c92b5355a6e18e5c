// An in-memory folder for the tests of the replace and readiness code: a
// table of named files behind the file layer's FileSystem, so that a test
// can fill the drive, refuse a rename or a new file, hold a file as another
// program would, or swap a file at a chosen step, which a real folder makes
// hard or racy. A file lives while a name or an open handle holds it, as on
// a POSIX drive: a name removed or renamed over leaves the open handles
// reading and writing the file they opened.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"

namespace testsupport {

class MemoryFolder {
 public:
  // Installs the folder as the file table in force; the destructor brings
  // the one before back and, as a process's end does, releases every
  // handle still open (a failure leaves the updater's open). One folder at
  // a time.
  MemoryFolder();
  ~MemoryFolder();
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;

  // A new file (a new inode) at `name`, in place of what the name held.
  void Put(const std::string& name, const std::string& bytes, uint32_t mode = 0644);
  // The file at `name` with another link outside the folder.
  void AddOutsideLink(const std::string& name);
  // Every name and the content of its file.
  std::map<std::string, std::string> Files() const;
  uint64_t InodeOf(const std::string& name) const;  // 0 when the name is free
  uint32_t ModeOf(const std::string& name) const;
  uint32_t OwnerOf(const std::string& name) const;

  // The drive holds at most `bytes` of file data in all (the files open
  // but no longer named included); past that a write stores what fits and
  // then fails with ENOSPC, as do Reserve and a Truncate that grows.
  void SetCapacity(int64_t bytes) { capacity_ = bytes; }
  // Every rename fails with errno `error` (0: renames work).
  void RefuseRenames(int error) { renameError_ = error; }
  // The folder takes no new file: a create fails with errno `error`.
  void RefuseNewFiles(int error) { createError_ = error; }
  // Another program holds `name` without sharing it: an open of it to
  // replace fails with EBUSY, as on Windows.
  void HoldElsewhere(const std::string& name) { heldElsewhere_ = name; }
  // The process's user and group, which new files get; with `mayGiveAway`
  // (root) it may give a file another owner.
  void SetProcessOwner(uint32_t owner, uint32_t group, bool mayGiveAway);

  // Called after every operation of the table that names a file, with the
  // operation ("open", "remove", "rename", "status") and the name (for a
  // rename, its new name): a test changes the folder there as another
  // program would between two steps.
  std::function<void(const std::string& operation, const std::string& name)> after;
  // Every operation that changed the folder, in order ("create NAME",
  // "remove NAME", "rename FROM TO", "write NAME"), a run of writes to one
  // file as one line.
  const std::vector<std::string>& changes() const { return changes_; }

 private:
  struct Node;
  struct Opened;
  struct Handle;
  static Opened* OpenedOf(File* file);
  static MemoryFolder* current_;
  static Node* NodeOf(File* file);
  int64_t Used() const;
  bool Grow(Node* node, int64_t length);
  void Changed(const std::string& change);
  void After(const char* operation, const std::string& name);
  static void Fill(const Node& node, FileStatus* status);

  static File* Open(const char* name, OpenMode mode);
  static bool Remove(const char* name);
  static bool Rename(File* file, const char* from, const char* to);
  static bool List(void (*visit)(void* context, const char* name), void* context);
  static bool SetMode(File* file, uint32_t mode);
  static bool FreeSpace(uint64_t* bytes);
  static bool Status(const char* name, FileStatus* status);
  static FolderLock LockFolder();
  static int64_t Copy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n);
  static int64_t ReadAt(File* file, int64_t position, void* buffer, uint32_t n);
  static bool Reserve(File* file, int64_t length, ReserveNeed need);
  static bool StatusOf(File* file, FileStatus* status);
  static bool SetOwner(File* file, uint32_t owner, uint32_t group);
  static bool Truncate(File* file, int64_t length);
  static bool Flush(File* file);
  static bool FlushFolder();

  static int64_t Read(File* file, void* buffer, uint32_t n);
  static int64_t Write(File* file, const void* buffer, uint32_t n);
  static bool Seek(File* file, int64_t position);
  static int64_t Tell(File* file);
  static int64_t Length(File* file);
  static bool Close(File* file);
  static const FileMethods kMethods;
  static const FileSystem kTable;

  std::map<std::string, std::shared_ptr<Node>> names_;
  std::vector<std::weak_ptr<Node>> open_;  // every file a handle opened
  std::set<Handle*> handles_;              // the handles not closed yet
  uint64_t nextInode_ = 100;
  int64_t capacity_ = -1;
  int renameError_ = 0, createError_ = 0;
  std::string heldElsewhere_;
  uint32_t owner_ = 1000, group_ = 1000;
  bool mayGiveAway_ = false;
  std::vector<std::string> changes_;
  const FileSystem* previous_;
};

}  // namespace testsupport
