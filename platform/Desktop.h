// The desktop: a borderless splash window and a tray icon with a context menu.
//
// On Linux: a display opened through GTK 3, GLib's main context as the event loop; the
// tray icon is a StatusNotifierItem on the session bus with its menu exported over
// com.canonical.dbusmenu; when no StatusNotifierWatcher owns its name (or there is no
// session bus) the classic XEmbed system tray shows it instead.
// On Windows: a WS_POPUP splash and a Shell_NotifyIconW icon with a TrackPopupMenu
// menu, on the calling thread's message loop (the default event loop there). An icon
// the shell refuses is reported on standard error and offered again; the program
// runs on without it.
//
// Threads: main thread only. Callbacks (menu entries) run on the main thread from
// the loop made by MakeLoopBackend() (Linux) or the default loop (Windows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/EventLoop.h"

namespace castavel {

// Texts are UTF-8.
struct TSplashLook {
  std::string Title;
  std::string Text;  // one label filling the window, centred both ways
  int Width = 0;     // client area in pixels
  int Height = 0;
  uint32_t Background = 0;  // 0xRRGGBB
  uint32_t Foreground = 0;
  int FontPx = 0;
  std::vector<std::string> FontFaces;  // the first one installed wins
};

// A menu entry: a separator, or a label with its action. A "&" in the label marks
// the next letter as the entry's access key ("&&" is a plain "&").
struct TTrayEntry {
  bool Separator = false;
  std::string Label;
  std::function<void()> OnClick;
};

struct TTrayLook {
  std::string Id;       // a short name without blanks
  std::string Title;    // also the tooltip
  std::vector<TTrayEntry> Menu;
};

class TDesktop {
 public:
  // Opens the display named by the environment; nullptr when there is none. Windows
  // always has one (nullptr only when its windows cannot be made).
  static std::unique_ptr<TDesktop> Open();
  ~TDesktop();
  TDesktop(const TDesktop&) = delete;
  TDesktop& operator=(const TDesktop&) = delete;

  // The loop for this desktop: GLib's default main context, one at a time (Linux);
  // nullptr on Windows, where the default loop already is the message loop.
  std::unique_ptr<TEventLoopBackend> MakeLoopBackend();

  // Shows the splash window, centred on the screen; it maps once the loop runs.
  void ShowSplash(const TSplashLook& look);
  // Hides it for good.
  void HideSplash();

  // Shows the tray icon with the program's own icon, status active.
  void ShowTray(TTrayLook look);
  void RemoveTray();

 private:
  TDesktop();
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace castavel
