/*
 * Puts the desktop front on the main form. A teal splash window with the title and caption is
 * shown at once and hidden when the form's splash timer fires OnHide. A tray icon's menu routes
 * its status and exit entries to the form's click handlers, which open the status page or run
 * OnClose.
 */
#include "shell/DesktopFront.h"

namespace castavel {
namespace {

constexpr int kSplashWidth = 290;
constexpr int kSplashHeight = 124;
constexpr uint32_t kTeal = 0x008080;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr int kSplashFontPx = 19;

}  // namespace

void ShowDesktopFront(TDesktop& desktop, TfmIndex& form) {
  TSplashLook splash;
  splash.Title = kApplicationTitle;
  splash.Text = kSplashCaption;
  splash.Width = kSplashWidth;
  splash.Height = kSplashHeight;
  splash.Background = kTeal;
  splash.Foreground = kWhite;
  splash.FontPx = kSplashFontPx;
  // The form's own face first, then the CJK faces common on Linux desktops.
  splash.FontFaces = {"微软雅黑", "Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC",
                      "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback"};
  desktop.ShowSplash(splash);
  // This replaces any OnHide already set. It captures desktop by reference, so the desktop must
  // outlive every tmHideTimer call that could still fire.
  form.OnHide = [&desktop] { desktop.HideSplash(); };

  TTrayLook tray;
  tray.Id = "castavel";
  tray.Title = kApplicationTitle;
  tray.Menu.push_back({false, kStatusMenuCaption, [&form] { form.nuiStatusClick(); }});
  // The middle entry sets the flag and leaves the caption and action empty. It sits between the
  // status and exit entries.
  tray.Menu.push_back({true, {}, {}});
  tray.Menu.push_back({false, kExitMenuCaption, [&form] { form.nuiExitClick(); }});
  desktop.ShowTray(std::move(tray));
}

}  // namespace castavel
