// The desktop on Win32: the splash form and the tray icon with its popup menu. Both
// belong to the calling thread, whose message loop (the default event loop on
// Windows) dispatches their messages, so the menu's actions run on the main thread.
#include "platform/Desktop.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/StandardError.h"
#include "platform/win32/DesktopIcon.h"

namespace castavel {
namespace {

// Not "TfmIndex": the message loop's own window has that class, so that closing it
// (WM_CLOSE to the form's class) ends the program with or without a desktop.
constexpr const wchar_t* kSplashClass = L"Castavel_Splash";
constexpr const wchar_t* kTrayClass = L"Castavel_TrayWindow";
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;
// A taskbar that is still starting (a service started at logon) can refuse the icon
// for a while; TaskbarCreated alone does not cover a shell that is up but busy.
constexpr UINT kRetryMs = 2000;
constexpr int kRetryCount = 30;

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

COLORREF ColourRef(uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// The failures a user must see go to standard error, as the service's others do.
void ReportFailure(const std::string& what, DWORD error) {
  std::string line = "castavel: " + what;
  if (error != 0) {
    char code[32];
    std::snprintf(code, sizeof code, " (error 0x%08lX)", static_cast<unsigned long>(error));
    line += code;
  }
  WriteStandardError(line);
}

int CALLBACK OnFontFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool FontInstalled(HDC dc, const std::wstring& face) {
  if (face.empty() || face.size() >= LF_FACESIZE) return false;
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  face.copy(query.lfFaceName, face.size());
  bool found = false;
  EnumFontFamiliesExW(dc, &query, &OnFontFamily, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

// The first face of the list that is installed; else the first one, which the font
// mapper replaces by the closest face that has the Chinese characters.
HFONT MakeSplashFont(const TSplashLook& look) {
  std::wstring chosen;
  HDC screen = GetDC(nullptr);
  for (const auto& face : look.FontFaces) {
    std::wstring wide = Wide(face);
    if (FontInstalled(screen, wide)) {
      chosen = wide;
      break;
    }
  }
  ReleaseDC(nullptr, screen);
  if (chosen.empty() && !look.FontFaces.empty()) chosen = Wide(look.FontFaces.front());
  if (chosen.size() >= LF_FACESIZE) chosen.clear();
  return CreateFontW(-look.FontPx, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, GB2312_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, chosen.c_str());
}

}  // namespace

struct TDesktop::TState {
  HINSTANCE instance = nullptr;
  HWND tray_window = nullptr;  // hidden; the tray's callbacks and TaskbarCreated reach it
  UINT taskbar_created = 0;

  HWND splash = nullptr;
  std::wstring splash_text;
  HFONT splash_font = nullptr;
  HBRUSH splash_background = nullptr;
  COLORREF splash_foreground = 0;

  TTrayLook look;
  HMENU menu = nullptr;
  HICON icon = nullptr;        // the tray's, small
  HICON window_icon = nullptr; // the splash's taskbar button and Alt+Tab
  bool tray_wanted = false;  // between ShowTray and RemoveTray
  bool tray_shown = false;   // the shell holds our icon
  bool failure_reported = false;
  int retries_left = 0;

  void PaintSplash(HDC dc);
  void AddIcon();
  void DeleteIcon();
  void PopupMenu();

  static TState* Of(HWND window, UINT message, LPARAM lparam);
  static LRESULT CALLBACK SplashProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK TrayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
};

// The state given to CreateWindowExW, kept in the window from its first message on.
TDesktop::TState* TDesktop::TState::Of(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  return reinterpret_cast<TState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK TDesktop::TState::SplashProc(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  TState* self = Of(window, message, lparam);
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT fills the whole client area
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      if (self != nullptr) self->PaintSplash(dc);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      if (self != nullptr) self->PaintSplash(reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_CLOSE:
      // The splash is the program's main window: closing it (Alt+F4, a task manager)
      // ends the message loop as the exit entry does. The window itself stays until the
      // desktop goes, so the timer never hides a destroyed one.
      ShowWindow(window, SW_HIDE);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void TDesktop::TState::PaintSplash(HDC dc) {
  RECT client;
  GetClientRect(splash, &client);
  FillRect(dc, &client, splash_background);
  HGDIOBJ old_font = SelectObject(dc, splash_font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, splash_foreground);
  // Centred both ways, also when the text breaks into several lines.
  constexpr UINT kFormat = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;
  RECT measured = client;
  DrawTextW(dc, splash_text.c_str(), static_cast<int>(splash_text.size()), &measured,
            kFormat | DT_CALCRECT);
  RECT text = client;
  int height = measured.bottom - measured.top;
  text.top = client.top + (client.bottom - client.top - height) / 2;
  text.bottom = text.top + height;
  DrawTextW(dc, splash_text.c_str(), static_cast<int>(splash_text.size()), &text, kFormat);
  SelectObject(dc, old_font);
}

LRESULT CALLBACK TDesktop::TState::TrayProc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  TState* self = Of(window, message, lparam);
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  if (message == kTrayCallback) {
    // Without NIM_SETVERSION the low word is the mouse message; with version 4 too.
    UINT event = LOWORD(lparam);
    if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) self->PopupMenu();
    return 0;
  }
  if (message == WM_TIMER && wparam == kRetryTimer) {
    if (self->tray_wanted && !self->tray_shown && self->retries_left > 0) {
      --self->retries_left;
      self->AddIcon();
    }
    if (self->tray_shown || self->retries_left <= 0) KillTimer(window, kRetryTimer);
    return 0;
  }
  if (self->taskbar_created != 0 && message == self->taskbar_created) {
    // A new taskbar (Explorer restarted, or started after us) knows no icon.
    self->tray_shown = false;
    if (self->tray_wanted) self->AddIcon();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void TDesktop::TState::AddIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_window;
  data.uID = kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayCallback;
  data.hIcon = icon;
  std::wstring tip = Wide(look.Title);
  tip.copy(data.szTip, std::size(data.szTip) - 1);
  // NIM_MODIFY covers an icon the shell still holds from before a TaskbarCreated.
  if (Shell_NotifyIconW(NIM_ADD, &data) || Shell_NotifyIconW(NIM_MODIFY, &data)) {
    tray_shown = true;
    failure_reported = false;
    return;
  }
  DWORD error = GetLastError();
  if (!failure_reported) {
    failure_reported = true;
    ReportFailure("cannot show the tray icon; running on without it", error);
  }
  if (retries_left > 0) SetTimer(tray_window, kRetryTimer, kRetryMs, nullptr);
}

void TDesktop::TState::DeleteIcon() {
  // KillTimer with no window would end another timer of this thread that has the id.
  if (tray_window != nullptr) KillTimer(tray_window, kRetryTimer);
  if (!tray_shown) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_window;
  data.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  tray_shown = false;
}

void TDesktop::TState::PopupMenu() {
  if (menu == nullptr) return;
  POINT at;
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere,
  // and without the WM_NULL after it a second right click would show it only briefly.
  SetForegroundWindow(tray_window);
  UINT flags = TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY |
               (GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  int command = static_cast<int>(TrackPopupMenu(menu, flags, at.x, at.y, 0, tray_window, nullptr));
  PostMessageW(tray_window, WM_NULL, 0, 0);
  if (command <= 0 || static_cast<size_t>(command) > look.Menu.size()) return;
  // A copy: the action may replace or remove the tray, and with it the entry.
  std::function<void()> action = look.Menu[static_cast<size_t>(command) - 1].OnClick;
  if (action) action();
}

TDesktop::TDesktop() : state_(std::make_unique<TState>()) {}

TDesktop::~TDesktop() {
  RemoveTray();
  TState& s = *state_;
  if (s.splash != nullptr) DestroyWindow(s.splash);
  if (s.tray_window != nullptr) DestroyWindow(s.tray_window);
  if (s.splash_font != nullptr) DeleteObject(s.splash_font);
  if (s.splash_background != nullptr) DeleteObject(s.splash_background);
  if (s.icon != nullptr) DestroyIcon(s.icon);
  if (s.window_icon != nullptr) DestroyIcon(s.window_icon);
  UnregisterClassW(kSplashClass, s.instance);
  UnregisterClassW(kTrayClass, s.instance);
}

std::unique_ptr<TDesktop> TDesktop::Open() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW splash_class{};
  splash_class.cbSize = sizeof splash_class;
  splash_class.lpfnWndProc = &TState::SplashProc;
  splash_class.hInstance = instance;
  splash_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  splash_class.lpszClassName = kSplashClass;
  WNDCLASSEXW tray_class{};
  tray_class.cbSize = sizeof tray_class;
  tray_class.lpfnWndProc = &TState::TrayProc;
  tray_class.hInstance = instance;
  tray_class.lpszClassName = kTrayClass;
  for (const WNDCLASSEXW* window_class : {&splash_class, &tray_class})
    if (RegisterClassExW(window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      ReportFailure("cannot register the desktop's window classes", GetLastError());
      return nullptr;
    }

  std::unique_ptr<TDesktop> desktop(new TDesktop());
  TState& s = *desktop->state_;
  s.instance = instance;
  // A hidden top-level window rather than a message-only one: only top-level windows
  // hear the TaskbarCreated broadcast.
  s.tray_window = CreateWindowExW(0, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, &s);
  if (s.tray_window == nullptr) {
    ReportFailure("cannot create the tray icon's window", GetLastError());
    return nullptr;
  }
  s.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated copy would otherwise never hear it from the unelevated shell.
  if (s.taskbar_created != 0)
    ChangeWindowMessageFilterEx(s.tray_window, s.taskbar_created, MSGFLT_ALLOW, nullptr);
  return desktop;
}

std::unique_ptr<TEventLoopBackend> TDesktop::MakeLoopBackend() {
  return nullptr;  // the default loop is this thread's message loop
}

void TDesktop::ShowSplash(const TSplashLook& look) {
  TState& s = *state_;
  if (s.splash != nullptr) return;
  s.splash_text = Wide(look.Text);
  s.splash_font = MakeSplashFont(look);
  s.splash_background = CreateSolidBrush(ColourRef(look.Background));
  s.splash_foreground = ColourRef(look.Foreground);

  constexpr DWORD kStyle = WS_POPUP;
  RECT frame{0, 0, look.Width, look.Height};
  AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
  int width = frame.right - frame.left;
  int height = frame.bottom - frame.top;
  int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  s.splash = CreateWindowExW(0, kSplashClass, Wide(look.Title).c_str(), kStyle, x, y, width, height,
                             nullptr, nullptr, s.instance, &s);
  if (s.splash == nullptr) {
    ReportFailure("cannot create the splash window", GetLastError());
    return;
  }
  if (s.icon == nullptr) s.icon = MakeProgramIcon(GetSystemMetrics(SM_CXSMICON));
  s.window_icon = MakeProgramIcon(GetSystemMetrics(SM_CXICON));
  SendMessageW(s.splash, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(s.icon));
  SendMessageW(s.splash, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(s.window_icon));
  ShowWindow(s.splash, SW_SHOW);
  UpdateWindow(s.splash);
}

void TDesktop::HideSplash() {
  if (state_->splash != nullptr) ShowWindow(state_->splash, SW_HIDE);
}

void TDesktop::ShowTray(TTrayLook look) {
  RemoveTray();
  TState& s = *state_;
  s.look = std::move(look);
  s.menu = CreatePopupMenu();
  UINT id = 1;
  for (const auto& entry : s.look.Menu) {
    // Win32 menus take "&" and "&&" as the entries do.
    if (entry.Separator)
      AppendMenuW(s.menu, MF_SEPARATOR, 0, nullptr);
    else
      AppendMenuW(s.menu, MF_STRING, id, Wide(entry.Label).c_str());
    ++id;
  }
  if (s.icon == nullptr) s.icon = MakeProgramIcon(GetSystemMetrics(SM_CXSMICON));
  s.tray_wanted = true;
  s.failure_reported = false;
  s.retries_left = kRetryCount;
  s.AddIcon();
}

void TDesktop::RemoveTray() {
  TState& s = *state_;
  s.tray_wanted = false;
  s.DeleteIcon();
  if (s.menu != nullptr) {
    DestroyMenu(s.menu);
    s.menu = nullptr;
  }
  s.look = {};
}

}  // namespace castavel
