// The main thread's event loop: read watches on file descriptors and timers on the
// monotonic clock, dispatched one at a time from Run() until Quit() or, once
// StopOnTerminationSignals() was called, SIGINT or SIGTERM.
//
// Ownership: the loop owns its eventfd and signalfd and the callbacks it was given.
// It borrows the watched descriptors; their owners Unwatch() before closing them and
// before the loop is destroyed. A watch whose descriptor is found closed is dropped.
//
// Threads: only the thread that owns the loop calls its operations, except Quit(),
// which any thread may call at any time (it writes an eventfd, so it is also safe
// in a signal handler). Callbacks run on the owning thread and may add or remove
// any watch or timer, their own included; a removed one is never called again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace castavel {

class TEventLoop {
 public:
  TEventLoop();
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Runs `fn` after `interval_ms` (negative counts as 0) and, when `repeat`, every
  // `interval_ms` after that. Timers due at the same moment run in the order they
  // were added. Returns the timer's id (> 0); a one-shot timer is removed before it runs.
  int AddTimer(int interval_ms, std::function<void()> fn, bool repeat = true);
  // Unknown or already removed ids are ignored.
  void RemoveTimer(int id);

  // Calls `on_readable` whenever `fd` polls readable (or reports an error or hang-up,
  // so the owner's read sees it). Returns the watch's id (> 0), or -1 for a negative fd.
  int Watch(int fd, std::function<void()> on_readable);
  void Unwatch(int id);

  // Blocks SIGINT and SIGTERM in the calling thread and reads them from a signalfd,
  // so either one ends Run(). Call it before any other thread is started: threads
  // inherit the mask, and only then is the signal left to the signalfd. The signals
  // stay blocked for the rest of the process, so a second one during shutdown does
  // nothing. Returns false when the signalfd cannot be made.
  bool StopOnTerminationSignals();

  // Dispatches until Quit() or a termination signal. A Quit() made before Run()
  // ends the next Run() at once. A nested call returns at once.
  void Run();
  // Ends Run(). Thread safe and async-signal-safe.
  void Quit();

 private:
  using Callback = std::shared_ptr<std::function<void()>>;
  struct Timer {
    int64_t due_ms;
    int interval_ms;
    bool repeat;
    Callback fn;
  };
  struct WatchEntry {
    int fd;
    Callback fn;
  };

  void RunDueTimers();
  int PollTimeout() const;
  bool TakeStopRequest();

  int wake_fd_ = -1;    // eventfd written by Quit()
  int signal_fd_ = -1;  // signalfd for SIGINT/SIGTERM, when asked for
  std::atomic<bool> quit_requested_{false};
  bool running_ = false;
  int next_id_ = 1;
  std::map<int, Timer> timers_;
  std::map<int, WatchEntry> watches_;
};

}  // namespace castavel
