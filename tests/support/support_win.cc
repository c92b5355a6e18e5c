// The Windows side of the tests' helpers: scratch folders and files under
// the user's temporary folder, running a built program with pipes for its
// standard streams, what the text-mode stream makes of a transcript, and a
// file's identity.
#ifdef _WIN32

#include "tests/support/support.h"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
  std::wstring wide((size_t)n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
  std::string text((size_t)n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), text.data(), n, nullptr, nullptr);
  return text;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a blank, a tab or a quote or is empty; a quote, and
// backslashes before a quote or the closing quote, escaped.
void AppendQuoted(std::wstring* line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose end `childEnd` (0 read, 1 write) the child inherits.
Pipe MakePipe(int childEnd) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  Pipe p;
  if (!CreatePipe(&p.read, &p.write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(childEnd == 0 ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
  return p;
}

void Drain(HANDLE from, std::string* sink) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(from, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
}

// Unicode code points of code page 437, bytes 0x80-0xFF.
const uint16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The length of the UTF-8 sequence at text[i] and its code point; 0 when
// the bytes there are no well-formed sequence.
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t* cp) {
  uint8_t b = (uint8_t)text[i];
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  uint32_t value = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    uint8_t c = (uint8_t)text[i + k];
    if ((c & 0xC0) != 0x80) return 0;
    value = value << 6 | (c & 0x3F);
  }
  *cp = value;
  return n;
}

// The environment block of this process with `extra` ("NAME=value") put in;
// names compare without regard to case, as Windows compares them.
std::vector<wchar_t> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
  if (block != nullptr) FreeEnvironmentStringsW(block);
  auto nameOf = [](const std::wstring& entry) {
    // An entry such as "=C:=C:\\dir" has its name after the first character.
    size_t eq = entry.find(L'=', 1);
    std::wstring name = entry.substr(0, eq);
    for (wchar_t& c : name) c = (wchar_t)towupper(c);
    return name;
  };
  for (const std::string& e : extra) {
    std::wstring wide = Widen(e);
    std::wstring name = nameOf(wide);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& old) { return nameOf(old) == name; }),
                  entries.end());
    entries.push_back(wide);
  }
  std::vector<wchar_t> result;
  for (const std::wstring& entry : entries) {
    result.insert(result.end(), entry.begin(), entry.end());
    result.push_back(L'\0');
  }
  result.push_back(L'\0');
  return result;
}

// `onPause`, when given, is called once, while the program waits, when
// "PAUSED" first reaches its standard error (a text stream: its line ends
// in CR LF).
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>* environment,
                  const std::string& input, const std::string& cwd, int deadlineSeconds = kDeadlineSeconds,
                  const std::function<void()>* onPause = nullptr, bool failOnDeadline = true) {
  if (argv.empty()) throw std::runtime_error("RunProgram: no program");
  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += L' ';
    AppendQuoted(&line, Widen(arg));
  }
  // A bare name is looked up as Windows looks up a command (.exe appended,
  // then the search path); a path is taken as it is.
  std::wstring program = Widen(argv[0]);
  bool bare = program.find_first_of(L"\\/:") == std::wstring::npos;
  std::wstring folder = Widen(cwd);

  Pipe in = MakePipe(0), out = MakePipe(1), err = MakePipe(1);
  // The child inherits its three pipe ends and nothing else. Without the
  // list it would get every inheritable handle of this process, among them
  // the files other test threads have open at that moment (the C runtime
  // opens files inheritable), and hold them open after they are closed here:
  // a rename onto such a file then fails with a sharing violation.
  HANDLE inherited[3] = {in.read, out.write, err.write};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr))
    throw std::runtime_error("RunProgram: cannot restrict the inherited handles");
  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read;
  startup.StartupInfo.hStdOutput = out.write;
  startup.StartupInfo.hStdError = err.write;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process;
  std::vector<wchar_t> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');
  std::vector<wchar_t> block;
  if (environment != nullptr) block = EnvironmentWith(*environment);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
  // Wine now and then fails to start a process with ERROR_INTERNAL_ERROR
  // when the machine is busy; nothing has run then, so it is tried again.
  BOOL started = FALSE;
  DWORD startError = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) Sleep(100 * attempt);
    started = CreateProcessW(bare ? nullptr : program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                             environment != nullptr ? block.data() : nullptr, folder.empty() ? nullptr : folder.c_str(),
                             &startup.StartupInfo, &process);
    startError = started ? ERROR_SUCCESS : GetLastError();
    if (!started && startError != ERROR_INTERNAL_ERROR) break;
  }
  DeleteProcThreadAttributeList(list);
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err.write);
  if (!started) {
    CloseHandle(in.write);
    CloseHandle(out.read);
    CloseHandle(err.read);
    // A file the system will not run as a program (a damaged executable's
    // headers) ends as a failed exec does on POSIX hosts: status 127, no
    // output. Anything else is the harness's own failure.
    // Wine refuses some damaged headers as a path not found (for what the
    // image's damaged tables name), and a damaged manifest is a
    // side-by-side error (14000-14999): a program file that exists and is
    // refused so is one the system will not run.
    if (startError == ERROR_BAD_EXE_FORMAT || startError == ERROR_BAD_FORMAT ||
        startError == ERROR_INVALID_EXE_SIGNATURE || startError == ERROR_EXE_MACHINE_TYPE_MISMATCH ||
        ((startError == ERROR_PATH_NOT_FOUND || (startError >= 14000 && startError < 15000)) &&
         GetFileAttributesW(Widen(argv[0]).c_str()) != INVALID_FILE_ATTRIBUTES)) {
      ProcessResult refused;
      refused.status = 127;
      return refused;
    }
    throw std::runtime_error("CreateProcess failed for " + argv[0] + " (error " + std::to_string(startError) + ")");
  }
  CloseHandle(process.hThread);

  ProcessResult r;
  // A program still running at its deadline is ended, which closes its
  // pipes: the reads below then end too.
  std::atomic<bool> overdue{false};
  std::thread watchdog([&] {
    if (WaitForSingleObject(process.hProcess, (DWORD)deadlineSeconds * 1000) == WAIT_TIMEOUT) {
      overdue = true;
      TerminateProcess(process.hProcess, 137);
    }
  });
  std::thread feeder([&] {
    size_t written = 0;
    while (written < input.size()) {
      DWORD put = 0;
      DWORD piece = (DWORD)std::min<size_t>(input.size() - written, 65536);
      if (!::WriteFile(in.write, input.data() + written, piece, &put, nullptr) || put == 0) break;
      written += put;
    }
    CloseHandle(in.write);
  });
  std::thread errors([&] {
    if (onPause == nullptr) return Drain(err.read, &r.err);
    char buf[256];
    DWORD got = 0;
    bool paused = false;
    while (::ReadFile(err.read, buf, sizeof buf, &got, nullptr) && got > 0) {
      r.err.append(buf, got);
      if (!paused && r.err.find("PAUSED") != std::string::npos) {
        paused = true;
        (*onPause)();
      }
    }
  });
  Drain(out.read, &r.out);
  errors.join();
  feeder.join();
  CloseHandle(out.read);
  CloseHandle(err.read);
  watchdog.join();
  if (overdue && failOnDeadline) ADD_FAILURE() << argv[0] << " still running after " << deadlineSeconds << " s: ended";
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  r.status = (int)code;
  r.timedOut = overdue;
  return r;
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPath failed");
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    wchar_t name[64];
    swprintf(name, 64, L"orvex-test-%lu-%u-%llx", GetCurrentProcessId(), serial++, GetTickCount64());
    std::wstring path = std::wstring(base) + name;
    if (CreateDirectoryW(path.c_str(), nullptr)) {
      path_ = Narrow(path);
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a scratch folder");
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                         const RunOptions& options) {
  // No file size limit and no other user on Windows: a test that needs one
  // skips before it gets here.
  if (options.fileSizeLimit >= 0 || options.uid >= 0)
    throw std::runtime_error("RunProgram: file size limits and user switching are POSIX only");
  return Run(argv, nullptr, input, cwd, options.deadlineSeconds, nullptr, !options.hangIsOutcome);
}

ProcessResult RunProgramWithEnvironment(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment, const std::string& input,
                                        const std::string& cwd) {
  return Run(argv, &environment, input, cwd);
}

ProcessResult RunProgramPausing(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                const std::string& input, const std::string& cwd,
                                const std::function<void()>& onPause) {
  return Run(argv, &environment, input, cwd, kDeadlineSeconds, &onPause);
}

int OpenScratchFile(const std::string& prefix, std::string* path) {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return -1;
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    wchar_t name[64];
    swprintf(name, 64, L"-%lu-%u-%llx", GetCurrentProcessId(), serial++, GetTickCount64());
    std::wstring candidate = std::wstring(base) + Widen(prefix) + name;
    int fd = -1;
    errno_t error = _wsopen_s(&fd, candidate.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
                              _S_IREAD | _S_IWRITE);
    if (error == 0) {
      *path = Narrow(candidate);
      return fd;
    }
    if (error != EEXIST) return -1;
  }
  return -1;
}

std::string ExpectedStream(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size();) {
    uint8_t b = (uint8_t)text[i];
    if (b == '\n') {
      bytes += "\r\n";
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = b < 0x80 ? 0 : DecodeUtf8(text, i, &cp);
    int found = -1;
    for (int k = 0; n > 0 && k < 128 && found < 0; ++k)
      if (kCodePage437High[k] == cp) found = k;
    if (found < 0) {
      bytes += (char)b;  // ASCII, or bytes the stream passes as they are
      ++i;
      continue;
    }
    bytes += (char)(0x80 + found);
    i += n;
  }
  return bytes;
}

uint64_t FileIdentity(const std::string& path) {
  HANDLE file = CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(file, &info) != FALSE;
  CloseHandle(file);
  return ok ? (uint64_t)info.nFileIndexHigh << 32 | info.nFileIndexLow : 0;
}

std::string StreamAsText(const std::string& stream) {
  std::string text;
  text.reserve(stream.size() + stream.size() / 8);
  for (size_t i = 0; i < stream.size(); ++i) {
    uint8_t b = (uint8_t)stream[i];
    if (b == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') continue;
    if (b < 0x80) {
      text += (char)b;
      continue;
    }
    uint32_t cp = kCodePage437High[b - 0x80];
    if (cp < 0x800) {
      text += (char)(0xC0 | cp >> 6);
    } else {
      text += (char)(0xE0 | cp >> 12);
      text += (char)(0x80 | (cp >> 6 & 0x3F));
    }
    text += (char)(0x80 | (cp & 0x3F));
  }
  return text;
}

char ExpectedDriveLetter(const std::string& dir) {
  wchar_t full[MAX_PATH + 1];
  DWORD n = GetFullPathNameW(Widen(dir).c_str(), MAX_PATH + 1, full, nullptr);
  if (n >= 2 && n <= MAX_PATH && full[1] == L':' && iswalpha(full[0])) return (char)towupper(full[0]);
  return 'C';
}

}  // namespace testsupport

#endif  // _WIN32
