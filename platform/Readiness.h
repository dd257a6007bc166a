// A set of socket handles waited on for readability by one thread: epoll on Linux,
// WSAPoll on Windows. And the stop signal that a pool of such waits shares: a handle
// that, once raised, stays readable for every set that holds it; and a wake signal
// that can be cleared again.
//
// Threads: a set is used by one thread; a stop signal may be raised from any thread.
#pragma once

#include <memory>

namespace castavel {

class TReadinessSet {
 public:
  // nullptr when the set cannot be made (errno says why).
  static std::unique_ptr<TReadinessSet> Make();
  virtual ~TReadinessSet() = default;

  // Watches `handle` for readability (a hang-up or error counts). With `exclusive`, one
  // of the sets watching the same handle wakes for it where the OS can tell (Linux);
  // elsewhere every one does. False with errno on failure.
  virtual bool Add(int handle, bool exclusive = false) = 0;
  virtual bool Remove(int handle) = 0;
  // The handle is about to close or was just closed: forget it. Linux's epoll forgets
  // closed descriptors by itself, so this costs nothing there.
  virtual void Forget(int handle) = 0;
  // Waits up to `timeout_ms` (negative: no limit) and writes the ready handles into
  // `ready`; returns how many (0 on time-out), or -1 with errno.
  virtual int Wait(int* ready, int capacity, int timeout_ms) = 0;
};

// A stop signal: Handle() can be added to readiness sets; Raise() makes it readable
// for good. Owns its handles.
class TStopSignal {
 public:
  // nullptr when it cannot be made (errno says why).
  static std::unique_ptr<TStopSignal> Make();
  virtual ~TStopSignal() = default;
  virtual int Handle() const = 0;
  // Thread safe; raising twice is harmless.
  virtual void Raise() = 0;
};

// A wake-up for one or more sets: Raise() makes Handle() readable until Clear().
// Owns its handle.
class TWakeSignal {
 public:
  // nullptr when it cannot be made (errno says why).
  static std::unique_ptr<TWakeSignal> Make();
  virtual ~TWakeSignal() = default;
  virtual int Handle() const = 0;
  // Thread safe.
  virtual void Raise() = 0;
  virtual void Clear() = 0;
};

}  // namespace castavel
