// TCustomServerSocket, TServerSocket and the pool behind bmThreadBlocking: at most ten
// reused workers, each with its own readiness loop (epoll on Linux, WSAPoll on Windows).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "net/USockets.h"

namespace castavel {

namespace {

using Clock = std::chrono::steady_clock;

// With a short queue, clients that connect at the same moment wait a whole SYN
// retransmission once it is full.
constexpr int kBacklog = SOMAXCONN;
// How long the pool rests after running out of descriptors, memory or buffers, instead
// of spinning on a connection it cannot take.
constexpr std::chrono::milliseconds kBackoff{100};
constexpr size_t kReadPiece = 16384;
// Read at most this much from one connection per wake-up, so one fast sender cannot
// starve the others of the same worker.
constexpr size_t kReadPerWake = 256 * 1024;
constexpr int kMaxEvents = 64;
// Connections taken one after another in one wake-up while more are queued: under load
// this saves a wait and a wake-up each; the bound keeps the worker's other connections
// looked at.
constexpr int kAcceptBatch = 16;
constexpr size_t kSpareLimit = 64;            // recycled connection objects per worker
constexpr size_t kKeptBufferBytes = 64 * 1024;  // larger gathered buffers are freed
// How long every accepting worker may sit in handlers before a standby accepts too, and
// how long standbys keep timing them after the last time they all were.
constexpr std::chrono::milliseconds kTakeOver{20};
constexpr std::chrono::milliseconds kWatchSpan{1000};

int AcceptorTarget() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, TServerSocketThread::kPoolLimit);
}

// The server socket whose worker runs on this thread, if any.
thread_local const TCustomServerSocket* tls_serving_server = nullptr;

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// Holds state_mutex_ and records which thread holds it, so that joins are never
// attempted from inside it.
class TCustomServerSocket::StateLock {
 public:
  explicit StateLock(TCustomServerSocket& server) : server_(server) {
    server_.state_mutex_.lock();
    if (server_.state_depth_++ == 0) server_.state_holder_.store(std::this_thread::get_id());
  }
  ~StateLock() {
    if (--server_.state_depth_ == 0) server_.state_holder_.store(std::thread::id());
    server_.state_mutex_.unlock();
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  TCustomServerSocket& server_;
};

// ---- TCustomServerSocket ----

TCustomServerSocket::TCustomServerSocket() = default;

TCustomServerSocket::~TCustomServerSocket() {
  if (OnOwnThread()) {
    // Joining the thread we run on is impossible and freeing the object under it is worse.
    std::fputs("castavel: a server socket was destroyed on one of its own threads\n", stderr);
    std::abort();
  }
  Close();
}

TServerSocket::~TServerSocket() {
  // Join while the object is still whole: handlers may still call into it.
  Close();
}

bool TCustomServerSocket::OnOwnThread() const { return tls_serving_server == this; }

std::chrono::milliseconds TCustomServerSocket::ShutdownGrace() const {
  return std::chrono::milliseconds(shutdown_grace_ms_.load());
}

void TCustomServerSocket::SetShutdownGrace(std::chrono::milliseconds value) {
  shutdown_grace_ms_.store(std::max<std::int64_t>(0, value.count()));
}

void TCustomServerSocket::SetBlockMode(TServerSocketBlockMode value) {
  if (value == server_block_mode_) return;
  Close();
  server_block_mode_ = value;
  TBaseSocket::SetBlockMode(value == bmThreadBlocking ? bmBlocking : value);
}

void TCustomServerSocket::Open() {
  JoinRetiredListeners();
  {
    StateLock lock(*this);
    if (Active()) return;
    TCustomSocket::Open();
    if (!Active()) return;
    // Lets a restarted service listen again while connections it closed linger in
    // TIME_WAIT; a port that another socket listens on is still refused.
    CheckResult(SocketReuseAddressForRestart(SocketHandle()));
    if (!BindLocal()) return;
    if (!StartListening(kBacklog)) return;
    if (server_block_mode_ == bmThreadBlocking) EnsureListenerThread();
  }
  JoinRetiredListeners();
}

void TCustomServerSocket::Close() {
  {
    StateLock lock(*this);
    if (listener_) {
      listener_->RequestStop();
      retired_listeners_.push_back(std::move(listener_));
    }
    listening_.store(false, std::memory_order_release);
    TCustomSocket::Close();
  }
  JoinRetiredListeners();
}

void TCustomServerSocket::JoinRetiredListeners() {
  if (OnOwnThread() || state_holder_.load() == std::this_thread::get_id()) return;
  std::vector<std::unique_ptr<TServerSocketThread>> batch;
  {
    StateLock lock(*this);
    batch.swap(retired_listeners_);
  }
  for (auto& listener : batch) listener->StopAndJoin(ShutdownGrace());
}

bool TCustomServerSocket::StartListening(int backlog) {
  if (Active() && !Listening()) {
    bool ok = CheckResult(SocketListen(SocketHandle(), backlog)) == 0;
    listening_.store(ok, std::memory_order_release);
    if (ok && OnListening) OnListening(*this);
  }
  return Listening();
}

bool TCustomServerSocket::EnsureListenerThread() {
  if (listener_) return true;
  int listen_copy = SocketDuplicate(SocketHandle());
  std::unique_ptr<TStopSignal> wake;
  try {
    if (listen_copy != -1) wake = TStopSignal::Make();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  // Workers accept without blocking: one that finds the connection taken just waits again.
  bool ok = wake && SocketSetNonBlocking(SocketHandle(), true) != -1;
  int error = errno;
  if (ok) {
    try {
      listener_.reset(new TServerSocketThread(*this, listen_copy, std::move(wake)));
      listen_copy = -1;  // owned by the pool now
      if (listener_->Start()) return true;
      // The failure has been reported; nothing would ever accept.
      listener_.reset();
      listening_.store(false, std::memory_order_release);
      return false;
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    listener_.reset();
  }
  if (listen_copy != -1) SocketClose(listen_copy);
  // Nothing would ever accept: report it as a failed open.
  listening_.store(false, std::memory_order_release);
  ReportError(error);
  return false;
}

bool TCustomServerSocket::WaitForPending() {
  bool readable = false;
  bool exception = false;
  return Poll(&readable, nullptr, &exception, -1) && readable && !exception;
}

int TCustomServerSocket::AcceptHandle(int listen_handle, sockaddr_in& peer, int& error) {
  peer = sockaddr_in{};
  int handle;
  do {
    handle = SocketAccept(listen_handle, peer);
  } while (handle == -1 && errno == EINTR);
  error = 0;
  if (handle == -1 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
  return handle;
}

void TCustomServerSocket::FillAccepted(TCustomWinSocket& connection, int handle, const sockaddr_in& peer) {
  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  connection.SetRemoteHost(host);
  connection.SetRemotePort(std::to_string(ntohs(peer.sin_port)));
  connection.address_family_ = AddressFamily();
  connection.kind_ = Kind();
  connection.protocol_ = Protocol();
  connection.block_mode_ = TBaseSocket::BlockMode();
  connection.bytes_received_ = 0;
  connection.bytes_sent_ = 0;
  // A recycled connection object must not carry a previous handler's events.
  connection.OnCreateHandle = nullptr;
  connection.OnDestroyHandle = nullptr;
  connection.OnError = nullptr;
  connection.OnReceive = nullptr;
  connection.OnSend = nullptr;
  connection.OnConnect = nullptr;
  connection.OnDisconnect = nullptr;
  connection.handle_.store(handle, std::memory_order_release);
  connection.active_.store(true, std::memory_order_release);
  connection.connected_ = true;
}

bool TCustomServerSocket::AcceptInto(TCustomWinSocket& connection) {
  sockaddr_in peer;
  int error = 0;
  int handle = AcceptHandle(SocketHandle(), peer, error);
  if (handle == -1) {
    if (error != 0) {
      try {
        ReportError(error);
      } catch (...) {
      }
    }
    return false;
  }
  connection.Close();
  FillAccepted(connection, handle, peer);
  NotifyAccepted(connection);
  return true;
}

void TCustomServerSocket::DropAccepted(TCustomWinSocket& connection) {
  if (connection.OnDisconnect || connection.OnDestroyHandle || connection.OnError) {
    connection.Close();
    return;
  }
  // Nothing else holds the handle, so the shutdown of a full Close would add nothing.
  connection.connected_ = false;
  connection.active_.store(false, std::memory_order_release);
  int handle = connection.handle_.exchange(-1, std::memory_order_acq_rel);
  if (handle != -1) SocketClose(handle);
}

void TCustomServerSocket::NotifyAccepted(TCustomWinSocket& connection) {
  if (OnAccept) OnAccept(*this, connection);
}

void TCustomServerSocket::RelayGetThread(TServerSocketThread& listener, std::unique_ptr<TClientSocketThread>& worker) {
  if (OnGetThread) OnGetThread(*this, listener, worker);
}

// ---- TServerSocketThread: the pool ----

TServerSocketThread::TServerSocketThread(TCustomServerSocket& server_socket, int listen_handle,
                                         std::unique_ptr<TStopSignal> stop)
    : server_socket_(server_socket),
      listen_handle_(listen_handle),
      stop_(std::move(stop)),
      acceptor_target_(AcceptorTarget()) {}

TServerSocketThread::~TServerSocketThread() {
  if (!joined_) StopAndJoin(server_socket_.ShutdownGrace());
  SocketClose(listen_handle_);
}

bool TServerSocketThread::Start() {
  try {
    wake_ = TWakeSignal::Make();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  if (!wake_) {
    ReportError(errno);
    return false;
  }
  return AddNewWorker();
}

void TServerSocketThread::RequestStop() {
  if (stop_requested_.exchange(true, std::memory_order_acq_rel)) return;
  // Never read, so every worker's wait returns at once from now on.
  stop_->Raise();
  // Also stops the kernel from completing further handshakes for us.
  SocketShutdown(listen_handle_, SHUT_RDWR);
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

void TServerSocketThread::StopAndJoin(std::chrono::milliseconds grace) {
  if (joined_) return;
  RequestStop();
  std::vector<std::unique_ptr<TClientSocketThread>> workers;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto serving = [this] {
      return std::any_of(pool_.begin(), pool_.end(), [](const std::unique_ptr<TClientSocketThread>& worker) {
        return worker->state_ == TClientSocketThread::State::Serving;
      });
    };
    changed_.wait_until(lock, Clock::now() + grace, [&] { return !serving(); });
    // Handlers still running are blocked on their peers: cut the connections so that
    // their reads and writes return.
    connections_cut_ = true;
    for (auto& worker : pool_) {
      if (worker->served_handle_ != -1) SocketShutdown(worker->served_handle_, SHUT_RDWR);
    }
    // No worker is added once the stop is requested, so this is the whole pool.
    workers.swap(pool_);
  }
  for (auto& worker : workers) worker->Join();
  workers.clear();
  joined_ = true;
}

void TServerSocketThread::EnterHandler(TClientSocketThread& worker, int handle) {
  bool more = false;
  bool wake = false;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker.state_ = TClientSocketThread::State::Serving;
    worker.served_handle_ = handle;
    worker.busy_since_ = now;
    if (connections_cut_) SocketShutdown(handle, SHUT_RDWR);
    --in_loop_;
    if (worker.accept_role_.load(std::memory_order_relaxed)) --acceptors_in_loop_;
    // A handler may block: with no accepting worker left in its loop, a standby must
    // be there to take over if this lasts.
    if (acceptors_in_loop_ == 0 && !StopRequested()) {
      watch_until_ = now + kWatchSpan;
      if (!watching_) wake = watching_ = true;
      if (in_loop_ == acceptors_in_loop_) {
        int alive = static_cast<int>(std::count_if(pool_.begin(), pool_.end(), [](const auto& w) {
          return w->state_ != TClientSocketThread::State::Finished;
        }));
        more = alive < kPoolLimit;
      }
    }
  }
  if (wake) wake_->Raise();
  if (more) AddNewWorker();
}

void TServerSocketThread::LeaveHandler(TClientSocketThread& worker, bool worker_ends) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker.served_handle_ = -1;
    const bool accepting = worker.accept_role_.load(std::memory_order_relaxed);
    if (worker_ends) {
      worker.state_ = TClientSocketThread::State::Finished;
      if (accepting) {
        worker.accept_role_.store(false, std::memory_order_relaxed);
        --acceptors_;
        ReplaceAcceptor();
      }
    } else {
      worker.state_ = TClientSocketThread::State::Looping;
      ++in_loop_;
      if (accepting && acceptors_ > acceptor_target_ && acceptors_in_loop_ > 0) {
        // A standby took over while this handler ran.
        worker.accept_role_.store(false, std::memory_order_relaxed);
        --acceptors_;
      } else if (accepting) {
        ++acceptors_in_loop_;
      }
    }
  }
  changed_.notify_all();
}

void TServerSocketThread::ReplaceAcceptor() {
  if (acceptors_ >= acceptor_target_ || StopRequested()) return;
  for (auto& candidate : pool_) {
    if (candidate->state_ != TClientSocketThread::State::Looping ||
        candidate->accept_role_.load(std::memory_order_relaxed)) {
      continue;
    }
    candidate->accept_role_.store(true, std::memory_order_relaxed);
    ++acceptors_;
    ++acceptors_in_loop_;
    wake_->Raise();
    return;
  }
  // None stands by: the next worker made accepts, and so does a standby that Watch
  // finds with no accepting worker left.
  if (acceptors_ == 0 && !watching_) {
    watching_ = true;
    wake_->Raise();
  }
}

Clock::time_point TServerSocketThread::Watch(TClientSocketThread& worker, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!watching_ || StopRequested()) return Clock::time_point::max();
  if (acceptors_in_loop_ > 0) {
    if (now < watch_until_) return now + kTakeOver;
    watching_ = false;
    return Clock::time_point::max();
  }
  Clock::time_point latest = Clock::time_point::min();
  for (const auto& other : pool_) {
    if (other->accept_role_.load(std::memory_order_relaxed) &&
        other->state_ == TClientSocketThread::State::Serving) {
      latest = std::max(latest, other->busy_since_);
    }
  }
  if (latest != Clock::time_point::min() && now < latest + kTakeOver) return latest + kTakeOver;
  worker.accept_role_.store(true, std::memory_order_relaxed);
  ++acceptors_;
  ++acceptors_in_loop_;
  return Clock::time_point::max();
}

bool TServerSocketThread::AddNewWorker() {
  std::vector<std::unique_ptr<TClientSocketThread>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (StopRequested()) return false;
    for (auto it = pool_.begin(); it != pool_.end();) {
      if ((*it)->state_ == TClientSocketThread::State::Finished) {
        finished.push_back(std::move(*it));
        it = pool_.erase(it);
      } else {
        ++it;
      }
    }
    if (static_cast<int>(pool_.size()) >= kPoolLimit) return false;
  }
  for (auto& worker : finished) worker->Join();
  finished.clear();

  std::unique_ptr<TClientSocketThread> worker;
  try {
    server_socket_.RelayGetThread(*this, worker);
  } catch (...) {
    worker.reset();
  }
  if (worker && &worker->listener_ != this) worker.reset();
  try {
    if (!worker) worker = CreateWorker();
    if (!worker) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (StopRequested() || static_cast<int>(pool_.size()) >= kPoolLimit) return false;
    const bool accepting = acceptors_ < acceptor_target_;
    worker->accept_role_.store(accepting, std::memory_order_relaxed);
    worker->Start();
    ++in_loop_;
    if (accepting) {
      ++acceptors_;
      ++acceptors_in_loop_;
    }
    pool_.push_back(std::move(worker));
    return true;
  } catch (const std::system_error& failure) {
    ReportError(failure.code().value());
  } catch (const std::bad_alloc&) {
    ReportError(ENOMEM);
  }
  return false;
}

std::unique_ptr<TClientSocketThread> TServerSocketThread::CreateWorker() {
  return std::make_unique<TClientSocketThread>(*this);
}

Clock::time_point TServerSocketThread::BackoffUntil() const {
  return Clock::time_point(Clock::duration(backoff_until_.load(std::memory_order_acquire)));
}

void TServerSocketThread::StartBackoff() {
  backoff_until_.store((Clock::now() + kBackoff).time_since_epoch().count(), std::memory_order_release);
}

void TServerSocketThread::ReportError(int error) {
  try {
    server_socket_.ReportError(error);
  } catch (...) {
  }
}

// ---- TClientSocketThread: one worker and its loop ----

// One accepted connection of a worker, recycled with its buffers for later ones.
struct TClientSocketThread::Connection {
  TCustomWinSocket socket;
  std::string input;  // what the loop read before the handler
  std::unique_ptr<TConnectionGatherer> gatherer;
  int handle = -1;
  std::uint64_t serial = 0;  // tells this connection's timers from a previous one's
  Clock::time_point wake = Clock::time_point::max();       // when it must be looked at
  Clock::time_point scheduled = Clock::time_point::max();  // its earliest timer queued
  bool watched = false;   // in the readiness set
  bool draining = false;  // served; unread input goes until the peer closes or time is up
  bool emptied = false;   // the last read found nothing more waiting, or the end
};

TClientSocketThread::TClientSocketThread(TServerSocketThread& listener) : listener_(listener) {}

TClientSocketThread::~TClientSocketThread() { Join(); }

void TClientSocketThread::Start() { thread_ = std::thread(&TClientSocketThread::Execute, this); }

void TClientSocketThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TClientSocketThread::ServeClient(TCustomServerSocket& server, TCustomWinSocket& client) {
  server.NotifyAccepted(client);
}

void TClientSocketThread::ForgetServedHandle() {
  std::lock_guard<std::mutex> lock(listener_.mutex_);
  served_handle_ = -1;
}

void TClientSocketThread::Execute() {
  tls_serving_server = &listener_.server_socket_;
  try {
    readiness_ = TReadinessSet::Make();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  if (!readiness_) {
    listener_.ReportError(errno);
  } else {
    if (!readiness_->Add(listener_.stop_->Handle())) {
      listener_.ReportError(errno);
    } else {
      try {
        RunLoop();
      } catch (const std::bad_alloc&) {
        listener_.ReportError(ENOMEM);
      }
    }
    CloseAll();
    readiness_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(listener_.mutex_);
    const bool accepting = accept_role_.load(std::memory_order_relaxed);
    if (state_ == State::Looping) {
      --listener_.in_loop_;
      if (accepting) --listener_.acceptors_in_loop_;
    }
    if (accepting && state_ != State::Finished) {
      accept_role_.store(false, std::memory_order_relaxed);
      --listener_.acceptors_;
      listener_.ReplaceAcceptor();
    }
    state_ = State::Finished;
  }
  listener_.changed_.notify_all();
}

void TClientSocketThread::RunLoop() {
  int ready[kMaxEvents];
  const int wake_handle = listener_.wake_->Handle();
  while (!listener_.StopRequested() && state_ != State::Finished) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = timers_.empty() ? Clock::time_point::max() : timers_.front().when;
    if (!accept_role_.load(std::memory_order_relaxed)) next = std::min(next, listener_.Watch(*this, now));
    FollowRole(now);
    if (accept_role_.load(std::memory_order_relaxed) && !listen_watched_) next = std::min(next, listen_rearm_);
    int timeout = next == Clock::time_point::max() ? -1 : MillisecondsUntil(next, now);
    int count = readiness_->Wait(ready, kMaxEvents, timeout);
    if (count == -1) {
      if (errno == EINTR) continue;
      // Reported and backed off from, never spun on: the next try may work again.
      listener_.ReportError(errno);
      std::this_thread::sleep_for(kBackoff);
      continue;
    }
    if (listener_.StopRequested()) return;
    now = Clock::now();
    // New connections first, one at a time: a worker takes the next only once the
    // previous one is served or waits for more input, so none waits behind a handler.
    for (int i = 0; i < count; ++i) {
      if (ready[i] != listener_.listen_handle_) continue;
      for (int taken = 0; taken < kAcceptBatch && listen_watched_ && accept_role_.load(std::memory_order_relaxed);
           ++taken) {
        if (listener_.StopRequested() || state_ == State::Finished || !AcceptOne(now)) break;
        now = Clock::now();
      }
    }
    for (int i = 0; i < count && state_ != State::Finished; ++i) {
      int handle = ready[i];
      if (handle == wake_handle) listener_.wake_->Clear();
      if (handle == listener_.listen_handle_ || handle == listener_.stop_->Handle() || handle == wake_handle) continue;
      if (handle < 0 || static_cast<size_t>(handle) >= connections_.size() || !connections_[handle]) continue;
      Connection& connection = *connections_[handle];
      if (connection.draining) {
        Drain(connection);
      } else {
        Gather(connection, now);
      }
    }
    if (state_ == State::Finished) return;
    FireTimers(Clock::now());
  }
}

void TClientSocketThread::FollowRole(Clock::time_point now) {
  const bool accepting = accept_role_.load(std::memory_order_relaxed);
  const int wake_handle = listener_.wake_->Handle();
  if (accepting) {
    if (wake_watched_ && readiness_->Remove(wake_handle)) wake_watched_ = false;
    if (!listen_watched_ && now >= listen_rearm_) SetListenWatched(true);
  } else {
    if (listen_watched_) SetListenWatched(false);
    if (!wake_watched_) {
      wake_watched_ = readiness_->Add(wake_handle);
      if (!wake_watched_) listener_.ReportError(errno);
    }
  }
}

void TClientSocketThread::SetListenWatched(bool watched) {
  if (watched == listen_watched_) return;
  bool done = watched ? readiness_->Add(listener_.listen_handle_, true)
                      : readiness_->Remove(listener_.listen_handle_);
  if (!done && watched) {
    // Try again after a rest rather than never accepting again.
    listener_.ReportError(errno);
    listen_rearm_ = Clock::now() + kBackoff;
    return;
  }
  listen_watched_ = watched;
}

bool TClientSocketThread::AcceptOne(Clock::time_point now) {
  TCustomServerSocket& server = listener_.server_socket_;
  if (now < listener_.BackoffUntil()) {
    SetListenWatched(false);
    listen_rearm_ = listener_.BackoffUntil();
    return false;
  }
  sockaddr_in peer;
  int error = 0;
  int handle = server.AcceptHandle(listener_.listen_handle_, peer, error);
  if (handle == -1) {
    // "Would block" (another worker took it) is no error, nor is the end of listening.
    if (error == 0 || listener_.StopRequested()) return false;
    if (IsResourceShortage(error)) {
      listener_.StartBackoff();
      SetListenWatched(false);
      listen_rearm_ = listener_.BackoffUntil();
    }
    listener_.ReportError(error);
    return false;
  }
  Connection* connection = nullptr;
  try {
    if (static_cast<size_t>(handle) >= connections_.size()) connections_.resize(static_cast<size_t>(handle) + 1);
    std::unique_ptr<Connection> made;
    if (!spare_.empty()) {
      made = std::move(spare_.back());
      spare_.pop_back();
    } else {
      made = std::make_unique<Connection>();
    }
    connection = made.get();
    connections_[static_cast<size_t>(handle)] = std::move(made);
  } catch (const std::bad_alloc&) {
    SocketClose(handle);
    listener_.ReportError(ENOMEM);
    return false;
  }
  connection->handle = handle;
  connection->serial = ++next_serial_;
  connection->input.clear();
  connection->wake = connection->scheduled = Clock::time_point::max();
  connection->watched = connection->draining = connection->emptied = false;
  server.FillAccepted(connection->socket, handle, peer);
  connection->socket.serving_worker_ = this;
  if (server.OnGather && !connection->gatherer) {
    try {
      connection->gatherer = server.OnGather(server);
    } catch (...) {
      connection->gatherer.reset();
    }
  }
  if (!server.OnGather || !connection->gatherer) {
    Serve(*connection);
    return true;
  }
  connection->gatherer->Reset(now);
  Gather(*connection, now);
  return true;
}

void TClientSocketThread::Gather(Connection& connection, Clock::time_point now) {
  char piece[kReadPiece];
  bool ended = false;
  size_t taken = 0;
  connection.emptied = false;
  while (taken < kReadPerWake) {
    int n = SocketReceive(connection.handle, piece, sizeof piece, 0, true);
    if (n > 0) {
      connection.input.append(piece, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      // A short read emptied the socket; asking again would only say "would block".
      if (static_cast<size_t>(n) < sizeof piece) {
        connection.emptied = true;
        break;
      }
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    connection.emptied = true;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // closed by the peer, or failed: nothing more will come
    break;
  }
  Clock::time_point wake = Clock::time_point::max();
  bool whole = connection.gatherer->Examine(connection.input, ended, now, wake) || ended;
  if (!whole && !connection.watched && !Watch(connection)) whole = true;
  if (whole) {
    Serve(connection);
    return;
  }
  SetWake(connection, wake);
}

bool TClientSocketThread::Watch(Connection& connection) {
  if (!readiness_->Add(connection.handle)) return false;
  connection.watched = true;
  return true;
}

void TClientSocketThread::SetWake(Connection& connection, Clock::time_point when) {
  connection.wake = when;
  if (when >= connection.scheduled) return;  // the queued timer comes first and looks again
  connection.scheduled = when;
  timers_.push_back({when, connection.handle, connection.serial});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

void TClientSocketThread::FireTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.front().when <= now && state_ != State::Finished) {
    Timer timer = timers_.front();
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    timers_.pop_back();
    if (timer.handle < 0 || static_cast<size_t>(timer.handle) >= connections_.size()) continue;
    Connection* connection = connections_[static_cast<size_t>(timer.handle)].get();
    if (!connection || connection->serial != timer.serial || connection->scheduled != timer.when) continue;
    connection->scheduled = Clock::time_point::max();
    if (connection->wake > now) {
      SetWake(*connection, connection->wake);
      continue;
    }
    if (connection->draining) {
      Release(*connection);
      continue;
    }
    Clock::time_point wake = Clock::time_point::max();
    if (connection->gatherer->Examine(connection->input, false, now, wake)) {
      Serve(*connection);
    } else {
      SetWake(*connection, wake);
    }
  }
}

bool TClientSocketThread::Serve(Connection& connection) {
  TCustomServerSocket& server = listener_.server_socket_;
  connection.wake = Clock::time_point::max();
  connection.socket.gathered_ = &connection.input;
  connection.socket.gatherer_ = connection.gatherer.get();
  listener_.EnterHandler(*this, connection.handle);
  bool keep_running = true;
  try {
    ServeClient(server, connection.socket);
  } catch (...) {
    keep_running = false;
  }
  listener_.LeaveHandler(*this, !keep_running);
  connection.socket.gathered_ = nullptr;
  connection.socket.gatherer_ = nullptr;
  Finish(connection);
  return keep_running;
}

void TClientSocketThread::Finish(Connection& connection) {
  TCustomWinSocket& socket = connection.socket;
  if (!socket.Active() || socket.SocketHandle() != connection.handle || listener_.StopRequested() ||
      state_ == State::Finished) {
    Release(connection);
    return;
  }
  // Nothing was left unread and the request ended where the input did: the look for
  // more input (one system call of the few a request costs) can go.
  if (connection.emptied && socket.BytesReceived() == 0 && connection.gatherer &&
      connection.gatherer->EndsWithRequest(connection.input)) {
    Release(connection);
    return;
  }
  const auto limit = listener_.server_socket_.DrainLimit();
  char probe;
  int n = SocketReceive(connection.handle, &probe, 1, MSG_PEEK, true);
  if (n > 0 && limit.count() > 0 && SocketShutdown(connection.handle, SHUT_WR) == 0 &&
      (connection.watched || Watch(connection))) {
    connection.draining = true;
    SetWake(connection, Clock::now() + limit);
    return;
  }
  Release(connection);
}

void TClientSocketThread::Drain(Connection& connection) {
  char scratch[kReadPiece];
  for (size_t taken = 0;;) {
    if (taken >= kReadPerWake) return;  // more next time
    int n = SocketReceive(connection.handle, scratch, sizeof scratch, 0, true);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  Release(connection);
}

void TClientSocketThread::Release(Connection& connection) {
  const int handle = connection.handle;
  if (connection.watched && handle != -1) readiness_->Forget(handle);
  if (connection.socket.Active()) TCustomServerSocket::DropAccepted(connection.socket);
  connection.handle = -1;
  connection.draining = connection.watched = false;
  connection.wake = connection.scheduled = Clock::time_point::max();
  if (connection.input.capacity() > kKeptBufferBytes) {
    std::string().swap(connection.input);
  } else {
    connection.input.clear();
  }
  if (handle < 0 || static_cast<size_t>(handle) >= connections_.size()) return;
  std::unique_ptr<Connection> owned = std::move(connections_[static_cast<size_t>(handle)]);
  if (owned && spare_.size() < kSpareLimit) spare_.push_back(std::move(owned));
}

void TClientSocketThread::CloseAll() {
  for (auto& connection : connections_) {
    if (connection) Release(*connection);
  }
  timers_.clear();
}

}  // namespace castavel
