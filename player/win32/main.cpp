// Lumivex.exe URL: the companion player on Windows. Plays URL (a file or any address
// DirectShow opens) in a fullscreen window of class "TfmVideoPlayer_20132014" and
// takes the service's commands as window messages; see player/README.md.
//
// Exit codes: 0 after closing or after handing the url to the running player, 1 when
// it cannot run (the reason goes to stderr), 2 without exactly one argument.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "player/win32/PlayerWindow.h"
#include "player/win32/Reporter.h"

namespace {

using castavel::kHandOverTag;
using castavel::kLumivexWindowClass;

// How long a start keeps trying to either hand its url over or become the player.
constexpr DWORD kTakeOverBoundMs = 8000;
constexpr DWORD kTakeOverPauseMs = 100;
constexpr UINT kHandOverAnswerMs = 5000;

void Complain(const std::wstring& what) {
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  std::wstring line = L"Lumivex: " + what + L"\n";
  int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return;
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), n,
                      nullptr, nullptr);
  DWORD written = 0;
  WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Hands url to the running player. True when it took it.
bool HandOver(HWND player, const std::wstring& url) {
  COPYDATASTRUCT data {};
  data.dwData = kHandOverTag;
  data.cbData = static_cast<DWORD>(url.size() * sizeof(wchar_t));
  data.lpData = const_cast<wchar_t*>(url.data());
  DWORD_PTR answer = FALSE;
  LRESULT sent = SendMessageTimeoutW(player, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                     SMTO_ABORTIFHUNG | SMTO_BLOCK, kHandOverAnswerMs, &answer);
  return sent != 0 && answer == TRUE;
}

// Serialises the start of two players, so that both never make a window.
class TStartLock {
 public:
  TStartLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\TfmVideoPlayer_20132014.start")) {
    if (mutex_ == nullptr) return;
    DWORD waited = WaitForSingleObject(mutex_, kTakeOverBoundMs);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~TStartLock() {
    Release();
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  TStartLock(const TStartLock&) = delete;
  TStartLock& operator=(const TStartLock&) = delete;
  void Release() {
    if (held_) ReleaseMutex(mutex_);
    held_ = false;
  }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

class TComSession {
 public:
  TComSession() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~TComSession() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  TComSession(const TComSession&) = delete;
  TComSession& operator=(const TComSession&) = delete;
  HRESULT Result() const { return result_; }

 private:
  HRESULT result_;
};

class TWinsockSession {
 public:
  TWinsockSession() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~TWinsockSession() {
    if (started_) WSACleanup();
  }
  TWinsockSession(const TWinsockSession&) = delete;
  TWinsockSession& operator=(const TWinsockSession&) = delete;

 private:
  bool started_ = false;
};

// The one argument, exactly as CommandLineToArgvW gives it back; nothing in it is
// read as an option.
bool TakeUrl(std::wstring* url) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return false;
  bool one = count == 2;
  if (one) *url = arguments[1];
  LocalFree(arguments);
  return one;
}

int Run(HINSTANCE instance, const std::wstring& url) {
  TStartLock start_lock;
  // A player that is just closing refuses the url and then goes away, so a refused
  // hand-over is followed by another look for a running player.
  DWORD started = GetTickCount();
  for (;;) {
    HWND running = FindWindowW(kLumivexWindowClass, nullptr);
    if (running == nullptr) break;
    if (HandOver(running, url)) return 0;
    if (GetTickCount() - started > kTakeOverBoundMs) {
      Complain(L"the running player neither took the url nor went away");
      return 1;
    }
    Sleep(kTakeOverPauseMs);
  }

  TComSession com;
  if (FAILED(com.Result())) {
    Complain(castavel::DescribeResult(L"CoInitializeEx", com.Result()));
    return 1;
  }
  TWinsockSession winsock;
  castavel::TPlayerReporter reporter;
  castavel::TPlayerWindow window;
  window.OnReport = [&reporter](const std::wstring& text) { reporter.Send(text); };
  window.OnProblem = [](const std::wstring& text) { Complain(text); };
  std::wstring error;
  if (!window.Create(instance, &error)) {
    Complain(error);
    return 1;
  }
  start_lock.Release();

  window.Play(url);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  std::wstring url;
  if (!TakeUrl(&url)) {
    Complain(L"usage: Lumivex URL");
    return 2;
  }
  return Run(instance, url);
}
