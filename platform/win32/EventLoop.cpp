// The Win32 message loop of the calling thread: every window made on that thread (the
// splash, the tray's window) gets its messages from Run(). One hidden top-level
// window per loop, of the main form's class, carries the loop's own traffic: Quit()
// posts to it, its one Win32 timer is armed for the earliest of the loop's timers,
// sockets report readiness to it through WSAAsyncSelect and other handles (a
// process) through a thread-pool wait that posts to it. So every callback runs on
// the loop's thread, also while a modal loop (a popup menu) dispatches.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/EventLoop.h"
#include "platform/Socket.h"
#include "platform/TimerTable.h"

namespace castavel {
namespace {

// The hidden main window's class: the form's own name, so that a tool (or a test)
// can find the window and close it as it would close the program.
constexpr wchar_t kWindowClass[] = L"TfmIndex";
constexpr UINT kQuitMessage = WM_APP + 1;
constexpr UINT kSocketMessage = WM_APP + 2;  // wParam: the socket
constexpr UINT kHandleMessage = WM_APP + 3;  // wParam: the watch id
constexpr UINT_PTR kTimerId = 1;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class TMessageLoop;

// The loops that end on Ctrl-C, Ctrl-Break or a console close.
std::mutex g_stopping_mutex;
std::map<TMessageLoop*, bool> g_stopping;  // guarded by g_stopping_mutex

BOOL WINAPI OnConsoleControl(DWORD event);

bool IsSocket(int handle) {
  int type = 0;
  int length = sizeof type;
  return getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                    &length) == 0;
}

class TMessageLoop final : public TEventLoopBackend {
 public:
  TMessageLoop();
  ~TMessageLoop() override;
  TMessageLoop(const TMessageLoop&) = delete;
  TMessageLoop& operator=(const TMessageLoop&) = delete;

  int AddTimer(int interval_ms, std::function<void()> fn, bool repeat) override;
  void RemoveTimer(int id) override;
  int Watch(int fd, std::function<void()> on_readable) override;
  void Unwatch(int id) override;
  bool StopOnTerminationSignals() override;
  void Run() override;
  void Quit() override;

 private:
  using Callback = std::shared_ptr<std::function<void()>>;
  struct WatchEntry {
    int handle;
    bool socket;
    Callback fn;
    HANDLE wait = nullptr;  // the thread-pool wait of a non-socket handle
  };
  struct WaitContext {
    HWND window;
    int id;
  };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void ArmTimer();
  void RunWatchers(int handle);
  void EndWait(WatchEntry& entry);
  void RequestQuit() { quit_requested_.store(true); }

  HWND window_ = nullptr;
  std::atomic<bool> quit_requested_{false};
  bool stops_on_close_ = false;
  bool running_ = false;
  int next_id_ = 1;
  TTimerTable timers_;
  std::map<int, WatchEntry> watches_;
  std::map<int, std::unique_ptr<WaitContext>> wait_contexts_;
};

BOOL WINAPI OnConsoleControl(DWORD event) {
  {
    std::lock_guard lock(g_stopping_mutex);
    if (g_stopping.empty()) return FALSE;
    for (auto& [loop, stopping] : g_stopping) loop->Quit();
  }
  // After a close, logoff or shutdown event the system ends the process once this
  // returns: give the main thread its shutdown first (the system allows a few seconds).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(5000);
  return TRUE;
}

ATOM RegisterLoopClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = kWindowClass;
    return RegisterClassExW(&type);
  }();
  return atom;
}

TMessageLoop::TMessageLoop() {
  StartSockets();
  if (RegisterLoopClass() == 0) return;
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (!window_) return;
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TMessageLoop::WindowProc));
}

TMessageLoop::~TMessageLoop() {
  {
    std::lock_guard lock(g_stopping_mutex);
    g_stopping.erase(this);
  }
  for (auto& [id, entry] : watches_) {
    if (entry.socket) {
      WSAAsyncSelect(static_cast<SOCKET>(entry.handle), window_, 0, 0);
    } else {
      EndWait(entry);
    }
  }
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

LRESULT CALLBACK TMessageLoop::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* loop = reinterpret_cast<TMessageLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (loop) return loop->Handle(message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT TMessageLoop::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kQuitMessage:
      return 0;  // the flag is set; the message only wakes GetMessageW
    case WM_TIMER:
      if (wparam == kTimerId) {
        KillTimer(window_, kTimerId);
        timers_.RunDue(NowMs());
        ArmTimer();
      }
      return 0;
    case kSocketMessage:
      RunWatchers(static_cast<int>(wparam));
      return 0;
    case kHandleMessage: {
      auto it = watches_.find(static_cast<int>(wparam));
      if (it == watches_.end() || it->second.socket) return 0;
      EndWait(it->second);
      Callback fn = it->second.fn;
      if (fn && *fn) (*fn)();
      return 0;
    }
    case WM_CLOSE:
    case WM_ENDSESSION:
      // Closing the main window ends the program as its exit command does.
      if (stops_on_close_ && (message == WM_CLOSE || wparam)) RequestQuit();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

void TMessageLoop::ArmTimer() {
  if (!window_) return;
  std::optional<int64_t> earliest = timers_.EarliestDueMs();
  if (!earliest) {
    KillTimer(window_, kTimerId);
    return;
  }
  int64_t wait = *earliest - NowMs();
  if (wait < USER_TIMER_MINIMUM) wait = USER_TIMER_MINIMUM;
  if (wait > USER_TIMER_MAXIMUM) wait = USER_TIMER_MAXIMUM;
  SetTimer(window_, kTimerId, static_cast<UINT>(wait), nullptr);
}

int TMessageLoop::AddTimer(int interval_ms, std::function<void()> fn, bool repeat) {
  int id = next_id_++;
  timers_.Add(id, NowMs(), interval_ms, std::move(fn), repeat);
  ArmTimer();
  return id;
}

void TMessageLoop::RemoveTimer(int id) {
  timers_.Remove(id);
  ArmTimer();
}

int TMessageLoop::Watch(int fd, std::function<void()> on_readable) {
  if (fd < 0 || !window_) return -1;
  int id = next_id_++;
  WatchEntry entry{fd, IsSocket(fd), std::make_shared<std::function<void()>>(std::move(on_readable))};
  if (entry.socket) {
    // Also makes the socket non-blocking, as its readers expect of a watched socket.
    if (WSAAsyncSelect(static_cast<SOCKET>(fd), window_, kSocketMessage, FD_READ | FD_ACCEPT | FD_CLOSE) != 0)
      return -1;
    // Bytes already waiting are announced only by a later read: announce them now.
    PostMessageW(window_, kSocketMessage, static_cast<WPARAM>(fd), 0);
  } else {
    auto context = std::make_unique<WaitContext>(WaitContext{window_, id});
    auto posted = [](void* parameter, BOOLEAN) {
      auto* wait = static_cast<WaitContext*>(parameter);
      PostMessageW(wait->window, kHandleMessage, static_cast<WPARAM>(wait->id), 0);
    };
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
    if (!RegisterWaitForSingleObject(&entry.wait, handle, posted, context.get(), INFINITE,
                                     WT_EXECUTEONLYONCE))
      return -1;
    wait_contexts_[id] = std::move(context);
  }
  watches_[id] = std::move(entry);
  return id;
}

void TMessageLoop::EndWait(WatchEntry& entry) {
  if (!entry.wait) return;
  // Waits for a running callback, so its context may go afterwards.
  UnregisterWaitEx(entry.wait, INVALID_HANDLE_VALUE);
  entry.wait = nullptr;
}

void TMessageLoop::Unwatch(int id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  int handle = it->second.socket ? it->second.handle : -1;
  if (!it->second.socket) EndWait(it->second);
  watches_.erase(it);
  wait_contexts_.erase(id);
  if (handle >= 0) {
    bool still = false;
    for (const auto& [other, entry] : watches_) still |= entry.socket && entry.handle == handle;
    if (!still) WSAAsyncSelect(static_cast<SOCKET>(handle), window_, 0, 0);
  }
}

void TMessageLoop::RunWatchers(int handle) {
  std::vector<Callback> due;
  for (const auto& [id, entry] : watches_)
    if (entry.socket && entry.handle == handle) due.push_back(entry.fn);
  for (const Callback& fn : due) {
    // A callback may have removed a later one: call only those still watched.
    bool watched = false;
    for (const auto& [id, entry] : watches_) watched |= entry.fn == fn;
    if (watched && fn && *fn) (*fn)();
  }
}

bool TMessageLoop::StopOnTerminationSignals() {
  if (!window_) return false;
  stops_on_close_ = true;
  std::lock_guard lock(g_stopping_mutex);
  if (g_stopping.empty()) SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  g_stopping[this] = true;
  return true;
}

void TMessageLoop::Quit() {
  RequestQuit();
  if (window_) PostMessageW(window_, kQuitMessage, 0, 0);
}

void TMessageLoop::Run() {
  if (running_ || !window_) return;
  running_ = true;
  MSG message;
  while (!quit_requested_.load()) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) break;  // WM_QUIT posted to this thread, or no queue
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  quit_requested_.store(false);
  running_ = false;
}

}  // namespace

bool BlockTerminationSignals() { return true; }

void IgnoreBrokenPipes() {}

std::unique_ptr<TEventLoopBackend> MakePollLoopBackend() { return std::make_unique<TMessageLoop>(); }

}  // namespace castavel
