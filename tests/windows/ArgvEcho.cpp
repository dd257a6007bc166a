// Writes "<argument count> <first argument in UTF-8, as hex>" to the file named by
// CASTAVEL_ARGV_ECHO, then exits: what a started program received, exactly.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t path[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"CASTAVEL_ARGV_ECHO", path, MAX_PATH) == 0) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring first = argc > 1 ? argv[1] : L"";
  int n = WideCharToMultiByte(CP_UTF8, 0, first.data(), static_cast<int>(first.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, first.data(), static_cast<int>(first.size()), utf8.data(), n, nullptr, nullptr);
  std::string line = std::to_string(argc - 1) + " ";
  char piece[3];
  for (unsigned char c : utf8) {
    std::snprintf(piece, sizeof piece, "%02x", c);
    line += piece;
  }
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  LocalFree(argv);
  return 0;
}
