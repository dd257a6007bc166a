// The timers of one event loop, shared by its backends (poll and GLib): the backend
// owns the table, supplies the clock and runs the due timers from its own thread.
// Not thread safe: only the loop's thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace castavel {

class TTimerTable {
 public:
  void Add(int id, int64_t now_ms, int interval_ms, std::function<void()> fn, bool repeat);
  void Remove(int id) { timers_.erase(id); }
  // When the earliest timer falls due; nothing while there is none.
  std::optional<int64_t> EarliestDueMs() const;
  // Runs the timers due at `now_ms`, each once, in due order and then in the order
  // they were added, so a 0 ms periodic timer cannot keep the loop from its watches.
  // A timer may add or remove timers, itself included.
  void RunDue(int64_t now_ms);

 private:
  using Callback = std::shared_ptr<std::function<void()>>;
  struct TTimer {
    int64_t due_ms;
    int interval_ms;
    bool repeat;
    Callback fn;
  };
  std::map<int, TTimer> timers_;
};

}  // namespace castavel
