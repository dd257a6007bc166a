// The player's state: turns endpoint records into engine commands and engine
// events into reports ("!" + url as soon as a url is asked for, then "playing",
// "paused", "stopped" or "error" (the url could not be opened or played) whenever
// that changes).
//
// Borrows the engine. Not thread safe: the main thread makes every call and
// receives both events.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "platform/PlayerEndpoint.h"
#include "player/Engine.h"

namespace castavel {

inline constexpr uint32_t kPlayerCommandMessage = 3038;

class TPlayerController {
 public:
  explicit TPlayerController(TPlayerEngine& engine);
  TPlayerController(const TPlayerController&) = delete;
  TPlayerController& operator=(const TPlayerController&) = delete;

  // Plays url instead of whatever plays now.
  void Play(const std::string& url);
  void Stop();
  // Paused <-> playing; nothing while nothing plays.
  void TogglePause();
  // Asks the owner to quit (OnQuit), once.
  void Close();

  // 3038 1 1 stop, 3038 1 0 pause, 3038 0 0 close, "open <url>" play; anything else
  // is ignored. True when the record was acted on.
  bool HandleRecord(const TPlayerRecord& record);
  void HandleEvent(const TEngineEvent& event);
  // Reports the current item and status again, for a service that started later.
  void RepeatState();

  // Last reported status, empty before the first one.
  const std::string& Status() const { return status_; }
  // Url asked for last, empty before the first one.
  const std::string& Current() const { return current_; }
  bool QuitRequested() const { return quit_; }

  std::function<void(const std::string& text)> OnReport;  // UTF-8 text
  std::function<void()> OnQuit;
  // Why a url could not be opened or played (UTF-8), for the player's stderr.
  std::function<void(const std::string& text)> OnProblem;

 private:
  void Report(const std::string& text);
  void Problem(const std::string& text);
  void UpdateStatus();

  TPlayerEngine& engine_;
  std::string loading_url_;  // url of the latest Play
  // Entries of the latest Play have ids from here on (a playlist adds later ones);
  // anything older was replaced or stopped and must not count as playing.
  int64_t accept_from_id_ = std::numeric_limits<int64_t>::max();
  bool pending_ = false;    // the latest Play has neither started nor failed yet
  int64_t started_id_ = 0;  // entry of the last StartFile
  int64_t loaded_id_ = 0;   // entry that plays now, 0 when none
  bool paused_ = false;
  bool idle_ = true;
  bool failed_ = false;  // the latest url could not be opened or played
  bool quit_ = false;
  std::string current_;
  std::string status_;
};

}  // namespace castavel
