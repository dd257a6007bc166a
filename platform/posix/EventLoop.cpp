/*
 * Provides a poll()-based event loop backend. Each pass of Run() rebuilds the pollfd list from the
 * wake eventfd, an optional signalfd and every watched descriptor, waits until the earliest timer
 * is due or an event arrives, then runs readable watches and due timers, in that order. Quit() may
 * be called from another thread: it sets an atomic flag and writes the eventfd, and Run() checks
 * the flag at the top of each pass. Timers and watches draw ids from one counter, so the two kinds
 * never share an id within a loop.
 */
#include "platform/EventLoop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/TimerTable.h"

namespace castavel {
namespace {

// Uses the steady clock so that timer deadlines do not jump when the wall clock is changed.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Without a wake descriptor a Quit() from another thread is only noticed on the
// next wake-up, so the wait is kept short.
constexpr int kWakeLessPollMs = 100;

// Reads until read() stops returning data, so the descriptor must be non-blocking, which both
// callers' descriptors are. The chunk is rounded down to a whole number of records because
// signalfd and eventfd reject reads shorter than one record.
void DrainDescriptor(int fd, size_t record_size) {
  char buffer[sizeof(signalfd_siginfo) * 4];
  size_t chunk = sizeof(buffer) - sizeof(buffer) % record_size;
  while (read(fd, buffer, chunk) > 0) {
  }
}

// Shared by BlockTerminationSignals and StopOnTerminationSignals so that both act on the same
// three signals.
void TerminationSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
}

// poll() on the watched descriptors, an eventfd for Quit() and a signalfd for the
// termination signals; timers kept in a map and run between polls.
class TPollLoop final : public TEventLoopBackend {
 public:
  TPollLoop();
  ~TPollLoop() override;
  TPollLoop(const TPollLoop&) = delete;
  TPollLoop& operator=(const TPollLoop&) = delete;

  int AddTimer(int interval_ms, std::function<void()> fn, bool repeat) override;
  void RemoveTimer(int id) override;
  int Watch(int fd, std::function<void()> on_readable) override;
  void Unwatch(int id) override;
  bool StopOnTerminationSignals() override;
  void Run() override;
  void Quit() override;

 private:
  using Callback = std::shared_ptr<std::function<void()>>;
  // The callback sits behind a shared_ptr so that Run() can keep it alive while the callback
  // unwatches itself.
  struct WatchEntry {
    int fd;
    Callback fn;
  };

  int PollTimeout() const;
  bool TakeStopRequest();

  int wake_fd_ = -1;    // eventfd written by Quit()
  int signal_fd_ = -1;  // signalfd for the termination signals, when asked for
  std::atomic<bool> quit_requested_{false};
  // Makes a nested Run(), called from inside a callback, return at once.
  bool running_ = false;
  int next_id_ = 1;
  TTimerTable timers_;
  std::map<int, WatchEntry> watches_;
};

}  // namespace

// pthread_sigmask affects only the calling thread; threads it creates afterwards inherit the mask.
bool BlockTerminationSignals() {
  sigset_t set;
  TerminationSignals(&set);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending the
// process.
void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

std::unique_ptr<TEventLoopBackend> MakePollLoopBackend() { return std::make_unique<TPollLoop>(); }

// If eventfd fails, wake_fd_ stays at -1 and PollTimeout falls back to short waits.
TPollLoop::TPollLoop() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TPollLoop::~TPollLoop() {
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

int TPollLoop::AddTimer(int interval_ms, std::function<void()> fn, bool repeat) {
  int id = next_id_++;
  timers_.Add(id, NowMs(), interval_ms, std::move(fn), repeat);
  return id;
}

void TPollLoop::RemoveTimer(int id) { timers_.Remove(id); }

// A negative fd is refused with -1, which no valid id can equal because ids start at 1.
int TPollLoop::Watch(int fd, std::function<void()> on_readable) {
  if (fd < 0) return -1;
  int id = next_id_++;
  watches_[id] = WatchEntry{fd, std::make_shared<std::function<void()>>(std::move(on_readable))};
  return id;
}

void TPollLoop::Unwatch(int id) { watches_.erase(id); }

// Calling this again after success returns true without touching the mask. The signals are blocked
// first so that they queue on the signalfd instead of running their default action.
bool TPollLoop::StopOnTerminationSignals() {
  if (signal_fd_ >= 0) return true;
  sigset_t set;
  TerminationSignals(&set);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return signal_fd_ >= 0;
}

void TPollLoop::Quit() {
  quit_requested_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong here.
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  }
}

// exchange() both reads and clears the flag, so one Quit() stops at most one Run(). The drain
// keeps poll from reporting the eventfd as ready again.
bool TPollLoop::TakeStopRequest() {
  bool stop = quit_requested_.exchange(false);
  if (wake_fd_ >= 0) DrainDescriptor(wake_fd_, sizeof(uint64_t));
  return stop;
}

// Examples: with no wake descriptor and a timer due in 250 ms the wait is 100 ms; a timer due in
// 30 ms gives 30; an overdue timer gives 0. With a wake descriptor and no timers the result is -1,
// which makes poll wait indefinitely.
int TPollLoop::PollTimeout() const {
  int timeout = wake_fd_ >= 0 ? -1 : kWakeLessPollMs;
  std::optional<int64_t> earliest = timers_.EarliestDueMs();
  if (!earliest) return timeout;
  int64_t wait = *earliest - NowMs();
  if (wait < 0) wait = 0;
  if (timeout >= 0 && wait > timeout) return timeout;
  return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}

void TPollLoop::Run() {
  if (running_) return;
  running_ = true;
  // Clears running_ on every way out of Run(), including an exception thrown by a callback.
  struct RunningReset {
    bool& flag;
    ~RunningReset() { flag = false; }
  } reset{running_};
  std::vector<pollfd> fds;
  std::vector<int> ids;
  for (;;) {
    if (quit_requested_.load()) break;
    fds.clear();
    ids.clear();
    // The wake and signal descriptors always take slots 0 and 1, so the watch for ids[i] sits at
    // fds[i + 2].
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({signal_fd_, POLLIN, 0});  // a negative fd is skipped by poll
    for (const auto& [id, watch] : watches_) {
      fds.push_back({watch.fd, POLLIN, 0});
      ids.push_back(id);
    }
    int n = poll(fds.data(), fds.size(), PollTimeout());
    if (n < 0) {
      // EINTR, EAGAIN and ENOMEM are treated as transient and the pass is retried; any other poll
      // error ends Run().
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      break;
    }
    // The queued signals are drained so that a later Run() does not stop at once on the same
    // signals.
    if (fds[1].revents != 0) {
      DrainDescriptor(signal_fd_, sizeof(signalfd_siginfo));
      break;
    }
    if (fds[0].revents != 0 && TakeStopRequest()) break;
    for (size_t i = 0; i < ids.size(); ++i) {
      short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      auto it = watches_.find(ids[i]);
      // Skips watches that an earlier callback in this pass removed.
      if (it == watches_.end() || it->second.fd != fds[i + 2].fd) continue;
      if (revents & POLLNVAL) {
        // Closed behind the loop's back: calling on would spin.
        watches_.erase(it);
        continue;
      }
      // Holding a copy keeps the function alive even if it calls Unwatch on itself.
      Callback fn = it->second.fn;
      if (fn && *fn) (*fn)();
    }
    timers_.RunDue(NowMs());
  }
  // Clears any Quit() that arrived during the last pass, so a later Run() starts without a pending
  // stop.
  TakeStopRequest();
}

}  // namespace castavel
