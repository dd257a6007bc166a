// The event loop on GLib's default main context: watches are unix-fd sources; the
// timers are one source of ours, ready when the earliest is due, which runs the due
// timers in due order (GLib would run ready sources in the order they were attached,
// so two timers that fell due together could run the later one first). Quit() and
// the termination signals arrive through an
// eventfd and a signalfd watched the same way, as in the poll-based loop, so the
// signals stay blocked in every thread and a late one can never kill the process.
#include "platform/linux-desktop/GlibLoop.h"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/TimerTable.h"

namespace castavel {
namespace {

using Callback = std::shared_ptr<std::function<void()>>;

void DrainDescriptor(int fd) {
  char buffer[sizeof(signalfd_siginfo) * 4];
  while (read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

class TGlibLoop final : public TEventLoopBackend {
 public:
  TGlibLoop() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ >= 0) wake_source_ = AddFdSource(wake_fd_, &TGlibLoop::OnWake);
    AttachTimerSource();
  }

  ~TGlibLoop() override {
    for (auto& [id, entry] : sources_) DestroySource(entry.source);
    DestroySource(timer_source_);
    DestroySource(wake_source_);
    DestroySource(signal_source_);
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    g_main_loop_unref(loop_);
  }

  TGlibLoop(const TGlibLoop&) = delete;
  TGlibLoop& operator=(const TGlibLoop&) = delete;

  int AddTimer(int interval_ms, std::function<void()> fn, bool repeat) override {
    int id = next_id_++;
    timers_.Add(id, NowMs(), interval_ms, std::move(fn), repeat);
    ScheduleTimers();
    return id;
  }

  void RemoveTimer(int id) override {
    timers_.Remove(id);
    ScheduleTimers();
  }

  int Watch(int fd, std::function<void()> on_readable) override {
    if (fd < 0) return -1;
    int id = next_id_++;
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    auto* call = new TCall{this, id, std::make_shared<std::function<void()>>(std::move(on_readable))};
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&TGlibLoop::OnReadable)),
                          call, &TGlibLoop::FreeCall);
    g_source_attach(source, nullptr);
    sources_[id] = TEntry{source};
    AttachTimerSource();
    return id;
  }

  void Unwatch(int id) override { Remove(id); }

  bool StopOnTerminationSignals() override {
    if (signal_fd_ >= 0) return true;
    if (!BlockTerminationSignals()) return false;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) return false;
    signal_source_ = AddFdSource(signal_fd_, &TGlibLoop::OnSignal);
    return true;
  }

  void Run() override {
    if (running_) return;
    running_ = true;
    if (!TakeStopRequest()) g_main_loop_run(loop_);
    TakeStopRequest();
    running_ = false;
  }

  void Quit() override {
    quit_requested_.store(true);
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
    } else {
      g_main_context_wakeup(nullptr);
    }
  }

 private:
  // What a watch's source calls; owned by the source.
  struct TCall {
    TGlibLoop* loop;
    int id;
    Callback fn;
  };
  struct TEntry {
    GSource* source;  // one reference held
  };

  static void FreeCall(gpointer data) { delete static_cast<TCall*>(data); }

  static void DestroySource(GSource* source) {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
  }

  void Remove(int id) {
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    GSource* source = it->second.source;
    sources_.erase(it);
    DestroySource(source);
  }

  static int64_t NowMs() { return g_get_monotonic_time() / 1000; }

  // GLib dispatches ready sources of one priority in the order they were attached;
  // the timers' source is kept last, so a round runs the watches before the timers.
  void AttachTimerSource() {
    static GSourceFuncs funcs = {nullptr, nullptr, &TGlibLoop::DispatchTimers, nullptr, nullptr, nullptr};
    DestroySource(timer_source_);
    timer_source_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_callback(timer_source_, nullptr, this, nullptr);
    g_source_attach(timer_source_, nullptr);
    ScheduleTimers();
  }

  // Ready when the earliest timer is due; never while there is none.
  void ScheduleTimers() {
    if (timer_source_ == nullptr) return;
    std::optional<int64_t> earliest = timers_.EarliestDueMs();
    g_source_set_ready_time(timer_source_, earliest ? *earliest * 1000 : -1);
  }

  static gboolean DispatchTimers(GSource*, GSourceFunc, gpointer data) {
    auto* self = static_cast<TGlibLoop*>(data);
    self->timers_.RunDue(NowMs());
    self->ScheduleTimers();
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnReadable(gint, GIOCondition condition, gpointer data) {
    auto* call = static_cast<TCall*>(data);
    if (condition & G_IO_NVAL) {
      // Closed behind the loop's back: calling on would spin.
      call->loop->Remove(call->id);
      return G_SOURCE_REMOVE;
    }
    Callback fn = call->fn;
    if (fn && *fn) (*fn)();
    return G_SOURCE_CONTINUE;
  }

  GSource* AddFdSource(int fd, GUnixFDSourceFunc fn) {
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(fn)), this,
                          nullptr);
    g_source_attach(source, nullptr);
    return source;
  }

  static gboolean OnWake(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<TGlibLoop*>(data);
    if (self->TakeStopRequest()) g_main_loop_quit(self->loop_);
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnSignal(gint fd, GIOCondition, gpointer data) {
    DrainDescriptor(fd);
    g_main_loop_quit(static_cast<TGlibLoop*>(data)->loop_);
    return G_SOURCE_CONTINUE;
  }

  bool TakeStopRequest() {
    bool stop = quit_requested_.exchange(false);
    if (wake_fd_ >= 0) DrainDescriptor(wake_fd_);
    return stop;
  }

  GMainLoop* loop_ = nullptr;
  int wake_fd_ = -1;    // eventfd written by Quit()
  int signal_fd_ = -1;  // signalfd for the termination signals, when asked for
  GSource* wake_source_ = nullptr;
  GSource* timer_source_ = nullptr;
  GSource* signal_source_ = nullptr;
  std::atomic<bool> quit_requested_{false};
  bool running_ = false;
  int next_id_ = 1;
  std::map<int, TEntry> sources_;  // the watches
  TTimerTable timers_;
};

}  // namespace

std::unique_ptr<TEventLoopBackend> MakeGlibLoopBackend() { return std::make_unique<TGlibLoop>(); }

}  // namespace castavel
