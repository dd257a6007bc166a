/*
 * Implements TPlayerEngine on libmpv. Create makes a non-blocking, close-on-exec pipe, then the
 * mpv handle with options that keep it away from user files and external code, then output options
 * chosen by the settings. Only after those does it initialize mpv and observe pause and
 * idle-active. mpv calls Wake from its own thread when events queue up, and the byte Wake writes
 * makes the pipe's read end readable. The main thread then calls TakeEvents, which empties the
 * pipe and turns every queued mpv event into a TEngineEvent.
 */
#include "player/MpvEngine.h"

#include <fcntl.h>
#include <mpv/client.h>
#include <unistd.h>

#include <cstring>

namespace castavel {
namespace {

struct TOption {
  const char* name;
  const char* value;
};

// Without these the engine could read the user's files or run code for a url.
constexpr TOption kRequiredOptions[] = {
    {"config", "no"},              // no mpv.conf, input.conf, scripts directory
    {"load-scripts", "no"},
    {"ytdl", "no"},                // no external downloader
    {"load-stats-overlay", "no"},
    {"load-osd-console", "no"},
    {"load-auto-profiles", "no"},
    {"osc", "no"},
    {"resume-playback", "no"},     // reads the user's watch-later files
    {"save-position-on-quit", "no"},
    {"input-terminal", "no"},
    {"terminal", "no"},
    {"idle", "yes"},               // stay after the end of an item or a failed one
    {"keep-open", "no"},
    {"audio-fallback-to-null", "yes"},
};

}  // namespace

std::unique_ptr<TMpvEngine> TMpvEngine::Create(const TMpvSettings& settings, std::string* error) {
  // Returns nullptr, and the reason when error is given; the unique_ptr then destroys the
  // half-built engine, which releases whatever it already holds.
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  std::unique_ptr<TMpvEngine> engine(new TMpvEngine());
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::strerror(errno));
  engine->wake_read_ = pipe_fds[0];
  engine->wake_write_ = pipe_fds[1];

  engine->mpv_ = mpv_create();
  if (engine->mpv_ == nullptr) return fail("the playback engine could not be created");
  mpv_handle* mpv = engine->mpv_;
  // Every required option must be accepted; any refusal aborts creation before mpv_initialize.
  for (const TOption& option : kRequiredOptions) {
    int result = mpv_set_option_string(mpv, option.name, option.value);
    if (result < 0)
      return fail(std::string("option ") + option.name + ": " + mpv_error_string(result));
  }
  std::vector<TOption> output;
  // NullOutput turns off both video and audio. With a display, video goes fullscreen with keyboard
  // bindings. Otherwise only video is off.
  if (settings.NullOutput) {
    output = {{"vo", "null"}, {"ao", "null"}};
  } else if (settings.HasDisplay) {
    output = {{"fullscreen", "yes"}, {"input-default-bindings", "yes"}, {"input-vo-keyboard", "yes"}};
  } else {
    output = {{"vo", "null"}};
  }
  for (const TOption& option : output) {
    int result = mpv_set_option_string(mpv, option.name, option.value);
    if (result < 0)
      return fail(std::string("option ") + option.name + ": " + mpv_error_string(result));
  }
  if (!settings.WindowClass.empty()) {
    // Either may be missing from an engine built without that window system.
    mpv_set_option_string(mpv, "x11-name", settings.WindowClass.c_str());
    mpv_set_option_string(mpv, "wayland-app-id", settings.WindowClass.c_str());
  }
  // Options must be set before this call; the observers and the wakeup callback are added after
  // it.
  if (int result = mpv_initialize(mpv); result < 0)
    return fail(std::string("the playback engine did not start: ") + mpv_error_string(result));
  mpv_observe_property(mpv, 0, "pause", MPV_FORMAT_FLAG);
  mpv_observe_property(mpv, 0, "idle-active", MPV_FORMAT_FLAG);
  // The callback receives the raw engine pointer, and the destructor removes it before the engine
  // goes away.
  mpv_set_wakeup_callback(mpv, &TMpvEngine::Wake, engine.get());
  return engine;
}

TMpvEngine::~TMpvEngine() {
  if (mpv_ != nullptr) {
    // Clearing the callback first keeps mpv's thread from writing into the pipe that is closed
    // below.
    mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
    mpv_terminate_destroy(mpv_);
  }
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

void TMpvEngine::Wake(void* self) {
  // Runs on mpv's thread. The pipe is non-blocking, so the write fails instead of waiting when the
  // pipe is full, and the result is ignored.
  char byte = 1;
  // A full pipe already wakes the loop.
  [[maybe_unused]] ssize_t n = write(static_cast<TMpvEngine*>(self)->wake_write_, &byte, 1);
}

int64_t TMpvEngine::Load(const std::string& url) {
  // Unpausing first makes the new item start playing, as Load promises.
  mpv_set_property_string(mpv_, "pause", "no");
  const char* args[] = {"loadfile", url.c_str(), "replace", nullptr};
  mpv_node result {};
  // A refused command returns 0; otherwise the answer is a map whose playlist_entry_id is the new
  // entry's id.
  if (mpv_command_ret(mpv_, args, &result) < 0) return 0;
  int64_t id = 0;
  if (result.format == MPV_FORMAT_NODE_MAP) {
    for (int i = 0; i < result.u.list->num; ++i) {
      const mpv_node& value = result.u.list->values[i];
      if (std::strcmp(result.u.list->keys[i], "playlist_entry_id") == 0 &&
          value.format == MPV_FORMAT_INT64)
        id = value.u.int64;
    }
  }
  // Frees what mpv allocated for result once the command has succeeded, whether or not an id was
  // found.
  mpv_free_node_contents(&result);
  // If this property cannot be read either, id keeps its value and the non-positive result goes
  // back to the caller.
  if (id <= 0) {
    // Older engines answer nothing; the replaced playlist holds just this entry.
    mpv_get_property(mpv_, "playlist/0/id", MPV_FORMAT_INT64, &id);
  }
  return id;
}

void TMpvEngine::Stop() {
  const char* args[] = {"stop", nullptr};
  mpv_command(mpv_, args);
}

void TMpvEngine::TogglePause() {
  const char* args[] = {"cycle", "pause", nullptr};
  mpv_command(mpv_, args);
}

std::vector<TEngineEvent> TMpvEngine::TakeEvents() {
  // Empty the pipe first: an event that comes after this writes it again.
  char drain[64];
  // The read end is non-blocking, so the loop stops when the pipe is empty instead of waiting.
  while (read(wake_read_, drain, sizeof drain) > 0) {
  }
  std::vector<TEngineEvent> events;
  for (;;) {
    // With a timeout of 0 this returns MPV_EVENT_NONE at once when the queue is empty.
    mpv_event* event = mpv_wait_event(mpv_, 0);
    if (event->event_id == MPV_EVENT_NONE) break;
    TEngineEvent out;
    switch (event->event_id) {
      case MPV_EVENT_START_FILE:
        out.Kind = TEngineEvent::TKind::StartFile;
        out.EntryId = static_cast<mpv_event_start_file*>(event->data)->playlist_entry_id;
        break;
      case MPV_EVENT_FILE_LOADED:
        // FileLoaded carries no entry id; TPlayerController pairs it with the last StartFile.
        out.Kind = TEngineEvent::TKind::FileLoaded;
        break;
      case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(event->data);
        out.Kind = TEngineEvent::TKind::EndFile;
        out.EntryId = end->playlist_entry_id;
        // A playlist expanded into entries reports the first new id and the number of entries.
        if (end->reason == MPV_END_FILE_REASON_REDIRECT) {
          out.RedirectFirstId = end->playlist_insert_id;
          out.RedirectCount = end->playlist_insert_num_entries;
        }
        if (end->reason == MPV_END_FILE_REASON_ERROR) {
          out.Failed = true;
          out.ErrorText = mpv_error_string(end->error);
        }
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* property = static_cast<mpv_event_property*>(event->data);
        // Properties without a flag value, and properties other than the two observed, produce no
        // event.
        if (property->format != MPV_FORMAT_FLAG) continue;
        bool flag = *static_cast<int*>(property->data) != 0;
        if (std::strcmp(property->name, "pause") == 0) {
          out.Kind = TEngineEvent::TKind::PauseChanged;
        } else if (std::strcmp(property->name, "idle-active") == 0) {
          out.Kind = TEngineEvent::TKind::IdleChanged;
        } else {
          continue;
        }
        out.Flag = flag;
        break;
      }
      case MPV_EVENT_SHUTDOWN:
        out.Kind = TEngineEvent::TKind::Shutdown;
        break;
      default:
        // Other mpv events are dropped.
        continue;
    }
    events.push_back(out);
    // Nothing is taken after Shutdown; later events stay in mpv's queue.
    if (out.Kind == TEngineEvent::TKind::Shutdown) break;
  }
  return events;
}

}  // namespace castavel
