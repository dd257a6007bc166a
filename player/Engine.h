// What the player needs of a playback engine. TMpvEngine is the real one; tests
// drive TPlayerController with a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace castavel {

struct TEngineEvent {
  enum class TKind {
    StartFile,     // EntryId starts loading
    FileLoaded,    // the item of the last StartFile plays
    EndFile,       // EntryId ended (stopped, replaced, at its end or failed)
    PauseChanged,  // Flag: paused
    IdleChanged,   // Flag: nothing loaded and nothing about to be
    Shutdown,      // the engine is going away (its window was closed, for example)
  };
  TKind Kind = TKind::Shutdown;
  int64_t EntryId = 0;
  bool Flag = false;
  // EndFile of a playlist that was expanded into entries
  // RedirectFirstId .. RedirectFirstId + RedirectCount - 1.
  int64_t RedirectFirstId = 0;
  int RedirectCount = 0;
  // EndFile: the item could not be opened or played; ErrorText says why.
  bool Failed = false;
  std::string ErrorText;
};

// Owned by the player's main loop; every call on the main thread.
class TPlayerEngine {
 public:
  virtual ~TPlayerEngine() = default;
  // Replaces whatever plays by url, unpaused. The new entry's id (> 0; ids grow),
  // or 0 when the engine refused the command.
  virtual int64_t Load(const std::string& url) = 0;
  virtual void Stop() = 0;
  virtual void TogglePause() = 0;
  // Readable when TakeEvents() has something.
  virtual int WakeupHandle() const = 0;
  // Every event pending now, in order.
  virtual std::vector<TEngineEvent> TakeEvents() = 0;
};

}  // namespace castavel
