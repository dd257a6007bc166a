// Stand-in until the Win32 splash and tray arrive: no desktop, so the service runs
// its headless front on the default (message) loop.
#include "platform/Desktop.h"

namespace castavel {

struct TDesktop::TState {};

TDesktop::TDesktop() = default;
TDesktop::~TDesktop() = default;

std::unique_ptr<TDesktop> TDesktop::Open() { return nullptr; }

std::unique_ptr<TEventLoopBackend> TDesktop::MakeLoopBackend() { return nullptr; }
void TDesktop::ShowSplash(const TSplashLook&) {}
void TDesktop::HideSplash() {}
void TDesktop::ShowTray(TTrayLook) {}
void TDesktop::RemoveTray() {}

}  // namespace castavel
