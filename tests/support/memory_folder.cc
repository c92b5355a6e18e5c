/*
 * Keeps files as shared nodes in memory and serves them through the file layer's two tables of
 * functions, one for the folder and one for an open file. Those functions take no folder argument,
 * so they find the folder through current_, which the constructor sets and the destructor clears.
 * Names and open handles share ownership of a node, which is how a removed or replaced file lives
 * on for whoever has it open. Operations that take a name end by calling the test's hook, and
 * changes to names or bytes made by Open, Remove, Rename and Write go into the log.
 */
#include "tests/support/memory_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

struct MemoryFolder::Node {
  std::string bytes;
  uint32_t mode;
  uint64_t inode;
  uint64_t links;
  uint32_t owner, group;
};

// An open file: what it opened, and the File the updater's code holds, in
// a record of standard layout so that the one is found from the other.
struct MemoryFolder::Opened {
  std::shared_ptr<Node> node;
  // Write logs under this name, so writes made after a rename still appear under the old one.
  std::string name;  // the name it was opened by
  int64_t position;
  // Set by a Seek to a negative position; Read and Write then fail with EINVAL until a Seek
  // succeeds.
  bool seekFailed;
};

// `base` must stay the first member: the File* given out is its address, and OpenedOf and Close
// cast that back to the Handle. What is not plain data stays behind the pointer to keep the layout
// standard.
struct MemoryFolder::Handle {
  File base;
  Opened* opened;
};

MemoryFolder::Opened* MemoryFolder::OpenedOf(File* file) { return reinterpret_cast<Handle*>(file)->opened; }

MemoryFolder* MemoryFolder::current_ = nullptr;

const FileMethods MemoryFolder::kMethods = {MemoryFolder::Read, MemoryFolder::Write,  MemoryFolder::Seek,
                                            MemoryFolder::Tell, MemoryFolder::Length, MemoryFolder::Close,
                                            CopyThroughBuffer};

const FileSystem MemoryFolder::kTable = {
    .Open = MemoryFolder::Open,
    .Remove = MemoryFolder::Remove,
    .Rename = MemoryFolder::Rename,
    .List = MemoryFolder::List,
    .SetMode = MemoryFolder::SetMode,
    .FreeSpace = MemoryFolder::FreeSpace,
    .Status = MemoryFolder::Status,
    .LockFolder = MemoryFolder::LockFolder,
    .Copy = MemoryFolder::Copy,
    .ReadAt = MemoryFolder::ReadAt,
    .Reserve = MemoryFolder::Reserve,
    .StatusOf = MemoryFolder::StatusOf,
    .SetOwner = MemoryFolder::SetOwner,
    .Truncate = MemoryFolder::Truncate,
    .Flush = MemoryFolder::Flush,
    .FlushFolder = MemoryFolder::FlushFolder,
};

// previous_ takes the table in force before the body replaces it.
MemoryFolder::MemoryFolder() : previous_(g_fileSystem) {
  current_ = this;
  g_fileSystem = &kTable;
}

// Close takes its handle out of handles_, so what is left here was not closed and is freed once.
MemoryFolder::~MemoryFolder() {
  for (Handle* handle : handles_) {
    delete handle->opened;
    delete handle;
  }
  g_fileSystem = previous_;
  current_ = nullptr;
}

// The name gets a new node rather than new bytes in the old one, so handles opened earlier keep
// the old content and inode. Inodes count up from 100 and are not reused.
void MemoryFolder::Put(const std::string& name, const std::string& bytes, uint32_t mode) {
  names_[name] = std::make_shared<Node>(Node{bytes, mode, nextInode_++, 1, owner_, group_});
}

void MemoryFolder::AddOutsideLink(const std::string& name) { ++names_.at(name)->links; }

std::map<std::string, std::string> MemoryFolder::Files() const {
  std::map<std::string, std::string> files;
  for (const auto& [name, node] : names_) files[name] = node->bytes;
  return files;
}

uint64_t MemoryFolder::InodeOf(const std::string& name) const {
  auto it = names_.find(name);
  return it == names_.end() ? 0 : it->second->inode;
}

uint32_t MemoryFolder::ModeOf(const std::string& name) const { return names_.at(name)->mode; }
uint32_t MemoryFolder::OwnerOf(const std::string& name) const { return names_.at(name)->owner; }

void MemoryFolder::SetProcessOwner(uint32_t owner, uint32_t group, bool mayGiveAway) {
  owner_ = owner;
  group_ = group;
  mayGiveAway_ = mayGiveAway;
}

MemoryFolder::Node* MemoryFolder::NodeOf(File* file) { return OpenedOf(file)->node.get(); }

// Every file's bytes, named or only open, each file once.
int64_t MemoryFolder::Used() const {
  // A set of nodes, since a file may be named and open, or open several times, and must count
  // once. Entries of open_ whose file is gone lock to null and add nothing.
  std::set<const Node*> files;
  for (const auto& [name, node] : names_) files.insert(node.get());
  for (const std::weak_ptr<Node>& open : open_)
    if (std::shared_ptr<Node> node = open.lock()) files.insert(node.get());
  int64_t used = 0;
  for (const Node* node : files) used += (int64_t)node->bytes.size();
  return used;
}

// Lengthens the file to `length` (zeros) when the drive has room for it.
bool MemoryFolder::Grow(Node* node, int64_t length) {
  // With a capacity of 100, 90 in use and a file of 20, a length of 35 means a growth of 15; 105
  // is over 100, so the call fails and the file stays at 20. A length at or below the present size
  // succeeds and changes nothing.
  int64_t growth = length - (int64_t)node->bytes.size();
  if (growth <= 0) return true;
  if (capacity_ >= 0 && Used() + growth > capacity_) {
    errno = ENOSPC;
    return false;
  }
  node->bytes.resize((size_t)length, '\0');
  return true;
}

void MemoryFolder::Changed(const std::string& change) {
  // Only the latest entry is compared: writes to a, b and a again make three lines.
  if (change.rfind("write ", 0) == 0 && !changes_.empty() && changes_.back() == change) return;
  changes_.push_back(change);
}

void MemoryFolder::After(const char* operation, const std::string& name) {
  if (after) after(operation, name);
}

void MemoryFolder::Fill(const Node& node, FileStatus* status) {
  // Zeroed first so that a field not set below has a fixed value.
  memset(status, 0, sizeof *status);
  status->exists = true;
  status->isRegular = true;
  status->mode = node.mode;
  status->links = node.links;
  status->size = (int64_t)node.bytes.size();
  status->device = 1;
  status->inode = node.inode;
  status->owner = node.owner;
  status->group = node.group;
}

File* MemoryFolder::Open(const char* name, OpenMode mode) {
  MemoryFolder* f = current_;
  auto it = f->names_.find(name);
  std::shared_ptr<Node> node;
  bool creates = mode == OPEN_CREATE || mode == OPEN_CREATE_NEW;
  // The order of the cases decides the error: an existing name is refused for OPEN_CREATE_NEW,
  // then for a replace while held elsewhere; a missing one gives ENOENT unless the mode creates,
  // and only then does createError_ count.
  if (it != f->names_.end() && mode == OPEN_CREATE_NEW) {
    errno = EEXIST;
  } else if (it != f->names_.end()) {
    if (mode == OPEN_REPLACE && f->heldElsewhere_ == name) {
      errno = EBUSY;
    } else {
      node = it->second;
      if (mode == OPEN_CREATE) {
        // Emptied in place: the inode, mode and owner stay, and other handles on the file see it
        // become empty.
        node->bytes.clear();
        f->Changed(std::string("create ") + name);
      }
    }
  } else if (!creates) {
    errno = ENOENT;
  } else if (f->createError_ != 0) {
    errno = f->createError_;
  } else {
    f->Put(name, "", 0644);
    node = f->names_[name];
    f->Changed(std::string("create ") + name);
  }
  File* file = nullptr;
  if (node != nullptr) {
    f->open_.push_back(node);
    Handle* handle = new Handle{{&kMethods}, new Opened{node, name, 0, false}};
    f->handles_.insert(handle);
    file = &handle->base;
  }
  // The handle already holds its node here, so a hook that swaps the name leaves this handle on
  // the file it opened.
  f->After("open", name);
  return file;
}

bool MemoryFolder::Remove(const char* name) {
  MemoryFolder* f = current_;
  bool removed = f->names_.erase(name) == 1;
  if (removed) f->Changed(std::string("remove ") + name);
  if (!removed) errno = ENOENT;
  f->After("remove", name);
  return removed;
}

bool MemoryFolder::Rename(File*, const char* from, const char* to) {
  MemoryFolder* f = current_;
  bool renamed = false;
  auto it = f->names_.find(from);
  if (f->renameError_ != 0) {
    errno = f->renameError_;
  } else if (it == f->names_.end()) {
    errno = ENOENT;
  } else {
    // This reference keeps the file alive between losing its old name and getting the new one. A
    // file that had the new name loses it and lives on only through its open handles.
    std::shared_ptr<Node> node = it->second;
    f->names_.erase(it);
    f->names_[to] = node;
    f->Changed(std::string("rename ") + from + " " + to);
    renamed = true;
  }
  f->After("rename", to);
  return renamed;
}

bool MemoryFolder::List(void (*visit)(void* context, const char* name), void* context) {
  // The names are copied first because the visitor may remove or rename files, which would upset a
  // walk over names_ itself.
  std::vector<std::string> names;
  for (const auto& [name, node] : current_->names_) names.push_back(name);
  for (const std::string& name : names) visit(context, name.c_str());
  return true;
}

bool MemoryFolder::SetMode(File* file, uint32_t mode) {
  NodeOf(file)->mode = mode;
  return true;
}

// Without a capacity the drive reports 2^40 bytes free.
bool MemoryFolder::FreeSpace(uint64_t* bytes) {
  MemoryFolder* f = current_;
  *bytes = f->capacity_ < 0 ? (uint64_t)1 << 40 : (uint64_t)(f->capacity_ - f->Used());
  return true;
}

// A missing name is an answer, not a failure: the call returns true with the status all zero, so
// `exists` is false.
bool MemoryFolder::Status(const char* name, FileStatus* status) {
  MemoryFolder* f = current_;
  auto it = f->names_.find(name);
  if (it == f->names_.end())
    memset(status, 0, sizeof *status);
  else
    Fill(*it->second, status);
  f->After("status", name);
  return true;
}

FolderLock MemoryFolder::LockFolder() { return FOLDER_LOCKED; }

// The bytes are not the host's: the caller moves them itself.
int64_t MemoryFolder::Copy(File*, int64_t, File*, int64_t, int64_t) { return kCopyRefused; }
int64_t MemoryFolder::ReadAt(File*, int64_t, void*, uint32_t) { return kReadRefused; }

// Reserving here really lengthens the file with zeros, so its Length changes at once.
bool MemoryFolder::Reserve(File* file, int64_t length, ReserveNeed) { return current_->Grow(NodeOf(file), length); }

bool MemoryFolder::StatusOf(File* file, FileStatus* status) {
  Fill(*NodeOf(file), status);
  return true;
}

bool MemoryFolder::SetOwner(File* file, uint32_t owner, uint32_t group) {
  Node* node = NodeOf(file);
  // Setting the owner and group the file already has succeeds for any process.
  if ((owner != node->owner || group != node->group) && !current_->mayGiveAway_) {
    errno = EPERM;
    return false;
  }
  node->owner = owner;
  node->group = group;
  return true;
}

bool MemoryFolder::Truncate(File* file, int64_t length) {
  Node* node = NodeOf(file);
  // After a cut the Grow below finds nothing to add and returns true; only a longer length can
  // meet the capacity.
  if (length < (int64_t)node->bytes.size()) node->bytes.resize((size_t)length);
  return current_->Grow(node, length);
}

bool MemoryFolder::Flush(File*) { return true; }
bool MemoryFolder::FlushFolder() { return true; }

int64_t MemoryFolder::Read(File* file, void* buffer, uint32_t n) {
  Opened* h = OpenedOf(file);
  if (h->seekFailed) {
    errno = EINVAL;
    return -1;
  }
  const std::string& bytes = h->node->bytes;
  // Negative when the position lies past the end, which reads as 0 bytes, the end of the file.
  // With 10 bytes and the position at 8, a read of 4 gets 2.
  int64_t available = (int64_t)bytes.size() - h->position;
  uint32_t got = available <= 0 ? 0 : available < n ? (uint32_t)available : n;
  if (got > 0) memcpy(buffer, bytes.data() + h->position, got);
  h->position += got;
  return got;
}

// As on a full drive: what fits is stored, then the write fails with ENOSPC.
int64_t MemoryFolder::Write(File* file, const void* buffer, uint32_t n) {
  Opened* h = OpenedOf(file);
  if (h->seekFailed) {
    errno = EINVAL;
    return -1;
  }
  MemoryFolder* f = current_;
  std::string& bytes = h->node->bytes;
  uint32_t put = n;
  // Only bytes past the present end need room. At position 8 of a 12-byte file, writing 10 grows
  // it by 6; with room for 2, put is 10 - (6 - 2) = 6, which ends at 14.
  int64_t growth = h->position + n - (int64_t)bytes.size();
  if (f->capacity_ >= 0 && growth > 0) {
    int64_t room = f->capacity_ - f->Used();
    if (growth > room) put = (uint32_t)std::max<int64_t>(0, n - (growth - room));
  }
  if (put == 0 && n > 0) {
    errno = ENOSPC;
    return -1;
  }
  // Lengthens only, so a write inside the file keeps the tail; a gap left by a seek past the end
  // fills with zeros.
  if (put > 0 && h->position + put > (int64_t)bytes.size()) bytes.resize((size_t)(h->position + put), '\0');
  if (put > 0) memcpy(bytes.data() + h->position, buffer, put);
  h->position += put;
  if (put > 0) f->Changed("write " + h->name);
  return put;
}

// A refused seek keeps the old position, which Tell still reports.
bool MemoryFolder::Seek(File* file, int64_t position) {
  Opened* h = OpenedOf(file);
  h->seekFailed = position < 0;
  if (!h->seekFailed) h->position = position;
  return !h->seekFailed;
}

int64_t MemoryFolder::Tell(File* file) { return OpenedOf(file)->position; }
int64_t MemoryFolder::Length(File* file) { return (int64_t)NodeOf(file)->bytes.size(); }

bool MemoryFolder::Close(File* file) {
  Handle* handle = reinterpret_cast<Handle*>(file);
  // Must leave the set before it is freed, or the destructor would free it again. Deleting the
  // Opened drops its hold on the node, and a file without a name or another handle goes with it.
  current_->handles_.erase(handle);
  delete handle->opened;
  delete handle;
  return true;
}

}  // namespace testsupport
