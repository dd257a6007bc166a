// The player's main window (class "TfmVideoPlayer_20132014"): a borderless black
// window over the whole screen that owns the video, takes the service's commands as
// message 3038 (wParam 1 lParam 1 stop, 1 0 pause toggle, 0 0 close), takes urls
// handed over by a second start as WM_COPYDATA, and reports "!" + url, then
// "playing", "paused", "stopped" or "error" on every change, the current item and
// state again every 2 s, and "closed" when the window goes.
//
// Main thread only; COM must be initialised on it. Create() once, then run the
// message loop until it ends; the window is gone by then.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "player/win32/Graph.h"

namespace castavel {

inline constexpr wchar_t kLumivexWindowClass[] = L"TfmVideoPlayer_20132014";
inline constexpr UINT kPlayerCommandMessage = 3038;
// WM_COPYDATA's dwData for a url (UTF-16, without a terminator) handed over by a
// second start.
inline constexpr ULONG_PTR kHandOverTag = 0x4C4D5658;

class TPlayerWindow {
 public:
  TPlayerWindow() = default;
  ~TPlayerWindow();
  TPlayerWindow(const TPlayerWindow&) = delete;
  TPlayerWindow& operator=(const TPlayerWindow&) = delete;

  // Makes the window; false when it cannot be made (the reason in *error).
  bool Create(HINSTANCE instance, std::wstring* error);
  // Plays url instead of whatever plays now.
  void Play(const std::wstring& url);

  std::function<void(const std::wstring& text)> OnReport;
  // Why a url could not be played or a command failed, for stderr.
  std::function<void(const std::wstring& text)> OnProblem;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void Command(WPARAM wparam, LPARAM lparam);
  bool TakeHandOver(const COPYDATASTRUCT& data);
  void Stop();
  void TogglePause();
  // Ends playing and destroys the window, which ends the message loop.
  void Close();
  void HandleGraphEvents();
  void Fail(const std::wstring& why);
  void SetStatus(const wchar_t* status);
  void RepeatState();
  void Report(const std::wstring& text);
  void Problem(const std::wstring& text);

  HWND window_ = nullptr;                    // owned until WM_DESTROY
  std::unique_ptr<TDirectShowGraph> graph_;  // null while nothing plays
  std::deque<std::wstring> handed_over_;     // urls waiting for their turn
  // While DirectShow builds a graph it may dispatch messages; commands that come
  // meanwhile wait here until the url is open.
  bool opening_ = false;
  std::vector<std::pair<WPARAM, LPARAM>> deferred_;
  std::wstring current_;
  std::wstring status_;
  bool paused_ = false;
  bool closing_ = false;
};

}  // namespace castavel
