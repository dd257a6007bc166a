// The service shell: the main form's logic (start-up, shutdown, the splash timer and
// the tray menu's actions), the player command group and the remote-control page that
// it registers. The logic does not depend on a window; the entry owns a TfmIndex and
// drives its handlers, and the front in use (headless, or the desktop's in
// DesktopFront.h) provides OnHide and OnClose.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/USender.h"
#include "web/Vantoril.h"

namespace castavel {

class TEventLoop;
class TProcessExitWatch;

inline constexpr const char* kSingleInstanceName = "Castavel_20140110";
inline constexpr const char* kApplicationTitle = "视频播放远程控制服务";  // UTF-8, for a desktop front
inline constexpr const char* kSplashCaption = "视频远程播放服务";
inline constexpr const char* kStatusMenuCaption = "正在监听端口：9527";
inline constexpr const char* kExitMenuCaption = "退出(&x)";
inline constexpr const char* kWebPort = "9527";
inline constexpr uint16_t kMessengerPort = 9527;
inline constexpr uint16_t kMessengerDefaultPort = 19800;
inline constexpr const char* kPlayerGroupName = "player";
inline constexpr const char* kRemotePageName = "remote.do";
inline constexpr const char* kRoutePrefix = "/bin";
inline constexpr const char* kStatusPageAddress = "http://127.0.0.1:9527/bin/index.do";
inline constexpr int kSplashMs = 1000;

// The main form. Owns the web host and the messenger between FormCreate and
// FormDestroy. Main thread only; the event loop is borrowed and must outlive it.
class TfmIndex {
 public:
  // `config_dir`: where home.xml lives (empty: beside the program).
  explicit TfmIndex(TEventLoop& loop, std::string config_dir = {});
  ~TfmIndex();  // FormDestroy when it has not run
  TfmIndex(const TfmIndex&) = delete;
  TfmIndex& operator=(const TfmIndex&) = delete;

  void FormCreate();
  void FormDestroy();
  void tmHideTimer();
  void nuiStatusClick();
  void nuiExitClick();
  // The messenger's datagram handler: stores the player's reported status or item.
  void PlayerReport(TSender& sender, const TSenderItem& item);
  // Finds the player serving the endpoint, when none is watched yet, and watches its
  // process: when it ends without having reported "closed", the status becomes
  // "closed". Runs at start-up (a player left by an earlier copy is picked up) and on
  // each report until a player is found.
  void WatchPlayer();

  std::unique_ptr<THome> Home;
  std::unique_ptr<TSender> Messenger;
  bool Visible = true;                // the splash is showing
  std::function<void()> OnHide;      // the front hides its splash window
  std::function<void()> OnClose;     // the front closes the main window (ends the loop)

 private:
  void PlayerEnded();
  void UnwatchPlayer();

  TEventLoop& loop_;
  std::string config_dir_;
  bool created_ = false;
  std::unique_ptr<TProcessExitWatch> player_watch_;
  int player_watch_id_ = -1;  // the loop's watch on player_watch_
};

// ---- the player command group ----

inline constexpr const char* kPlayerWindowClass = "TfmVideoPlayer_20132014";
inline constexpr uint32_t WM_PLAYER_COMMAND = 3038;  // WM_USER + 2014

// The player's last reported state, shared by the report handler (main thread) and
// the command handlers (worker threads) under one lock.
void SetPlayerStatus(const std::string& status);
void SetPlayerCurrent(const std::string& current);
std::string PlayerStatus();
std::string PlayerCurrent();
// Status and current item read in one step under the lock.
std::pair<std::string, std::string> PlayerStatusAndCurrent();
std::string PlayerExe();
// Clears the three texts; run once at the very end of the process.
void ClearPlayerState();

class TLinuxItem_Player : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void Initialize() override;
};

class TLinuxItemPlayer : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
};

class TLinuxItem_Player_Play : public TLinuxItemPlayer {
 public:
  using TLinuxItemPlayer::TLinuxItemPlayer;
  void DoGet(TRequest& request, TResponse& response) override;
};

class TLinuxItem_Player_Stop : public TLinuxItemPlayer {
 public:
  using TLinuxItemPlayer::TLinuxItemPlayer;
  void DoGet(TRequest& request, TResponse& response) override;
};

class TLinuxItem_Player_Pause : public TLinuxItemPlayer {
 public:
  using TLinuxItemPlayer::TLinuxItemPlayer;
  void DoGet(TRequest& request, TResponse& response) override;
};

class TLinuxItem_Player_Status : public TLinuxItemPlayer {
 public:
  using TLinuxItemPlayer::TLinuxItemPlayer;
  void DoGet(TRequest& request, TResponse& response) override;
};

class TLinuxItem_Player_Current : public TLinuxItemPlayer {
 public:
  using TLinuxItemPlayer::TLinuxItemPlayer;
  void DoGet(TRequest& request, TResponse& response) override;
};

class TLinuxItem_Player_Close : public TLinuxItemPlayer {
 public:
  using TLinuxItemPlayer::TLinuxItemPlayer;
  void DoGet(TRequest& request, TResponse& response) override;
};

// ---- the remote-control page ----

// Answers GET and POST alike with the page (HTML in the host's charset).
class TLinuxItem_Remote : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest& request, TResponse& response) override;
};

// The page in UTF-8, declaring `charset` in its meta element.
std::string RemotePageText(std::string_view charset);

// Registers the service's items under the route tree's root in listing order: the
// player group, then the remote-control page. Main thread, before listening.
void RegisterServiceItems(TLinuxItem& root);

}  // namespace castavel
