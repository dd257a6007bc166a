// The playback engine on libmpv. Urls go to the engine only as an argument of its
// load command, never as an option, so a url such as "--help" is just a file name
// that does not exist. No user configuration, script, hook or downloader is used.
//
// Owns the engine handle and its wake-up pipe. Create, every call and destruction
// on the main thread; the engine's own threads only write the wake-up pipe.
#pragma once

#include <memory>
#include <string>

#include "player/Engine.h"

struct mpv_handle;

namespace castavel {

struct TMpvSettings {
  bool NullOutput = false;  // no video and no audio output at all (tests)
  bool HasDisplay = false;  // a fullscreen window; otherwise no video output
  std::string WindowClass;  // X11 instance name and Wayland app id
};

class TMpvEngine : public TPlayerEngine {
 public:
  // nullptr when the engine cannot be made; *error then says why.
  static std::unique_ptr<TMpvEngine> Create(const TMpvSettings& settings, std::string* error);
  ~TMpvEngine() override;
  TMpvEngine(const TMpvEngine&) = delete;
  TMpvEngine& operator=(const TMpvEngine&) = delete;

  int64_t Load(const std::string& url) override;
  void Stop() override;
  void TogglePause() override;
  int WakeupHandle() const override { return wake_read_; }
  std::vector<TEngineEvent> TakeEvents() override;

 private:
  TMpvEngine() = default;
  static void Wake(void* self);

  mpv_handle* mpv_ = nullptr;  // owned
  int wake_read_ = -1;         // owned
  int wake_write_ = -1;        // owned; written from the engine's threads
};

}  // namespace castavel
