// Headless entry of the service: one copy per user, the main form's logic on the
// main thread's event loop, SIGINT or SIGTERM to stop. Exits 0 in every case.
#include <csignal>

#include "net/USender.h"
#include "platform/EventLoop.h"
#include "platform/SingleInstance.h"
#include "platform/StandardError.h"
#include "shell/UMain.h"

int main() {
  using namespace castavel;
  std::signal(SIGPIPE, SIG_IGN);
  TEventLoop loop;
  // Before any thread starts, so the signals reach only the loop.
  loop.StopOnTerminationSignals();

  TProcessTrace trace;
  TSingleInstanceLock lock = TryLockSingleInstance(kSingleInstanceName);
  if (lock.State() != TInstanceLockState::HeldByAnotherCopy) {
    TfmIndex form(loop);
    form.OnClose = [&loop] { loop.Quit(); };
    form.FormCreate();
    int splash = loop.AddTimer(kSplashMs, [&form] { form.tmHideTimer(); }, false);
    loop.Run();
    loop.RemoveTimer(splash);
    form.FormDestroy();
  } else {
    WriteStandardError("castavel: already running");
  }
  ClearPlayerState();
  trace.Stop();
  return 0;
}
