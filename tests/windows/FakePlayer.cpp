// A stand-in for bin\Lumivex.exe: a window of the player's class that records, one
// line each in the file named by CASTAVEL_FAKE_PLAYER_LOG, how many arguments it got,
// its argument in UTF-8 (hex) and every message 3038 it receives. It reports "!<url>"
// and "playing" to the service as the player does, and ends on the close command.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "tests/support/TestText.h"

namespace {

using castavel::testsupport::Hex;

constexpr UINT kPlayerCommand = 3038;
std::wstring g_log;

void Log(const std::string& line) {
  HANDLE file = CreateFileW(g_log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::string Utf8(const std::wstring& wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The report as the service's 8-bit text (GB18030, or GBK where the system lacks it).
void Report(const std::wstring& text) {
  const UINT page = IsValidCodePage(54936) ? 54936 : 936;
  int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9527);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  closesocket(s);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPlayerCommand) {
    Log("message " + std::to_string(message) + " " + std::to_string(wparam) + " " + std::to_string(lparam));
    if (wparam == 0 && lparam == 0) DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  wchar_t log[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"CASTAVEL_FAKE_PLAYER_LOG", log, MAX_PATH) == 0) return 2;
  g_log = log;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  Log("argc " + std::to_string(argc));
  std::wstring url = argc > 1 ? argv[1] : L"";
  Log("url " + Hex(Utf8(url)));
  LocalFree(argv);

  WNDCLASSW type{};
  type.lpfnWndProc = WindowProc;
  type.hInstance = instance;
  type.lpszClassName = L"TfmVideoPlayer_20132014";
  if (!RegisterClassW(&type)) return 3;
  HWND window = CreateWindowExW(0, type.lpszClassName, L"Lumivex", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                nullptr, instance, nullptr);
  if (!window) return 4;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  Report(L"!" + url);
  Report(L"playing");
  Log("ready");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  Log("ended");
  return 0;
}
