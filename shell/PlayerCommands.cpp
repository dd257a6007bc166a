// The player command group: six route items that start and command the companion
// player, and the state it reports back.
#include <cerrno>
#include <mutex>

#include "platform/PlayerEndpoint.h"
#include "platform/Process.h"
#include "platform/ProgramPath.h"
#include "platform/StandardError.h"
#include "platform/TextCodec.h"
#include "shell/UMain.h"

namespace castavel {
namespace {

// A single lock covers all three strings, so PlayerStatusAndCurrent never pairs a status with a
// current item from another report. The report handler writes them, and the route handlers read
// them from worker threads.
std::mutex g_player_mutex;
std::string g_player_status;   // guarded by g_player_mutex
std::string g_player_current;  // guarded by g_player_mutex
std::string g_player_exe;      // guarded by g_player_mutex

// A handle of 0 means no player window was found, and nothing is posted. The reply still reads
// like "STOP: 0", and the page's sent() treats a trailing ": 0" as "player not running".
void PostCommand(TResponse& response, const char* label, uint32_t wparam, uint32_t lparam) {
  uint32_t handle = FindPlayerWindow(kPlayerWindowClass);
  if (handle != 0) PostPlayerMessage(kPlayerWindowClass, handle, WM_PLAYER_COMMAND, wparam, lparam);
  response.WriteLine(std::string(label) + ": " + std::to_string(handle));
}

}  // namespace

void SetPlayerStatus(const std::string& status) {
  std::lock_guard lock(g_player_mutex);
  g_player_status = status;
}

void SetPlayerCurrent(const std::string& current) {
  std::lock_guard lock(g_player_mutex);
  g_player_current = current;
}

std::string PlayerStatus() {
  std::lock_guard lock(g_player_mutex);
  return g_player_status;
}

std::string PlayerCurrent() {
  std::lock_guard lock(g_player_mutex);
  return g_player_current;
}

std::pair<std::string, std::string> PlayerStatusAndCurrent() {
  std::lock_guard lock(g_player_mutex);
  return {g_player_status, g_player_current};
}

std::string PlayerExe() {
  std::lock_guard lock(g_player_mutex);
  return g_player_exe;
}

void ClearPlayerState() {
  std::lock_guard lock(g_player_mutex);
  g_player_status.clear();
  g_player_current.clear();
  g_player_exe.clear();
}

void TLinuxItem_Player::Initialize() {
  TLinuxItem::Initialize();
  {
    std::lock_guard lock(g_player_mutex);
    g_player_status = "closed";
    // The exe path is set once here, before the child routes are registered, so Play never reads
    // it empty while the group is live.
    g_player_exe = WideToAnsi(AppPath()) + "bin" + kPathSeparator + "Lumivex" +
                   std::string(kExecutableSuffix);
  }
  RegisterItem<TLinuxItem_Player_Play>(*this, "play.do");
  RegisterItem<TLinuxItem_Player_Stop>(*this, "stop.do");
  RegisterItem<TLinuxItem_Player_Pause>(*this, "pause.do");
  RegisterItem<TLinuxItem_Player_Status>(*this, "status.do");
  RegisterItem<TLinuxItem_Player_Current>(*this, "current.do");
  RegisterItem<TLinuxItem_Player_Close>(*this, "close.do");
}

void TLinuxItem_Player_Play::DoGet(TRequest& request, TResponse& response) {
  std::string url = WideToAnsi(request.GetParamW("url"));
  // An empty url gets a plain message and starts nothing. The page never sends one, because it
  // checks the trimmed input first.
  if (url.empty()) {
    response.WriteLine("[url] is null.");
    return;
  }
  // The url goes to the player as its one argument; no shell ever sees it. The
  // player shares the service's stderr, so its reasons land where the service's do.
  const std::string exe = PlayerExe();
  // The reply is "OK" and the url whether or not StartProgram succeeded. A failure is visible only
  // on the shared stderr.
  if (!StartProgram(exe, url, TChildStderr::Shared))
    WriteStandardError(DescribeFailure("cannot start the player " + exe, errno));
  response.WriteLine("OK");
  response.WriteLine(url);
}

void TLinuxItem_Player_Stop::DoGet(TRequest&, TResponse& response) {
  // Each command differs only in its wparam/lparam pair: stop is 1,1, pause is 1,0 and close is
  // 0,0. The player interprets these values.
  PostCommand(response, "STOP", 1, 1);
}

void TLinuxItem_Player_Pause::DoGet(TRequest&, TResponse& response) {
  PostCommand(response, "PAUSE", 1, 0);
}

void TLinuxItem_Player_Close::DoGet(TRequest&, TResponse& response) {
  PostCommand(response, "CLOSE", 0, 0);
}

void TLinuxItem_Player_Status::DoGet(TRequest&, TResponse& response) {
  auto [status, current] = PlayerStatusAndCurrent();
  // With status "playing" and current "/v/a.mkv", the reply is "playing /v/a.mkv". The page's
  // show() splits it back at the first space after the state word.
  if (status == "playing" || status == "paused") status += " " + current;
  response.Write(status);
}

void TLinuxItem_Player_Current::DoGet(TRequest&, TResponse& response) {
  response.Write(PlayerCurrent());
}

}  // namespace castavel
