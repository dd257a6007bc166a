// A stand-in for the service's desktop front on Windows: the same splash, hidden
// after 1000 ms, and the same tray menu, whose status entry opens the status page
// through the shell and whose exit entry ends the program with exit code 0. The
// desktop tests drive it (and castavel.exe) from outside through the display.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/Desktop.h"

namespace {

constexpr const char* kTitle = "视频播放远程控制服务";
constexpr const wchar_t* kStatusPage = L"http://127.0.0.1:9527/bin/index.do";
constexpr UINT_PTR kHideTimer = 1;
constexpr UINT kSplashMs = 1000;

castavel::TDesktop* g_desktop = nullptr;

void CALLBACK OnHideTimer(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  if (g_desktop != nullptr) g_desktop->HideSplash();
}

}  // namespace

int main() {
  using namespace castavel;
  std::unique_ptr<TDesktop> desktop = TDesktop::Open();
  if (!desktop) {
    std::fprintf(stderr, "probe: no desktop\n");
    return 3;
  }
  g_desktop = desktop.get();

  TSplashLook splash;
  splash.Title = kTitle;
  splash.Text = "视频远程播放服务";
  splash.Width = 290;
  splash.Height = 124;
  splash.Background = 0x008080;
  splash.Foreground = 0xFFFFFF;
  splash.FontPx = 19;
  splash.FontFaces = {"微软雅黑", "Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC",
                      "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback"};
  desktop->ShowSplash(splash);

  TTrayLook tray;
  tray.Id = "castavel";
  tray.Title = kTitle;
  tray.Menu.push_back({false, "正在监听端口：9527", [] {
                         ShellExecuteW(nullptr, L"open", kStatusPage, nullptr, nullptr, SW_HIDE);
                       }});
  tray.Menu.push_back({true, {}, {}});
  tray.Menu.push_back({false, "退出(&x)", [] { PostQuitMessage(0); }});
  desktop->ShowTray(std::move(tray));
  SetTimer(nullptr, kHideTimer, kSplashMs, &OnHideTimer);

  MSG message;
  int result;
  while ((result = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  desktop->RemoveTray();
  g_desktop = nullptr;
  return result < 0 ? 1 : static_cast<int>(message.wParam);
}
