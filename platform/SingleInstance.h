// The single-instance guard: an exclusive flock on "<runtime dir>/<name>.lock",
// held for as long as the returned object lives (normally the whole process) and
// freed by the kernel when the process dies, however it dies.
//
// Ownership: the lock object owns the descriptor (close-on-exec, so a started
// program never holds the lock). Any thread may call TryLockSingleInstance; one
// lock object is used by one thread at a time.
#pragma once

#include <string>

namespace castavel {

enum class TInstanceLockState {
  Acquired,           // this copy holds the lock
  HeldByAnotherCopy,  // another live copy holds it: this one should end
  Unavailable,        // no runtime directory or any other failure: run as the only copy
};

class TSingleInstanceLock {
 public:
  TSingleInstanceLock() = default;
  TSingleInstanceLock(TSingleInstanceLock&& other) noexcept;
  TSingleInstanceLock& operator=(TSingleInstanceLock&& other) noexcept;
  TSingleInstanceLock(const TSingleInstanceLock&) = delete;
  TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;
  ~TSingleInstanceLock();  // releases the lock when held

  TInstanceLockState State() const { return state_; }

 private:
  friend TSingleInstanceLock TryLockSingleInstance(const std::string& name);
  TSingleInstanceLock(int fd, TInstanceLockState state) : fd_(fd), state_(state) {}

  int fd_ = -1;
  TInstanceLockState state_ = TInstanceLockState::Unavailable;
};

// Tries the lock without waiting. `name` is 8-bit text (e.g. "Castavel_20140110").
TSingleInstanceLock TryLockSingleInstance(const std::string& name);

}  // namespace castavel
