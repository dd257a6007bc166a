// Entry of the service: one copy per user, the main form's logic on the main
// thread's event loop. With a display, the desktop front (splash, tray icon) on
// GLib's main context; without one, headless. The tray's exit entry, SIGINT, SIGTERM
// or SIGHUP stop it. Exits 0 in every case.
#include "net/USender.h"
#include "platform/Desktop.h"
#include "platform/EventLoop.h"
#include "platform/SingleInstance.h"
#include "platform/StandardError.h"
#include "shell/DesktopFront.h"
#include "shell/UMain.h"

int main() {
  using namespace castavel;
  IgnoreBrokenPipes();
  // Before any thread starts, so the signals wait for the loop and reach only it.
  BlockTerminationSignals();

  TProcessTrace trace;
  TSingleInstanceLock lock = TryLockSingleInstance(kSingleInstanceName);
  if (lock.State() != TInstanceLockState::HeldByAnotherCopy) {
    std::unique_ptr<TDesktop> desktop = TDesktop::Open();
    TEventLoop loop(desktop ? desktop->MakeLoopBackend() : nullptr);
    loop.StopOnTerminationSignals();
    TfmIndex form(loop);
    form.OnClose = [&loop] { loop.Quit(); };
    form.FormCreate();
    if (desktop) ShowDesktopFront(*desktop, form);
    int splash = loop.AddTimer(kSplashMs, [&form] { form.tmHideTimer(); }, false);
    loop.Run();
    loop.RemoveTimer(splash);
    if (desktop) desktop->RemoveTray();
    form.FormDestroy();
  } else {
    WriteStandardError("castavel: already running");
  }
  ClearPlayerState();
  trace.Stop();
  return 0;
}
