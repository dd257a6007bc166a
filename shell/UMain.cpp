// The main form's logic: start-up, shutdown, the splash timer, the tray menu's
// actions and the player's reports.
#include "shell/UMain.h"

#include "platform/EventLoop.h"
#include "platform/PlayerEndpoint.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/StandardError.h"

namespace castavel {
namespace {

// The reports steer what status.do tells every client, so only local senders count.
bool IsLoopbackSender(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

TfmIndex::TfmIndex(TEventLoop& loop, std::string config_dir)
    : loop_(loop), config_dir_(std::move(config_dir)) {}

TfmIndex::~TfmIndex() {
  if (created_) FormDestroy();
  UnwatchPlayer();
}

void TfmIndex::FormCreate() {
  Home = std::make_unique<THome>(config_dir_, &loop_);
  Messenger = std::make_unique<TSender>(kMessengerDefaultPort, &loop_);
  Messenger->OnDatagram = [this](TSender& sender, const TSenderItem& item) {
    PlayerReport(sender, item);
  };
  RegisterServiceItems(*Home->Linux->Root);
  Home->Linux->SetPrefix(kRoutePrefix);
  Home->Listen(kWebPort);
  Messenger->Open(kMessengerPort);
  if (!Messenger->Opened())
    WriteStandardError(DescribeFailure("cannot bind UDP port " + std::to_string(kMessengerPort) +
                                           " for the player's reports",
                                       Messenger->LastOsError));
  created_ = true;
  WatchPlayer();
}

void TfmIndex::FormDestroy() {
  if (!created_) return;
  created_ = false;
  Messenger->Close();
  UnwatchPlayer();
  Home->Stop();
  Messenger.reset();
  Home.reset();
}

void TfmIndex::tmHideTimer() {
  if (!Visible) return;
  Visible = false;
  if (OnHide) OnHide();
}

void TfmIndex::nuiStatusClick() { OpenInBrowser(kStatusPageAddress); }

void TfmIndex::nuiExitClick() {
  if (OnClose) OnClose();
}

void TfmIndex::PlayerReport(TSender&, const TSenderItem& item) {
  if (item.Data.empty() || !IsLoopbackSender(item.Host)) return;
  std::string text = item.Data.substr(0, item.Data.find('\0'));
  if (!text.empty() && text[0] == '!')
    SetPlayerCurrent(text.substr(1));
  else
    SetPlayerStatus(text);
  WatchPlayer();
}

void TfmIndex::WatchPlayer() {
  if (player_watch_ || !created_) return;
  uint32_t handle = FindPlayerWindow(kPlayerWindowClass);
  uint32_t pid = handle == 0 ? 0 : PlayerProcessId(handle);
  if (pid == 0) return;
  std::unique_ptr<TProcessExitWatch> watch = TProcessExitWatch::Open(pid);
  // The endpoint must still be served by that process once it is held, so that a
  // process id reused meanwhile is never the one watched.
  if (!watch || FindPlayerWindow(kPlayerWindowClass) != handle || PlayerProcessId(handle) != pid) return;
  player_watch_ = std::move(watch);
  player_watch_id_ = loop_.Watch(player_watch_->Handle(), [this] { PlayerEnded(); });
}

void TfmIndex::PlayerEnded() {
  UnwatchPlayer();
  // A player that took over meanwhile reports its own state.
  WatchPlayer();
  if (!player_watch_ && PlayerStatus() != "closed") SetPlayerStatus("closed");
}

void TfmIndex::UnwatchPlayer() {
  if (player_watch_id_ > 0) loop_.Unwatch(player_watch_id_);
  player_watch_id_ = -1;
  player_watch_.reset();
}

}  // namespace castavel
