// patchtool: the maker's tool for the updater. It builds patch executables
// from an old and a new installation, examines and verifies them, checks an
// installation without changing it, lists, extracts and packs resource archives,
// and writes the demo installation.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/console.h"
#include "platform/report.h"
#include "tools/commands.h"
#include "tools/errors.h"
#include "tools/progress.h"
#include "tools/wording.h"

#ifdef _WIN32
// After the tool's own headers: windows.h defines names they use.
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

const char kUsage[] =
    "usage: patchtool COMMAND [ARGS...]\n"
    "\n"
    "The maker's tool for the updater (orvexupd).\n"
    "\n"
    "commands:\n"
    "  build    build a patch from an old and a new installation\n"
    "  info     list what a patch holds\n"
    "  verify   run the updater's payload check over a patch\n"
    "  check    show what a patch would do to an installation, changing nothing\n"
    "  archive  list, extract, pack, verify or compare resource archives\n"
    "  demo     write a synthetic old and new installation and their patch\n"
    "\n"
    "'patchtool COMMAND --help' describes a command; 'patchtool --version'\n"
    "prints the version. Exit status: 0 done, 1 a failed check or operation,\n"
    "2 bad usage. The manual: man patchtool.\n";

// The tool's side of the updater's reporting channel: the updater's code
// runs quietly (the tool reports in its own words) and almost always under
// a trap; a failure that escapes one still ends in a line on standard error.
bool ToolText(const char*, size_t, bool) { return true; }
void ToolStep() {}
void ToolPatchFailure(const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  tool::PrintError(text);
  exit(1);
}
void ToolFatalFailure(const char* severity, const char* location, const char* message) {
  tool::PrintError(std::string(severity) + ": (" + location + ") " + message);
  exit(1);
}
const ReportSink kToolSink = {ToolText, ToolStep, ToolPatchFailure, ToolFatalFailure};

}  // namespace

#ifdef _WIN32
// The arguments as the system holds them, UTF-16, each made UTF-8 (the
// narrow arguments come in the ANSI code page, which cannot hold every
// name); the narrow ones where that fails.
std::vector<std::string> WideArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? (size_t)n : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
    text.resize(text.size() - 1);
    args.push_back(text);
  }
  LocalFree(wide);
  return args;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> args = WideArguments(argc, argv);
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
#ifdef _WIN32
  // The same bytes on every host: lines end in LF on Windows too.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // The updater's code writes its progress through the console; the tool
  // runs it quietly and reports in its own words.
  ConsoleInit();
  ConsoleSetQuiet(true);
  SetReportSink(&kToolSink);
  // Reads made inside the updater's code can then advance a progress line.
  tool::InstallReadCounting();
  try {
    if (args.empty()) throw tool::UsageError("patchtool: missing COMMAND (see patchtool --help)");
    std::string command = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (command == "--version") {
      printf("patchtool %s\n", ORVEX_VERSION);
      return 0;
    }
    int status;
    if (command == "build")
      status = tool::RunBuild(rest, argv[0]);
    else if (command == "info")
      status = tool::RunInfo(rest);
    else if (command == "verify")
      status = tool::RunVerify(rest);
    else if (command == "check")
      status = tool::RunCheck(rest);
    else if (command == "archive")
      status = tool::RunArchive(rest);
    else if (command == "demo")
      status = tool::RunDemo(rest, argv[0]);
    else
      throw tool::UsageError("patchtool: unknown command '" + command + "' (see patchtool --help)");
    if (fflush(stdout) != 0) {
      fprintf(stderr, "patchtool: standard output: write failed\n");
      return 1;
    }
    return status;
  } catch (const tool::UsageError& e) {
    fprintf(stderr, "%s\n", tool::Printable(e.what()).c_str());
    return 2;
  } catch (const tool::ToolError& e) {
    tool::PrintError(e.what());
    return 1;
  } catch (const std::exception& e) {
    tool::PrintError(e.what());
    return 1;
  }
}
