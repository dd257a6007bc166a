// The main thread's event loop: read watches on file descriptors and timers on the
// monotonic clock, dispatched one at a time from Run() until Quit() or, once
// StopOnTerminationSignals() was called, SIGINT, SIGTERM or SIGHUP.
//
// The machinery behind it is a backend: a poll-based one by default (headless), or
// one a front hands in (the desktop's GLib main context). Every backend keeps the
// contract below, so the loop's users never know which one runs.
//
// Ownership: the loop owns its backend, which owns its descriptors and the callbacks
// it was given.
// It borrows the watched descriptors; their owners Unwatch() before closing them and
// before the loop is destroyed. A watch whose descriptor is found closed is dropped.
//
// Threads: only the thread that owns the loop calls its operations, except Quit(),
// which any thread may call at any time (it writes an eventfd, so it is also safe
// in a signal handler). Callbacks run on the owning thread and may add or remove
// any watch or timer, their own included; a removed one is never called again.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace castavel {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that until a loop takes
// them they wait instead of killing the process. Call it before any other thread is
// started: threads inherit the mask. Returns false when the mask cannot be set.
bool BlockTerminationSignals();

// A write to a closed pipe or socket fails with EPIPE instead of ending the process
// (SIGPIPE ignored; nothing to do on Windows).
void IgnoreBrokenPipes();

// What a loop is made of. Same contract as TEventLoop's operations.
class TEventLoopBackend {
 public:
  virtual ~TEventLoopBackend() = default;
  virtual int AddTimer(int interval_ms, std::function<void()> fn, bool repeat) = 0;
  virtual void RemoveTimer(int id) = 0;
  virtual int Watch(int fd, std::function<void()> on_readable) = 0;
  virtual void Unwatch(int id) = 0;
  virtual bool StopOnTerminationSignals() = 0;
  virtual void Run() = 0;
  virtual void Quit() = 0;
};

// The poll-based backend.
std::unique_ptr<TEventLoopBackend> MakePollLoopBackend();

class TEventLoop {
 public:
  TEventLoop();  // poll-based
  // Takes ownership of `backend`; null means the poll-based one.
  explicit TEventLoop(std::unique_ptr<TEventLoopBackend> backend);
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Runs `fn` after `interval_ms` (negative counts as 0) and, when `repeat`, every
  // `interval_ms` after that. Timers due at the same moment run in the order they
  // were added. Returns the timer's id (> 0); a one-shot timer is removed before it runs.
  int AddTimer(int interval_ms, std::function<void()> fn, bool repeat = true) {
    return backend_->AddTimer(interval_ms, std::move(fn), repeat);
  }
  // Unknown or already removed ids are ignored.
  void RemoveTimer(int id) { backend_->RemoveTimer(id); }

  // Calls `on_readable` whenever `fd` polls readable (or reports an error or hang-up,
  // so the owner's read sees it). Returns the watch's id (> 0), or -1 for a negative fd.
  int Watch(int fd, std::function<void()> on_readable) {
    return backend_->Watch(fd, std::move(on_readable));
  }
  void Unwatch(int id) { backend_->Unwatch(id); }

  // Makes SIGINT, SIGTERM and SIGHUP end Run(). Call it before any other thread is
  // started (see BlockTerminationSignals). A second signal during shutdown does
  // nothing. Returns false when the signals cannot be taken.
  bool StopOnTerminationSignals() { return backend_->StopOnTerminationSignals(); }

  // Dispatches until Quit() or a termination signal. A Quit() made before Run()
  // ends the next Run() at once. A nested call returns at once.
  void Run() { backend_->Run(); }
  // Ends Run(). Thread safe and async-signal-safe.
  void Quit() { backend_->Quit(); }

 private:
  std::unique_ptr<TEventLoopBackend> backend_;
};

}  // namespace castavel
