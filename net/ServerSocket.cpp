// TCustomServerSocket, TServerSocket and the threads behind bmThreadBlocking: one listener
// that waits for pending connections, and a pool of at most ten reused workers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "net/USockets.h"

namespace castavel {

namespace {

constexpr int kBacklog = 5;
// How long the listener rests after running out of descriptors, memory or buffers, or
// after a failed wait, instead of spinning on a connection it cannot take.
constexpr std::chrono::milliseconds kBackoff{100};

// The server socket whose listener or worker runs on this thread, if any.
thread_local const TCustomServerSocket* tls_serving_server = nullptr;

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
    int on = 1;
    CheckResult(::setsockopt(SocketHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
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
    bool ok = CheckResult(::listen(SocketHandle(), backlog)) == 0;
    listening_.store(ok, std::memory_order_release);
    if (ok && OnListening) OnListening(*this);
  }
  return Listening();
}

bool TCustomServerSocket::EnsureListenerThread() {
  if (listener_) return true;
  int listen_copy = ::fcntl(SocketHandle(), F_DUPFD_CLOEXEC, 0);
  int wake = listen_copy == -1 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int flags = wake == -1 ? -1 : ::fcntl(SocketHandle(), F_GETFL);
  // Workers accept without blocking: one that finds the connection taken just parks again.
  bool ok = flags != -1 && ::fcntl(SocketHandle(), F_SETFL, flags | O_NONBLOCK) != -1;
  int error = errno;
  if (ok) {
    try {
      listener_.reset(new TServerSocketThread(*this, listen_copy, wake));
      listen_copy = wake = -1;  // owned by the listener now
      listener_->Start();
      return true;
    } catch (const std::system_error& failure) {
      error = failure.code().value();
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    listener_.reset();
  }
  if (listen_copy != -1) ::close(listen_copy);
  if (wake != -1) ::close(wake);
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
  socklen_t length = sizeof peer;
  int handle;
  do {
    handle = ::accept4(listen_handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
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

void TCustomServerSocket::NotifyAccepted(TCustomWinSocket& connection) {
  if (OnAccept) OnAccept(*this, connection);
}

void TCustomServerSocket::RelayGetThread(TServerSocketThread& listener, std::unique_ptr<TClientSocketThread>& worker) {
  if (OnGetThread) OnGetThread(*this, listener, worker);
}

// ---- TServerSocketThread ----

TServerSocketThread::TServerSocketThread(TCustomServerSocket& server_socket, int listen_handle, int wake_handle)
    : server_socket_(server_socket), listen_handle_(listen_handle), wake_handle_(wake_handle) {}

TServerSocketThread::~TServerSocketThread() {
  if (!joined_) StopAndJoin(server_socket_.ShutdownGrace());
  ::close(listen_handle_);
  ::close(wake_handle_);
}

void TServerSocketThread::Start() { thread_ = std::thread(&TServerSocketThread::Execute, this); }

void TServerSocketThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_requested_) return;
    stop_requested_ = true;
    StopWorkers();
  }
  changed_.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_handle_, &one, sizeof one);
  // Also stops the kernel from completing further handshakes for us.
  ::shutdown(listen_handle_, SHUT_RDWR);
}

void TServerSocketThread::StopAndJoin(std::chrono::milliseconds grace) {
  if (joined_) return;
  RequestStop();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto serving = [this] {
      return std::any_of(pool_.begin(), pool_.end(), [](const std::unique_ptr<TClientSocketThread>& worker) {
        return worker->state_ == TClientSocketThread::State::Serving ||
               worker->state_ == TClientSocketThread::State::Woken;
      });
    };
    changed_.wait_until(lock, std::chrono::steady_clock::now() + grace, [&] { return !serving(); });
    // Handlers still running are blocked on their peers: cut the connections so that
    // their reads and writes return.
    connections_cut_ = true;
    for (auto& worker : pool_) {
      if (worker->connection_handle_ != -1) ::shutdown(worker->connection_handle_, SHUT_RDWR);
    }
  }
  if (thread_.joinable()) thread_.join();
  // The listener has ended, so nothing else changes the pool any more.
  for (auto& worker : pool_) worker->Join();
  pool_.clear();
  joined_ = true;
}

void TServerSocketThread::StopWorkers() {
  for (auto it = pool_.rbegin(); it != pool_.rend(); ++it) {
    (*it)->terminate_requested_ = true;
    (*it)->wake_.notify_one();
  }
}

TClientSocketThread* TServerSocketThread::FindIdleWorker() {
  if (pool_.empty()) return nullptr;
  const int count = static_cast<int>(pool_.size());
  cursor_ %= count;
  for (int looked = 0; looked < count; ++looked) {
    cursor_ = (cursor_ + 1) % count;
    if (pool_[static_cast<size_t>(cursor_)]->state_ == TClientSocketThread::State::Parked) {
      return pool_[static_cast<size_t>(cursor_)].get();
    }
  }
  return nullptr;
}

TClientSocketThread* TServerSocketThread::AddNewWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_requested_ || static_cast<int>(pool_.size()) >= kPoolLimit) return nullptr;
  }
  std::unique_ptr<TClientSocketThread> worker;
  try {
    server_socket_.RelayGetThread(*this, worker);
  } catch (...) {
    worker.reset();
  }
  if (worker && &worker->listener_ != this) worker.reset();
  try {
    if (!worker) worker = CreateWorker();
    if (!worker) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    worker->terminate_requested_ = stop_requested_;
    worker->Start();
    pool_.push_back(std::move(worker));
    return pool_.back().get();
  } catch (const std::system_error& failure) {
    ReportWaitError(failure.code().value());
  } catch (const std::bad_alloc&) {
    ReportWaitError(ENOMEM);
  }
  return nullptr;
}

std::unique_ptr<TClientSocketThread> TServerSocketThread::CreateWorker() {
  return std::make_unique<TClientSocketThread>(*this);
}

void TServerSocketThread::ReapFinishedWorkers(std::unique_lock<std::mutex>& lock) {
  std::vector<std::unique_ptr<TClientSocketThread>> finished;
  for (auto it = pool_.begin(); it != pool_.end();) {
    if ((*it)->state_ == TClientSocketThread::State::Finished) {
      finished.push_back(std::move(*it));
      it = pool_.erase(it);
    } else {
      ++it;
    }
  }
  if (finished.empty()) return;
  lock.unlock();
  for (auto& worker : finished) worker->Join();
  finished.clear();
  lock.lock();
}

void TServerSocketThread::ReportWaitError(int error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    backoff_until_ = std::chrono::steady_clock::now() + kBackoff;
  }
  try {
    server_socket_.ReportError(error);
  } catch (...) {
  }
}

void TServerSocketThread::Execute() {
  tls_serving_server = &server_socket_;
  pollfd watched[2] = {{listen_handle_, POLLIN, 0}, {wake_handle_, POLLIN, 0}};
  for (;;) {
    {
      // Wait until the worker woken last has taken its connection, so that one pending
      // connection wakes one worker, and sit out a back-off.
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stop_requested_) return;
        if (accepts_in_flight_ > 0) {
          changed_.wait(lock);
        } else if (std::chrono::steady_clock::now() < backoff_until_) {
          changed_.wait_until(lock, backoff_until_);
        } else {
          break;
        }
      }
    }
    watched[0].revents = watched[1].revents = 0;
    int count = ::poll(watched, 2, -1);
    if (count == -1) {
      if (errno != EINTR) ReportWaitError(errno);
      continue;
    }
    if (watched[1].revents != 0) continue;  // stop requested; seen at the top
    if ((watched[0].revents & POLLIN) == 0) {
      if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        bool stopping;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          stopping = stop_requested_;
        }
        if (!stopping) ReportWaitError((watched[0].revents & POLLNVAL) ? EBADF : EIO);
      }
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_requested_) return;
    ReapFinishedWorkers(lock);
    TClientSocketThread* worker = FindIdleWorker();
    if (!worker) {
      const bool pool_full = static_cast<int>(pool_.size()) >= kPoolLimit;
      if (pool_full) {
        // Every worker is busy: the connection waits in the listen queue until one parks.
        changed_.wait(lock, [this] {
          return stop_requested_ ||
                 std::any_of(pool_.begin(), pool_.end(), [](const std::unique_ptr<TClientSocketThread>& w) {
                   return w->state_ == TClientSocketThread::State::Parked ||
                          w->state_ == TClientSocketThread::State::Finished;
                 });
        });
        continue;
      }
      lock.unlock();
      worker = AddNewWorker();
      lock.lock();
      if (stop_requested_) return;
      if (!worker) continue;  // creation failed and was reported; the back-off applies
    }
    worker->state_ = TClientSocketThread::State::Woken;
    ++accepts_in_flight_;
    worker->wake_.notify_one();
  }
}

// ---- TClientSocketThread ----

TClientSocketThread::TClientSocketThread(TServerSocketThread& listener) : listener_(listener) {}

TClientSocketThread::~TClientSocketThread() { Join(); }

void TClientSocketThread::Start() { thread_ = std::thread(&TClientSocketThread::Execute, this); }

void TClientSocketThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TClientSocketThread::ServeClient(TCustomServerSocket& server, TCustomWinSocket& client) {
  server.NotifyAccepted(client);
}

void TClientSocketThread::Execute() {
  tls_serving_server = &listener_.server_socket_;
  std::unique_lock<std::mutex> lock(listener_.mutex_);
  for (;;) {
    // A loop, not one wait: wake-ups can be spurious.
    while (state_ == State::Parked && !terminate_requested_) wake_.wait(lock);
    if (terminate_requested_) break;
    lock.unlock();
    bool keep_running = AcceptOne();
    lock.lock();
    if (!keep_running) break;
    state_ = State::Parked;
    listener_.changed_.notify_all();
  }
  if (state_ == State::Woken) --listener_.accepts_in_flight_;
  state_ = State::Finished;
  listener_.changed_.notify_all();
}

bool TClientSocketThread::AcceptOne() {
  TServerSocketThread& listener = listener_;
  TCustomServerSocket& server = listener.server_socket_;
  sockaddr_in peer;
  int error = 0;
  int handle = server.AcceptHandle(listener.listen_handle_, peer, error);
  // A second handle on the connection lets the owner cut it without racing the close.
  int cut_handle = handle == -1 ? -1 : ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    --listener.accepts_in_flight_;
    stopping = listener.stop_requested_;
    if (handle != -1) {
      state_ = State::Serving;
      connection_handle_ = cut_handle;
      if (listener.connections_cut_ && cut_handle != -1) ::shutdown(cut_handle, SHUT_RDWR);
    }
    if (IsResourceShortage(error)) {
      listener.backoff_until_ = std::chrono::steady_clock::now() + kBackoff;
    }
  }
  listener.changed_.notify_all();
  if (handle == -1) {
    // "Would block" (another worker took it) is no error, nor is the end of listening.
    if (error != 0 && !stopping) {
      try {
        server.ReportError(error);
      } catch (...) {
      }
    }
    return true;
  }
  bool keep_running = true;
  try {
    client_socket_ = std::make_unique<TCustomWinSocket>();
    server.FillAccepted(*client_socket_, handle, peer);
    handle = -1;
    ServeClient(server, *client_socket_);
  } catch (...) {
    keep_running = false;
  }
  client_socket_.reset();  // shuts the connection down and closes it
  if (handle != -1) ::close(handle);
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    connection_handle_ = -1;
  }
  if (cut_handle != -1) ::close(cut_handle);
  return keep_running;
}

}  // namespace castavel
