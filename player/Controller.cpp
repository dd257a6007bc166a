#include "player/Controller.h"

namespace castavel {

TPlayerController::TPlayerController(TPlayerEngine& engine) : engine_(engine) {}

// The url is reported before it is opened, so the service's current item is the
// one asked for even when opening it fails or takes long.
void TPlayerController::Play(const std::string& url) {
  current_ = url;
  Report("!" + current_);
  failed_ = false;
  int64_t id = engine_.Load(url);
  if (id <= 0) {  // refused: what played before goes on, but the url failed
    Problem("cannot play " + url + ": the engine refused it");
    status_ = "error";
    Report(status_);
    return;
  }
  loading_url_ = url;
  accept_from_id_ = id;
  pending_ = true;
}

void TPlayerController::Stop() {
  pending_ = false;
  failed_ = false;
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
      failed_ = false;
      UpdateStatus();
      break;
    case TKind::EndFile: {
      bool failed = false;
      if (event.EntryId == loaded_id_) {
        loaded_id_ = 0;
        failed = event.Failed;
      }
      // The latest url ended before anything of it played: missing, unreadable,
      // not media, an empty folder or playlist, an address that does not answer.
      if (pending_ && event.EntryId >= accept_from_id_ && event.RedirectCount == 0) {
        pending_ = false;
        failed = true;
      }
      if (failed) {
        failed_ = true;
        Problem("cannot play " + loading_url_ + ": " +
                (event.ErrorText.empty() ? std::string("nothing in it could be played")
                                         : event.ErrorText));
      }
      UpdateStatus();
      break;
    }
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

void TPlayerController::Problem(const std::string& text) {
  if (OnProblem) OnProblem(text);
}

// While the latest item is still being opened, and between the items of a
// playlist, the status holds: no "stopped" flickers out when one item replaces
// another, and no "playing" before an item that then fails.
void TPlayerController::UpdateStatus() {
  if (pending_) return;
  std::string status;
  if (loaded_id_ != 0) {
    status = paused_ ? "paused" : "playing";
  } else if (failed_) {
    status = "error";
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
