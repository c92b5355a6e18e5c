// The file layer's copy between two open files: inside the system on Linux,
// at the positions given, leaving both files' own positions; refused for a
// file that is not the host's, and on Windows; and a copy that finds no
// room told apart from a refusal, since it is a failed write.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#ifndef _WIN32
#include "platform/system_calls_posix.h"
#endif
#include "tests/fault/fault_layer.h"
#include "tests/support/support.h"
#include "tools/memory_file.h"

using namespace testsupport;
using tool::MemoryFile;

namespace {

class FileCopyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (File* f : open_) FileClose(f);
  }
  File* Open(const char* name, OpenMode mode) {
    File* f = HostFileSystem()->Open((dir_ / name).c_str(), mode);
    EXPECT_NE(f, nullptr) << name;
    if (f != nullptr) open_.push_back(f);
    return f;
  }
  static int64_t Copy(File* from, int64_t fromPosition, File* to, int64_t toPosition, int64_t n) {
    return HostFileSystem()->Copy(from, fromPosition, to, toPosition, n);
  }

  TempDir dir_;
  std::vector<File*> open_;
};

TEST_F(FileCopyTest, CopiesBetweenPositionsAndLeavesBothPositions) {
  const std::string source = RandomBytes(300000, 1);
  WriteFile(dir_ / "source", source);
  WriteFile(dir_ / "target", "0123456789");
  File* from = Open("source", OPEN_READ);
  File* to = Open("target", OPEN_UPDATE);
  ASSERT_TRUE(FileSeek(from, 5));
  ASSERT_TRUE(FileSeek(to, 3));
  int64_t copied = Copy(from, 777, to, 10, 200000);
#ifdef _WIN32
  EXPECT_EQ(copied, kCopyRefused);
  EXPECT_EQ(ReadFile(dir_ / "target"), "0123456789");
  return;
#endif
  if (copied == kCopyRefused) GTEST_SKIP() << "the kernel here refuses copies between files";
  EXPECT_EQ(copied, 200000);
  // Over bytes already there, and from a source that ends inside the range:
  // the bytes up to its end.
  EXPECT_EQ(Copy(from, 0, to, 2, 3), 3);
  EXPECT_EQ(Copy(from, 299000, to, 200010, 5000), 1000);
  // Nothing there to copy: refused, so that a read finds the file short.
  EXPECT_EQ(Copy(from, 300000, to, 0, 10), kCopyRefused);
  std::string expected = "01" + source.substr(0, 3) + "56789" + source.substr(777, 200000) + source.substr(299000);
  EXPECT_TRUE(ReadFile(dir_ / "target") == expected);
  // The files' own positions are where they were.
  EXPECT_EQ(FileTell(from), 5);
  EXPECT_EQ(FileTell(to), 3);
  char three[3];
  ASSERT_TRUE(ReadItem(to, three, 3));
  EXPECT_EQ(std::string(three, 3), expected.substr(3, 3));
}

TEST_F(FileCopyTest, RefusesAFileThatIsNotTheHosts) {
  MemoryFile memory(RandomBytes(1000, 2));
  WriteFile(dir_ / "host", "host bytes");
  File* host = Open("host", OPEN_UPDATE);
  EXPECT_EQ(Copy(memory.file(), 0, host, 0, 100), kCopyRefused);
  EXPECT_EQ(Copy(host, 0, memory.file(), 0, 5), kCopyRefused);
  EXPECT_EQ(memory.reads() + memory.writes(), 0);
  EXPECT_EQ(memory.bytes(), RandomBytes(1000, 2));
  EXPECT_EQ(ReadFile(dir_ / "host"), "host bytes");
}

#ifdef __linux__
// The reservation's own call, answering with a chosen errno.
int g_reserveError = 0;
int FailReserve(int, off_t) {
  errno = g_reserveError;
  return -1;
}

// Room set aside for a file makes it that long, read as zeros until written,
// and leaves what it already holds; only a drive, quota or size limit that
// has no room fails it, while a filesystem that reserves nothing (or a file
// that is not the host's) lets the writes find their room as they go.
TEST_F(FileCopyTest, ReservedRoomIsZerosAndOnlyWantOfRoomFailsIt) {
  WriteFile(dir_ / "target", "abc");
  File* to = Open("target", OPEN_UPDATE);
  ASSERT_TRUE(HostFileSystem()->Reserve(to, 100000, RESERVE_REQUIRED));
  EXPECT_TRUE(ReadFile(dir_ / "target") == "abc" + std::string(100000 - 3, '\0'));
  EXPECT_EQ(FileTell(to), 0) << "the reservation moved the file's position";

  MemoryFile memory;
  EXPECT_TRUE(HostFileSystem()->Reserve(memory.file(), 100000, RESERVE_REQUIRED));
  EXPECT_EQ(memory.bytes().size(), 0u);

  const struct {
    int error;
    bool answer;
  } cases[] = {{ENOSPC, false}, {EDQUOT, false}, {EFBIG, false}, {EOPNOTSUPP, true}, {EIO, true}};
  PosixCalls calls = *HostPosixCalls();
  calls.reserve = FailReserve;
  const PosixCalls* saved = g_posixCalls;
  for (const auto& c : cases) {
    SCOPED_TRACE(strerror(c.error));
    g_reserveError = c.error;
    g_posixCalls = &calls;
    bool answer = HostFileSystem()->Reserve(to, 200000, RESERVE_REQUIRED);
    g_posixCalls = saved;
    EXPECT_EQ(answer, c.answer);
  }
}

bool OnTmpfs(const std::string& path) {
  constexpr long kTmpfsMagic = 0x01021994;
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && (long)fs.f_type == kTmpfsMagic;
}

// How often the reservation's own call was made.
int g_reserveCalls = 0;
int CountReserve(int, off_t) {
  ++g_reserveCalls;
  errno = ENOSPC;
  return -1;
}
int g_kindError = 0;
int FailKind(int) {
  errno = g_kindError;
  return -1;
}

// Room that only makes a full drive fail early is not taken where taking it
// writes every page (tmpfs: fallocate clears each one before the copy
// writes it again); required room is taken there too. Anywhere else, and
// where the filesystem's kind cannot be read, both are taken.
TEST_F(FileCopyTest, RoomForAnEarlyFailureIsSkippedOnlyWhereItWritesEveryPage) {
  // A folder on a tmpfs (/dev/shm, where it is one) beside the test's own.
  std::string shm;
  char pattern[] = "/dev/shm/orvex-reserve.XXXXXX";
  if (OnTmpfs("/dev/shm") && mkdtemp(pattern) != nullptr) shm = pattern;
  struct Folder {
    const char* what;
    std::string path;
    bool tmpfs;
  } folders[] = {{"a tmpfs", shm, true}, {"the test's folder", dir_.path(), false}};
  const struct {
    const char* folder;
    ReserveNeed need;
    int kindError;  // the filesystem's kind cannot be read (0: it can)
    bool reserved;
  } cases[] = {
      {"a tmpfs", RESERVE_IF_CHEAP, 0, false},
      {"a tmpfs", RESERVE_REQUIRED, 0, true},
      {"a tmpfs", RESERVE_IF_CHEAP, EIO, true},
      {"the test's folder", RESERVE_IF_CHEAP, 0, true},
      {"the test's folder", RESERVE_REQUIRED, 0, true},
  };
  int tried = 0;
  for (const auto& c : cases) {
    const Folder* folder = nullptr;
    for (const Folder& f : folders) {
      if (strcmp(f.what, c.folder) == 0) folder = &f;
    }
    SCOPED_TRACE(std::string(c.folder) + (c.need == RESERVE_IF_CHEAP ? ", if cheap" : ", required") +
                 (c.kindError != 0 ? ", kind unknown" : ""));
    if (folder->path.empty() || OnTmpfs(folder->path) != folder->tmpfs) continue;
    ++tried;
    const std::string name = folder->path + "/target";
    WriteFile(name, "abc");
    File* file = HostFileSystem()->Open(name.c_str(), OPEN_UPDATE);
    ASSERT_NE(file, nullptr);
    PosixCalls calls = *HostPosixCalls();
    calls.reserve = CountReserve;  // a full drive: a reservation made fails
    g_kindError = c.kindError;
    if (c.kindError != 0) calls.reserveWritesPages = FailKind;
    const PosixCalls* saved = g_posixCalls;
    g_reserveCalls = 0;
    g_posixCalls = &calls;
    bool answer = HostFileSystem()->Reserve(file, 1 << 20, c.need);
    g_posixCalls = saved;
    FileClose(file);
    EXPECT_EQ(g_reserveCalls, c.reserved ? 1 : 0);
    EXPECT_EQ(answer, !c.reserved) << "only a reservation made meets the full drive";
    EXPECT_EQ(ReadFile(name), "abc");
  }
  if (!shm.empty()) std::filesystem::remove_all(shm);
  if (tried < (int)(sizeof cases / sizeof cases[0]))
    std::printf("some cases skipped: %s\n", shm.empty() ? "no tmpfs at /dev/shm" : "the test's folder is a tmpfs");
}
#endif

#ifdef _WIN32
// The room set aside on Windows: the file that long, zeros until written,
// what it held kept. (Wine sets no allocation aside on the host's drive, so
// a drive without room is not shown here.)
TEST_F(FileCopyTest, ReservedRoomOnWindowsIsZeros) {
  WriteFile(dir_ / "target", "abc");
  File* to = Open("target", OPEN_UPDATE);
  ASSERT_TRUE(HostFileSystem()->Reserve(to, 100000, RESERVE_REQUIRED));
  EXPECT_TRUE(ReadFile(dir_ / "target") == "abc" + std::string(100000 - 3, '\0'));
  EXPECT_EQ(FileTell(to), 0) << "the reservation moved the file's position";
  MemoryFile memory;
  EXPECT_TRUE(HostFileSystem()->Reserve(memory.file(), 100000, RESERVE_REQUIRED));
  EXPECT_EQ(memory.bytes().size(), 0u);
}
#endif

// The test build's fault layer counts a copy as one operation, fails the
// chosen one as a write to a full drive would, and hands the others to the
// host's copy with the host's own files, so that the test build copies in
// the kernel where the shipped program does.
TEST_F(FileCopyTest, TheFaultLayerCountsFailsAndPassesOnACopy) {
  // The layer counts from the first operation after it is installed, once
  // in a process.
  static bool installed = false;
  if (installed) GTEST_SKIP() << "the fault layer was installed earlier in this process";
  installed = true;
  const std::string source = RandomBytes(100000, 4);
  WriteFile(dir_ / "source", source);
  int64_t hostAnswer = Copy(Open("source", OPEN_READ), 10, Open("host copy", OPEN_CREATE), 0, 1000);

  const FileSystem* saved = g_fileSystem;
#ifdef _WIN32
  _putenv_s("ORVEX_FAULT_AT", "3");
#else
  setenv("ORVEX_FAULT_AT", "3", 1);
#endif
  InstallFaultLayer();
  File* from = FileOpen((dir_ / "source").c_str(), OPEN_READ);  // operation 1
  File* to = FileOpen((dir_ / "target").c_str(), OPEN_CREATE);  // 2
  int64_t failed = from != nullptr && to != nullptr ? FileCopy(from, 10, to, 0, 1000) : 0;  // 3
  int error = errno;
  int64_t passed = from != nullptr && to != nullptr ? FileCopy(from, 10, to, 0, 1000) : 0;  // 4
  if (from != nullptr) FileClose(from);
  if (to != nullptr) FileClose(to);
  g_fileSystem = saved;
#ifdef _WIN32
  _putenv_s("ORVEX_FAULT_AT", "");
#else
  unsetenv("ORVEX_FAULT_AT");
#endif
  EXPECT_EQ(failed, kCopyNoRoom);
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(passed, hostAnswer);
  if (hostAnswer > 0) {
    EXPECT_EQ(ReadFile(dir_ / "target"), source.substr(10, 1000));
  }
}

#ifndef _WIN32
// Under a file-size limit of 65,536 bytes the copy stops at the limit and
// the next one finds no room (EFBIG), as a write would: not a refusal,
// which would send the caller to writes that fail the same way.
TEST_F(FileCopyTest, ACopyPastTheFileSizeLimitFindsNoRoom) {
  WriteFile(dir_ / "source", RandomBytes(200000, 3));
  File* from = Open("source", OPEN_READ);
  File* to = Open("target", OPEN_CREATE);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 65536;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    int64_t first = Copy(from, 0, to, 0, 200000);
    if (first == kCopyRefused) _exit(2);
    if (first != 65536) _exit(4);
    int64_t second = Copy(from, first, to, first, 200000 - first);
    _exit(second == kCopyNoRoom && errno == EFBIG ? 0 : 5);
  }
  int status = 0;
  ASSERT_TRUE(WaitWithin(child, &status));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the kernel here refuses copies between files";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit set, 4: the first copy not cut at the limit, "
                                       "5: the second copy not kCopyNoRoom with EFBIG";
  EXPECT_EQ(ReadFile(dir_ / "target"), RandomBytes(200000, 3).substr(0, 65536));
}
#endif

}  // namespace
