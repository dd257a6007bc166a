// The Windows desktop in-process, under wine's null graphics driver: windows exist
// but nothing reaches a screen, and the shell refuses every tray icon. What a display
// is needed for is driven from outside by drive_desktop.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Desktop.h"
#include "platform/win32/DesktopIcon.h"

namespace castavel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr UINT kTrayCallback = WM_APP + 1;

TSplashLook ServiceSplash() {
  TSplashLook look;
  look.Title = "视频播放远程控制服务";
  look.Text = "视频远程播放服务";
  look.Width = 290;
  look.Height = 124;
  look.Background = 0x008080;
  look.Foreground = 0xFFFFFF;
  look.FontPx = 19;
  look.FontFaces = {"微软雅黑", "No Such Face", "WenQuanYi Micro Hei"};
  return look;
}

HWND ThreadWindow(const wchar_t* window_class) {
  struct TFind {
    const wchar_t* name;
    HWND found;
  } find{window_class, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM data) -> BOOL {
        auto* f = reinterpret_cast<TFind*>(data);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != f->name) return TRUE;
        f->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

TEST(WindowsDesktop, OpensWithoutALoopOfItsOwn) {
  std::unique_ptr<TDesktop> desktop = TDesktop::Open();
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->MakeLoopBackend(), nullptr);
  desktop.reset();
  // Closed and opened again: the window classes are registered anew.
  EXPECT_TRUE(TDesktop::Open());
}

TEST(WindowsDesktop, SplashIsABorderlessCentredTealFormWithItsLabelInWhite) {
  std::unique_ptr<TDesktop> desktop = TDesktop::Open();
  ASSERT_TRUE(desktop);
  desktop->ShowSplash(ServiceSplash());
  desktop->ShowSplash(ServiceSplash());  // a second call shows no second window
  HWND splash = ThreadWindow(L"Castavel_Splash");
  ASSERT_NE(splash, nullptr);
  EXPECT_TRUE(IsWindowVisible(splash));
  LONG style = GetWindowLongW(splash, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER));
  wchar_t title[64] = {};
  GetWindowTextW(splash, title, 64);
  EXPECT_EQ(std::wstring(title), L"视频播放远程控制服务");

  RECT client, frame;
  GetClientRect(splash, &client);
  GetWindowRect(splash, &frame);
  EXPECT_EQ(client.right - client.left, 290);
  EXPECT_EQ(client.bottom - client.top, 124);
  EXPECT_EQ(frame.left, (GetSystemMetrics(SM_CXSCREEN) - 290) / 2);
  EXPECT_EQ(frame.top, (GetSystemMetrics(SM_CYSCREEN) - 124) / 2);

  // What the form paints, drawn into a bitmap of our own.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 290, 124);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SendMessageW(splash, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
  int teal = 0, white = 0, left = 290, right = -1, top = 124, bottom = -1;
  for (int y = 0; y < 124; ++y)
    for (int x = 0; x < 290; ++x) {
      COLORREF c = GetPixel(dc, x, y);
      if (c == RGB(0, 0x80, 0x80)) ++teal;
      if (GetRValue(c) >= 0xE0 && GetGValue(c) >= 0xE0 && GetBValue(c) >= 0xE0) {
        ++white;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  EXPECT_GE(teal, 290 * 124 * 8 / 10);
  ASSERT_GE(white, 100);
  EXPECT_NEAR((left + right) / 2.0, 145, 8);
  EXPECT_NEAR((top + bottom) / 2.0, 62, 8);
  EXPECT_GE(bottom - top + 1, 12);  // a 19 px face, not a tiny fallback

  desktop->HideSplash();
  EXPECT_FALSE(IsWindowVisible(splash));
  // Closing the main window ends the message loop; the window stays for the timer.
  MSG quit;
  ASSERT_FALSE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  SendMessageW(splash, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(splash));
  EXPECT_FALSE(IsWindowVisible(splash));
  ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(quit.wParam, 0u);
}

// Reads the popup menu while TrackPopupMenu shows it, then presses `keys` in it (none:
// the menu is closed without a choice).
struct TMenuReader {
  static inline std::vector<std::wstring> items;
  static inline std::vector<WPARAM> keys;

  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR id, DWORD) {
    HWND popup = ThreadWindow(L"#32768");
    if (popup == nullptr || !IsWindowVisible(popup)) return;  // not yet shown: the next tick
    KillTimer(nullptr, id);
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    items.clear();
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_FTYPE;
      GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
      wchar_t text[64] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
      items.push_back((info.fType & MFT_SEPARATOR) ? L"-" : text);
    }
    for (WPARAM key : keys) {
      PostMessageW(popup, WM_KEYDOWN, key, 0);
      PostMessageW(popup, WM_KEYUP, key, 0);
    }
    if (keys.empty()) EndMenu();
  }
};

TEST(WindowsDesktop, RightClickShowsTheMenuAndItsEntriesRunOnThisThread) {
  std::unique_ptr<TDesktop> desktop = TDesktop::Open();
  ASSERT_TRUE(desktop);
  std::vector<std::string> clicked;
  DWORD click_thread = 0;
  TTrayLook look;
  look.Id = "castavel";
  look.Title = "视频播放远程控制服务";
  look.Menu.push_back({false, "正在监听端口：9527", [&] { clicked.push_back("status"); }});
  look.Menu.push_back({true, {}, {}});
  look.Menu.push_back({false, "退出(&x)", [&] {
                         clicked.push_back("exit");
                         click_thread = GetCurrentThreadId();
                       }});
  desktop->ShowTray(look);
  HWND tray = ThreadWindow(L"Castavel_TrayWindow");
  ASSERT_NE(tray, nullptr);

  struct TCase {
    std::vector<WPARAM> keys;
    std::vector<std::string> clicked;
  };
  const TCase cases[] = {
      {{}, {}},                          // closed without a choice
      {{'X'}, {"exit"}},                 // the access key of "退出(&x)"
      {{VK_DOWN, VK_RETURN}, {"status"}},  // the first entry
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.clicked.empty() ? "none" : c.clicked[0]);
    clicked.clear();
    TMenuReader::keys = c.keys;
    TMenuReader::items.clear();
    UINT_PTR timer = SetTimer(nullptr, 0, 50, &TMenuReader::OnTimer);
    SendMessageW(tray, kTrayCallback, 1, WM_RBUTTONUP);
    KillTimer(nullptr, timer);
    Pump();
    EXPECT_THAT(TMenuReader::items, ElementsAre(L"正在监听端口：9527", L"-", L"退出(&x)"));
    EXPECT_EQ(clicked, c.clicked);
  }
  EXPECT_EQ(click_thread, GetCurrentThreadId());

  // A left click or a mouse move shows nothing.
  SendMessageW(tray, kTrayCallback, 1, WM_LBUTTONUP);
  SendMessageW(tray, kTrayCallback, 1, WM_MOUSEMOVE);
  EXPECT_EQ(ThreadWindow(L"#32768"), nullptr);

  // After RemoveTray the callback finds no menu.
  desktop->RemoveTray();
  clicked.clear();
  SendMessageW(tray, kTrayCallback, 1, WM_RBUTTONUP);
  EXPECT_TRUE(clicked.empty());
}

// The null driver's shell takes no icon: the failure is told once on standard error
// and the program goes on.
TEST(WindowsDesktop, RefusedTrayIconIsReportedOnStandardErrorAndTheProgramRunsOn) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, write_end);
  {
    std::unique_ptr<TDesktop> desktop = TDesktop::Open();
    ASSERT_TRUE(desktop);
    TTrayLook look;
    look.Title = "视频播放远程控制服务";
    look.Menu.push_back({false, "退出(&x)", {}});
    desktop->ShowTray(look);
    HWND tray = ThreadWindow(L"Castavel_TrayWindow");
    // A taskbar that comes up later gets the icon offered again, with no new report.
    SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    desktop->RemoveTray();
  }
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(write_end);
  std::string text;
  char buffer[512];
  DWORD n = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(read_end);
  if (text.empty()) GTEST_SKIP() << "this shell took the icon (a display is there)";
  EXPECT_THAT(text, HasSubstr("castavel: cannot show the tray icon"));
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // one line, however often refused
}

// Whether the shell holds our icon: only an icon it holds can be modified.
bool ShellHoldsIcon(HWND tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// Needs a shell with a tray (run on a display): the icon comes back when a new taskbar
// announces itself, and goes with RemoveTray and with the desktop.
TEST(WindowsDesktopOnDisplay, TrayIconIsAddedAgainForANewTaskbarAndRemovedAtTheEnd) {
  std::unique_ptr<TDesktop> desktop = TDesktop::Open();
  ASSERT_TRUE(desktop);
  TTrayLook look;
  look.Title = "视频播放远程控制服务";
  look.Menu.push_back({false, "退出(&x)", {}});
  desktop->ShowTray(look);
  HWND tray = ThreadWindow(L"Castavel_TrayWindow");
  ASSERT_NE(tray, nullptr);
  if (!ShellHoldsIcon(tray)) GTEST_SKIP() << "no shell takes tray icons here (no display)";

  // The taskbar goes (Explorer ends) and a new one starts knowing no icon.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray;
  data.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(ShellHoldsIcon(tray));
  SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(ShellHoldsIcon(tray));
  // Announced again while the icon is there: still the one icon.
  SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(ShellHoldsIcon(tray));

  desktop->RemoveTray();
  EXPECT_FALSE(ShellHoldsIcon(tray));
  desktop->ShowTray(look);
  EXPECT_TRUE(ShellHoldsIcon(tray));
  desktop.reset();
  EXPECT_FALSE(ShellHoldsIcon(tray));
}

TEST(WindowsDesktopIcon, MadeFromTheProgramsPicture) {
  HICON icon = MakeProgramIcon(16);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP colour{};
  GetObjectW(info.hbmColor, sizeof colour, &colour);
  EXPECT_EQ(colour.bmWidth, 16);
  EXPECT_EQ(colour.bmHeight, 16);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
}

// Teal (or nearly teal) pixels of `icon` drawn at `size` pixels on black.
int TealPixels(HICON icon, int size) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, size, size);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECT all{0, 0, size, size};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
  int teal = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      COLORREF c = GetPixel(dc, x, y);  // scaled pictures blend a little at the edges
      teal += GetRValue(c) <= 0x20 && std::abs(GetGValue(c) - 0x80) <= 0x20 &&
              std::abs(GetBValue(c) - 0x80) <= 0x20;
    }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return teal;
}

TEST(WindowsDesktopIcon, RunTimeIconDrawsThePicture) {
  HICON icon = MakeProgramIcon(16);
  ASSERT_NE(icon, nullptr);
  EXPECT_GE(TealPixels(icon, 16), 16 * 16 / 3);
  DestroyIcon(icon);
}

#ifdef CASTAVEL_EXE
// Explorer, shortcuts and Alt+Tab show the exe's first icon resource.
TEST(WindowsDesktopIcon, ServiceExeCarriesTheProgramIcon) {
  std::wstring path = L"Z:";
  for (const char* p = CASTAVEL_EXE; *p != '\0'; ++p) path += *p == '/' ? L'\\' : wchar_t(*p);
  HMODULE exe = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr) << "cannot read " << CASTAVEL_EXE;
  EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
  for (int size : {16, 32, 48}) {
    auto icon = static_cast<HICON>(LoadImageW(exe, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    EXPECT_GE(TealPixels(icon, size), size * size / 3) << size;
    DestroyIcon(icon);
  }
  FreeLibrary(exe);
}
#endif

TEST(WindowsDesktopIcon, XpmReadAndScaledKeepingColoursAndTransparency) {
  static const char* const picture[] = {
      "4 2 3 1",
      "  c None",
      ". c #008080",
      "+ c #FFFFFF",
      " .+.",
      " ..+",
  };
  TIconPicture read = ReadXpm(picture, 6);
  ASSERT_EQ(read.Width, 4);
  ASSERT_EQ(read.Height, 2);
  EXPECT_THAT(read.Pixels, ElementsAre(0u, 0xFF008080u, 0xFFFFFFFFu, 0xFF008080u,  //
                                       0u, 0xFF008080u, 0xFF008080u, 0xFFFFFFFFu));
  TIconPicture half = ScalePicture(read, 2, 1);
  // Half transparent over teal stays teal, not darkened by the transparent black.
  EXPECT_THAT(half.Pixels, ElementsAre(0x80008080u, 0xFF80C0C0u));

  static const char* const broken[][3] = {
      {"2 1 1 1", ". c #008080", ".x"},   // a pixel without a colour
      {"2 1 1 1", ". c teal", ".."},      // a colour by name
      {"2 2 1 1", ". c #008080", ".."},   // a row missing
      {"x", "", ""},                      // no header
  };
  for (const auto& lines : broken) EXPECT_TRUE(ReadXpm(lines, 3).Pixels.empty()) << lines[0];
}

}  // namespace
}  // namespace castavel
