#include "platform/TimerTable.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace castavel {

void TTimerTable::Add(int id, int64_t now_ms, int interval_ms, std::function<void()> fn, bool repeat) {
  if (interval_ms < 0) interval_ms = 0;
  timers_[id] = TTimer{now_ms + interval_ms, interval_ms, repeat,
                       std::make_shared<std::function<void()>>(std::move(fn))};
}

std::optional<int64_t> TTimerTable::EarliestDueMs() const {
  if (timers_.empty()) return std::nullopt;
  int64_t earliest = timers_.begin()->second.due_ms;
  for (const auto& [id, timer] : timers_) earliest = std::min(earliest, timer.due_ms);
  return earliest;
}

void TTimerTable::RunDue(int64_t now_ms) {
  std::vector<std::pair<int64_t, int>> due;
  for (const auto& [id, timer] : timers_)
    if (timer.due_ms <= now_ms) due.emplace_back(timer.due_ms, id);
  std::sort(due.begin(), due.end());
  for (const auto& [due_ms, id] : due) {
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.due_ms != due_ms) continue;  // removed meanwhile
    Callback fn = it->second.fn;  // keeps the callback alive if it removes its own timer
    if (it->second.repeat) {
      TTimer& timer = it->second;
      timer.due_ms += timer.interval_ms;
      // After a long stall the timer resumes its rhythm instead of firing in a burst.
      if (timer.due_ms <= now_ms) timer.due_ms = now_ms + timer.interval_ms;
      if (timer.interval_ms == 0) timer.due_ms = now_ms + 1;
    } else {
      timers_.erase(it);
    }
    if (fn && *fn) (*fn)();
  }
}

}  // namespace castavel
