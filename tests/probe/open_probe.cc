// Another program's open of a file, for the tests of files in use on
// Windows: `open_probe ACCESS PATH` opens PATH for ACCESS (read, write or
// delete), sharing everything as a well-behaved program does, and closes it
// at once. Exit status 0 when the open succeeded, 1 on a sharing violation,
// 2 on any other failure, 3 on wrong usage; the system's error number on
// standard output.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 3) return 3;
  DWORD access = wcscmp(args[1], L"read") == 0     ? GENERIC_READ
                 : wcscmp(args[1], L"write") == 0  ? GENERIC_WRITE
                 : wcscmp(args[1], L"delete") == 0 ? DELETE
                                                   : 0;
  if (access == 0) return 3;
  HANDLE file = CreateFileW(args[2], access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  printf("%lu\n", (unsigned long)error);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return error == ERROR_SUCCESS ? 0 : error == ERROR_SHARING_VIOLATION ? 1 : 2;
}
