#include "player/Controller.h"

namespace castavel {

TPlayerController::TPlayerController(TPlayerEngine& engine) : engine_(engine) {}

void TPlayerController::Play(const std::string& url) {
  int64_t id = engine_.Load(url);
  if (id <= 0) {  // refused: what played before goes on
    UpdateStatus();
    return;
  }
  loading_url_ = url;
  accept_from_id_ = id;
  pending_ = true;
}

void TPlayerController::Stop() {
  pending_ = false;
  accept_from_id_ = std::numeric_limits<int64_t>::max();
  engine_.Stop();
  UpdateStatus();
}

void TPlayerController::TogglePause() {
  if (loaded_id_ == 0 && !pending_) return;
  engine_.TogglePause();
}

void TPlayerController::Close() {
  if (quit_) return;
  quit_ = true;
  if (OnQuit) OnQuit();
}

bool TPlayerController::HandleRecord(const TPlayerRecord& record) {
  if (quit_) return false;
  if (record.Kind == TPlayerRecord::TKind::Open) {
    Play(record.Url);
    return true;
  }
  if (record.Message != kPlayerCommandMessage) return false;
  if (record.WParam == 1 && record.LParam == 1) {
    Stop();
  } else if (record.WParam == 1 && record.LParam == 0) {
    TogglePause();
  } else if (record.WParam == 0 && record.LParam == 0) {
    Close();
  } else {
    return false;
  }
  return true;
}

void TPlayerController::HandleEvent(const TEngineEvent& event) {
  using TKind = TEngineEvent::TKind;
  switch (event.Kind) {
    case TKind::StartFile:
      started_id_ = event.EntryId;
      break;
    case TKind::FileLoaded:
      if (started_id_ == 0 || started_id_ < accept_from_id_) break;  // replaced or stopped
      loaded_id_ = started_id_;
      pending_ = false;
      current_ = loading_url_;
      Report("!" + current_);
      UpdateStatus();
      break;
    case TKind::EndFile:
      if (event.EntryId == loaded_id_) loaded_id_ = 0;
      if (pending_ && event.EntryId >= accept_from_id_ && event.RedirectCount == 0)
        pending_ = false;  // the latest item failed
      UpdateStatus();
      break;
    case TKind::PauseChanged:
      paused_ = event.Flag;
      UpdateStatus();
      break;
    case TKind::IdleChanged:
      idle_ = event.Flag;
      UpdateStatus();
      break;
    case TKind::Shutdown:
      Close();
      break;
  }
}

void TPlayerController::RepeatState() {
  if (!current_.empty()) Report("!" + current_);
  if (!status_.empty()) Report(status_);
}

void TPlayerController::Report(const std::string& text) {
  if (OnReport) OnReport(text);
}

// While the latest item is still being opened, and between the items of a
// playlist, the status holds: no "stopped" flickers out when one item replaces
// another, and no "playing" before an item that then fails.
void TPlayerController::UpdateStatus() {
  if (pending_) return;
  std::string status;
  if (loaded_id_ != 0) {
    status = paused_ ? "paused" : "playing";
  } else if (idle_) {
    status = "stopped";
  } else {
    return;
  }
  if (status == status_) return;
  status_ = status;
  Report(status_);
}

}  // namespace castavel
