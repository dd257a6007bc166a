#include "player/win32/PlayerWindow.h"

namespace castavel {
namespace {

constexpr UINT kGraphNotifyMessage = WM_APP + 1;
constexpr UINT kPlayHandedOverMessage = WM_APP + 2;
constexpr UINT_PTR kRepeatTimer = 1;
constexpr UINT kRepeatIntervalMs = 2000;

}  // namespace

TPlayerWindow::~TPlayerWindow() {
  graph_.reset();
  if (window_ != nullptr) DestroyWindow(window_);
}

bool TPlayerWindow::Create(HINSTANCE instance, std::wstring* error) {
  WNDCLASSEXW window_class {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &TPlayerWindow::Procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  window_class.lpszClassName = kLumivexWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    *error = DescribeResult(L"RegisterClassExW", HRESULT_FROM_WIN32(GetLastError()));
    return false;
  }
  int width = GetSystemMetrics(SM_CXSCREEN);
  int height = GetSystemMetrics(SM_CYSCREEN);
  HWND window = CreateWindowExW(0, kLumivexWindowClass, L"Lumivex", WS_POPUP | WS_CLIPCHILDREN, 0,
                                0, width, height, nullptr, nullptr, instance, this);
  if (window == nullptr) {
    *error = DescribeResult(L"CreateWindowExW", HRESULT_FROM_WIN32(GetLastError()));
    return false;
  }
  // The starter may ask for a hidden window (the service passes SW_HIDE); the
  // video is meant to be seen, and the first ShowWindow would obey the starter.
  ShowWindow(window, SW_SHOW);
  if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOW);
  SetTimer(window, kRepeatTimer, kRepeatIntervalMs, nullptr);
  return true;
}

LRESULT CALLBACK TPlayerWindow::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<TPlayerWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TPlayerWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window)
    return DefWindowProcW(window, message, wparam, lparam);
  return self->Handle(message, wparam, lparam);
}

LRESULT TPlayerWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kPlayerCommandMessage:
      Command(wparam, lparam);
      return 0;
    case WM_COPYDATA:
      return TakeHandOver(*reinterpret_cast<const COPYDATASTRUCT*>(lparam)) ? TRUE : FALSE;
    case kPlayHandedOverMessage:
      // While a url opens, Play posts this again when it is done.
      if (!closing_ && !opening_ && !handed_over_.empty()) {
        std::wstring url = std::move(handed_over_.front());
        handed_over_.pop_front();
        Play(url);
      }
      return 0;
    case kGraphNotifyMessage:
      HandleGraphEvents();
      return 0;
    case WM_TIMER:
      if (wparam == kRepeatTimer) RepeatState();
      return 0;
    case WM_SIZE:
      if (graph_) {
        RECT area {};
        GetClientRect(window_, &area);
        graph_->FitVideo(area);
      }
      return 0;
    case WM_CLOSE:  // Alt+F4, or another program closing the window
      Command(0, 0);
      return 0;
    case WM_ENDSESSION:  // Windows is shutting down or the user logs off
      if (wparam) Command(0, 0);
      return 0;
    case WM_DESTROY:
      KillTimer(window_, kRepeatTimer);
      graph_.reset();
      // Reported here, not after the message loop: when the session ends, the
      // process may be ended as soon as WM_ENDSESSION has been answered.
      Report(L"closed");
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

void TPlayerWindow::Command(WPARAM wparam, LPARAM lparam) {
  if (closing_) return;
  if (opening_) {
    deferred_.emplace_back(wparam, lparam);
    return;
  }
  if (wparam == 1 && lparam == 1) {
    Stop();
  } else if (wparam == 1 && lparam == 0) {
    TogglePause();
  } else if (wparam == 0 && lparam == 0) {
    Close();
  }
}

// The sender waits for the answer, so the url only is taken here and played once
// the sender has its answer. One notice is pending at a time while urls wait.
bool TPlayerWindow::TakeHandOver(const COPYDATASTRUCT& data) {
  if (closing_ || data.dwData != kHandOverTag || data.lpData == nullptr || data.cbData == 0 ||
      data.cbData % sizeof(wchar_t) != 0)
    return false;
  bool notify = handed_over_.empty() && !opening_;
  handed_over_.emplace_back(static_cast<const wchar_t*>(data.lpData),
                            data.cbData / sizeof(wchar_t));
  if (notify) PostMessageW(window_, kPlayHandedOverMessage, 0, 0);
  return true;
}

// The url is reported before it is opened, so the service's current item is the
// one asked for even when opening it fails.
void TPlayerWindow::Play(const std::wstring& url) {
  current_ = url;
  Report(L"!" + current_);
  graph_.reset();
  paused_ = false;
  opening_ = true;
  std::wstring error;
  std::unique_ptr<TDirectShowGraph> graph =
      TDirectShowGraph::Open(url, window_, kGraphNotifyMessage, &error);
  opening_ = false;
  if (graph && graph->Run(&error)) {
    graph_ = std::move(graph);
    SetStatus(L"playing");
  } else {
    Fail(L"cannot play " + url + L": " + error);
  }
  std::vector<std::pair<WPARAM, LPARAM>> deferred;
  deferred.swap(deferred_);
  for (auto [wparam, lparam] : deferred) Command(wparam, lparam);
  if (!closing_ && !handed_over_.empty()) PostMessageW(window_, kPlayHandedOverMessage, 0, 0);
}

void TPlayerWindow::Stop() {
  graph_.reset();
  paused_ = false;
  SetStatus(L"stopped");
}

void TPlayerWindow::TogglePause() {
  if (!graph_) return;
  std::wstring error;
  bool done = paused_ ? graph_->Run(&error) : graph_->Pause(&error);
  if (!done) {
    Problem(error);
    return;
  }
  paused_ = !paused_;
  SetStatus(paused_ ? L"paused" : L"playing");
}

void TPlayerWindow::Close() {
  if (closing_) return;
  closing_ = true;
  handed_over_.clear();
  graph_.reset();
  DestroyWindow(window_);
}

void TPlayerWindow::HandleGraphEvents() {
  if (!graph_) return;  // a notice left over from a graph already gone
  for (const TGraphEvent& event : graph_->TakeEvents()) {
    switch (event.Code) {
      case EC_COMPLETE:
      case EC_USERABORT:
        Stop();
        return;
      case EC_ERRORABORT:
        Fail(L"cannot play " + current_ + L": " +
             DescribeResult(L"playing stopped", static_cast<HRESULT>(event.Param1)));
        return;
    }
  }
}

void TPlayerWindow::Fail(const std::wstring& why) {
  graph_.reset();
  paused_ = false;
  Problem(why);
  SetStatus(L"error");
}

// Only changes are reported; the timer repeats the state for a service that
// started later.
void TPlayerWindow::SetStatus(const wchar_t* status) {
  if (status_ == status) return;
  status_ = status;
  Report(status_);
}

void TPlayerWindow::RepeatState() {
  if (!current_.empty()) Report(L"!" + current_);
  if (!status_.empty()) Report(status_);
}

void TPlayerWindow::Report(const std::wstring& text) {
  if (OnReport) OnReport(text);
}

void TPlayerWindow::Problem(const std::wstring& text) {
  if (OnProblem) OnProblem(text);
}

}  // namespace castavel
