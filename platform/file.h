// The file layer. Every file operation of the updater reaches the operating
// system through one table of plain functions (FileSystem) and, for an open
// file, through the methods its handle carries (FileMethods). The test build
// swaps the table to fail or crash at a chosen operation; the readiness check
// uses a virtual file with methods of its own. Files are unbuffered: every
// transfer reaches the system at once, and the layer keeps each file's
// position itself (transfers are positional where the platform allows).
#pragma once

#include <cstddef>
#include <cstdint>

// Every open is of a regular file only, and cannot block or take a terminal:
// the name's type is checked before the open and again on the handle, so a
// device, a FIFO, a socket or a folder (or a link to one) is refused.
enum OpenMode {
  OPEN_READ,        // existing file, read only ("rb"); follows a link
  OPEN_UPDATE,      // existing file, read and write, not truncated ("r+b"); follows a link
  OPEN_REPLACE,     // as OPEN_UPDATE, for a target the run will replace or rewrite: on Windows
                    // refused (EBUSY) while another program holds the file at all, and then
                    // held against writing, renaming and deleting by others while open
  OPEN_CREATE,      // created or cut to zero length, read and write ("wb"); never through a link
  OPEN_CREATE_NEW,  // created exclusively, read and write; fails when the name exists, a link included
};

// The folder lock of a run (FileSystem::LockFolder).
enum FolderLock {
  FOLDER_LOCKED,     // held by this process until it ends
  FOLDER_BUSY,       // held by another process
  FOLDER_UNLOCKED,   // the filesystem cannot lock: the run goes on without it
};

struct File;

// The outcome of a copy of a range (FileMethods::CopyIn).
enum CopyResult {
  COPY_DONE,
  COPY_READ_FAILED,   // the source gave fewer bytes than asked, or refused its positioning or read
  COPY_WRITE_FAILED,  // the destination took fewer, or refused its positioning or write
};

// The position given to a copy (FileMethods::CopyIn) for where the file
// stands: it is not positioned, and the copy goes on from there, as ReadItem
// and WriteItem do.
inline constexpr int64_t kAtPosition = INT64_MIN;

struct FileMethods {
  // Transfers up to n bytes at the file's position and advances it; returns
  // the number of bytes moved (fewer only at the end of the file), -1 on error.
  int64_t (*Read)(File* file, void* buffer, uint32_t n);
  int64_t (*Write)(File* file, const void* buffer, uint32_t n);
  // Sets the position, counted from the start; false when refused. After a
  // refused positioning every transfer fails until the next one succeeds, so
  // callers may leave the result untested: the transfer it was for reports it.
  bool (*Seek)(File* file, int64_t position);
  int64_t (*Tell)(File* file);  // -1 on error
  int64_t (*Length)(File* file);  // -1 on error
  bool (*Close)(File* file);  // releases the handle whatever it returns
  // Copies n bytes of `from` at fromPosition into this file, `to`, at
  // toPosition: a move when `from` is `to` (the two ranges may overlap).
  // Every writer that moves or copies bytes it did not make says so here,
  // so that a file which can tell where its bytes came from (a virtual
  // file) records the copy instead of the bytes. Others pass the bytes
  // through `buffer` (n bytes at least, overwritten): one read of `from`,
  // then one write of `to`, each positioned as ReadItemAt and WriteItemAt
  // do (CopyThroughBuffer). Each file's position ends behind its range.
  CopyResult (*CopyIn)(File* to, int64_t toPosition, File* from, int64_t fromPosition, uint32_t n, void* buffer);
};

struct File {
  const FileMethods* methods;
};

// What the layer can tell about a name in the current directory.
struct FileStatus {
  bool exists;
  bool isRegular;  // a regular file, or a link to one
  bool isSymlink;  // the name itself is a symbolic link (or, on Windows, a reparse point)
  uint32_t mode;   // permission bits
  uint64_t links;  // hard links to the file
  int64_t size;    // its length in bytes
  // Which file it is: the same device and inode are the same file (on
  // Windows the volume's serial number and the file's index).
  uint64_t device;
  uint64_t inode;
  uint32_t owner;  // user and group (0 on Windows)
  uint32_t group;
  // The name itself (never a link) is where a filesystem or a bind mount is
  // mounted, or lies on another device than its folder: nothing can be
  // renamed onto it, and a write to it lands outside the folder.
  bool isMountPoint;
};

// Why room is set aside for a file (FileSystem::Reserve).
enum ReserveNeed {
  // The file's own bytes are written over: a drive that filled half-way
  // would leave it torn, so the room is taken whatever it costs.
  RESERVE_REQUIRED,
  // Only so that a full drive fails before the first byte, for a file whose
  // failure loses nothing (a temporary file, removed on failure). Where
  // setting room aside means writing zeros to every page before the bytes
  // are written over them (tmpfs), that pass would cost about as much as
  // the writing itself, and nothing is set aside.
  RESERVE_IF_CHEAP,
};

// Names are relative to the run's folder (OpenRunFolder), or to the current
// directory before it is opened; no operation on a name follows a final
// link unless its contract says so.
struct FileSystem {
  // Opens a file relative to the current directory; null on failure.
  File* (*Open)(const char* name, OpenMode mode);
  bool (*Remove)(const char* name);  // the name itself, a link as the link
  // The open `file`, known in the folder as `from`, gets the name `to`,
  // which it replaces (a link at `to` is replaced, never followed). On
  // Windows the rename is made on the handle itself.
  bool (*Rename)(File* file, const char* from, const char* to);
  // Calls visit once for every name in the current directory ("." and ".."
  // left out); false when the directory cannot be read.
  bool (*List)(void (*visit)(void* context, const char* name), void* context);
  // Permission bits of the open file (on Windows the read-only attribute).
  bool (*SetMode)(File* file, uint32_t mode);
  // Bytes available to this process on the drive of the current directory.
  bool (*FreeSpace)(uint64_t* bytes);
  // Status of a name without following a final symbolic link; false only
  // when the status cannot be read (a missing name gives exists = false).
  bool (*Status)(const char* name, FileStatus* status);
  // An exclusive lock on the current directory that the system releases
  // when the process ends, however it ends. On POSIX hosts it is taken on
  // the folder's own descriptor, with no lock file; only where the folder
  // cannot be opened for reading (a folder its user may write but not list)
  // on a lock file "~orvexupd-lock~" instead, removed when the process
  // exits and taken over from a run that was killed.
  FolderLock (*LockFolder)();
  // Copies n bytes of `from` at fromPosition to `to` at toPosition inside
  // the system (a shared extent where the filesystem can, otherwise a copy
  // in the kernel), without passing them through the process; neither
  // file's position changes. Returns the bytes copied, more than 0: n, or
  // fewer when `from` ends or a failure stopped the copy part-way (the next
  // call says which). kCopyNoRoom when `to` has no room for more (the drive
  // or the quota is full, the file-size limit is reached; errno ENOSPC,
  // EDQUOT or EFBIG): a failed write. kCopyRefused when nothing was copied
  // and the bytes are the caller's to move with reads and writes: the files
  // are not both the host's (a virtual or in-memory file), they lie on
  // different filesystems, the system has no such copy (Windows, an old
  // kernel), or it failed in a way that a read or a write will name.
  int64_t (*Copy)(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n);
  // Reads n bytes at `position` of `file` without moving its position or
  // touching its failed-positioning state, and may be called by several
  // threads at once on one file. Returns the bytes read (fewer only at the
  // file's end), -1 on failure, kReadRefused when `file` is not the host's
  // (a virtual or in-memory file) or the host reads no file this way
  // (Windows): the caller then reads through the file's own methods.
  int64_t (*ReadAt)(File* file, int64_t position, void* buffer, uint32_t n);
  // Sets aside room on the drive for the first `length` bytes of `file`,
  // which becomes at least that long (bytes not yet written read as zeros),
  // so that writing them cannot meet a full drive. False only when the
  // drive or the quota has no room, or the file-size limit is reached
  // (errno ENOSPC, EDQUOT or EFBIG): a failed write. A file that is not the
  // host's, or a filesystem or host that sets nothing aside, answers true;
  // the writes then find their room as they always do. So does
  // RESERVE_IF_CHEAP on a filesystem that sets room aside only by writing
  // every page of it (tmpfs), where nothing is set aside.
  bool (*Reserve)(File* file, int64_t length, ReserveNeed need);
  // The status of the open file itself (its identity, type, links, owner).
  bool (*StatusOf)(File* file, FileStatus* status);
  // Gives the open file an owner and group; false (EPERM) when the process
  // may not, which only a process with the right to do so (root) may. A
  // host without owners (Windows) answers true.
  bool (*SetOwner)(File* file, uint32_t owner, uint32_t group);
  // Cuts or extends the open file to `length` bytes.
  bool (*Truncate)(File* file, int64_t length);
  // The file's data on the drive (fdatasync, FlushFileBuffers) before it
  // returns true. A file that is not the host's answers true.
  bool (*Flush)(File* file);
  // The run folder's entries on the drive (the folder's fsync), so that
  // the renames and removals made in it survive a power cut; true where
  // the host has nothing to flush.
  bool (*FlushFolder)();
};

inline constexpr int64_t kCopyNoRoom = -1;
inline constexpr int64_t kCopyRefused = -2;
inline constexpr int64_t kReadRefused = -2;

// Opens the current directory as the run's folder (never through a link):
// every later name of the host's layer is relative to that handle, so the
// folder the run checked is the folder it writes. False when it cannot be
// opened; names then stay relative to the current directory.
bool OpenRunFolder();

// The table in force; the operating system's own unless a test swapped it.
extern const FileSystem* g_fileSystem;
const FileSystem* HostFileSystem();

// Shorthands over the table and a file's methods.
inline File* FileOpen(const char* name, OpenMode mode) { return g_fileSystem->Open(name, mode); }
inline int64_t FileRead(File* f, void* b, uint32_t n) { return f->methods->Read(f, b, n); }
inline int64_t FileWrite(File* f, const void* b, uint32_t n) { return f->methods->Write(f, b, n); }
inline bool FileSeek(File* f, int64_t pos) { return f->methods->Seek(f, pos); }
inline int64_t FileTell(File* f) { return f->methods->Tell(f); }
inline int64_t FileLength(File* f) { return f->methods->Length(f); }
inline bool FileClose(File* f) { return f->methods->Close(f); }
inline int64_t FileReadAt(File* f, int64_t pos, void* b, uint32_t n) { return g_fileSystem->ReadAt(f, pos, b, n); }
inline bool FileReserve(File* f, int64_t length, ReserveNeed need) { return g_fileSystem->Reserve(f, length, need); }
inline bool FileFlush(File* f) { return g_fileSystem->Flush(f); }
inline int64_t FileCopy(File* from, int64_t fromPos, File* to, int64_t toPos, int64_t n) {
  return g_fileSystem->Copy(from, fromPos, to, toPos, n);
}

// The copy of FileMethods::CopyIn through the buffer: the reads and writes
// of the files' own methods, so every file may take it as its own.
CopyResult CopyThroughBuffer(File* to, int64_t toPosition, File* from, int64_t fromPosition, uint32_t n,
                             void* buffer);

// One item of n bytes, as the format's records and pieces are moved: true
// only when all n bytes were transferred.
inline bool ReadItem(File* f, void* b, uint32_t n) { return FileRead(f, b, n) == (int64_t)n; }
inline bool WriteItem(File* f, const void* b, uint32_t n) { return FileWrite(f, b, n) == (int64_t)n; }
// Positions, then transfers one item; a refused positioning fails the transfer.
inline bool ReadItemAt(File* f, int64_t pos, void* b, uint32_t n) { return FileSeek(f, pos) && ReadItem(f, b, n); }
inline bool WriteItemAt(File* f, int64_t pos, const void* b, uint32_t n) { return FileSeek(f, pos) && WriteItem(f, b, n); }
// n bytes of `from` at fromPos to `to` at toPos (`from` may be `to`), through
// `buffer` where the destination needs the bytes themselves.
inline CopyResult CopyItemAt(File* from, int64_t fromPos, File* to, int64_t toPos, uint32_t n, void* buffer) {
  return to->methods->CopyIn(to, toPos, from, fromPos, n, buffer);
}
// The same from where `from` stands to where `to` stands, two files.
inline CopyResult CopyItem(File* from, File* to, uint32_t n, void* buffer) {
  return to->methods->CopyIn(to, kAtPosition, from, kAtPosition, n, buffer);
}
