/*
 * Implements a per-user Unix seqpacket endpoint through which clients find a running player, post
 * messages to it or hand it a URL to open. A client connects with bounded timeouts, and
 * FindPlayerWindow uses the listener's process id as the player handle. PostPlayerMessage sends
 * only while the listener's pid still equals that handle. TPlayerEndpointServer binds under a lock
 * file, removes a socket file left behind by a dead listener, and on each Drain() accepts
 * connections from the same effective user, reads their records and replies ok or no to open
 * requests. Close() unlinks the socket file only if it is still the one this object bound.
 */
#include "platform/PlayerEndpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/RuntimeDir.h"

namespace castavel {
namespace {

constexpr int kCommandTimeoutMs = 1000;
// Longer than the command timeout because the sender waits for the server to handle the URL and
// reply.
constexpr int kHandOverTimeoutMs = 3000;
constexpr int kLockTimeoutMs = 2000;
// Once this many connections are open, the oldest is dropped to admit a new one.
constexpr std::size_t kMaxConnections = 32;
// Caps the records read from one connection per Drain() so that one busy client cannot starve the
// others.
constexpr int kMaxRecordsPerDrain = 64;
constexpr char kOpenPrefix[] = "open ";
constexpr char kAcknowledgement[] = "ok\n";
constexpr char kRefusal[] = "no\n";

// Strictly less than sun_path, so that the zero-initialised address always keeps a terminating
// NUL.
bool FitsSocketAddress(const std::string& path) {
  return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

// The caller must have checked FitsSocketAddress; the memcpy does no bounds check of its own.
sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A connected client socket, -1 on failure (errno set). The timeouts bound the
// connect itself (a full backlog), every send and every receive.
int ConnectEndpoint(const std::string& path, int timeout_ms, pid_t* peer_pid) {
  if (!FitsSocketAddress(path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval bound {};
  // Example: 1500 ms becomes 1 s plus 500000 µs.
  bound.tv_sec = timeout_ms / 1000;
  bound.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_un address = SocketAddress(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // For a connected Unix socket, SO_PEERCRED reports the process that called listen(), which is
  // the player's pid.
  if (peer_pid != nullptr) {
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    *peer_pid = credentials.pid;
  }
  return fd;
}

// Polls without waiting; anything but a single ready descriptor counts as hung up, as do the
// hangup and error bits.
bool PeerHungUp(int fd) {
  pollfd state {fd, POLLIN | POLLRDHUP, 0};
  return poll(&state, 1, 0) != 1 || (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Serialises the stale-socket check and the bind of competing players, so that one
// of them cannot remove the socket that another has just bound.
class TBindLock {
 public:
  // The lock lives on path + ".lock"; O_NOFOLLOW refuses a symbolic link placed there. The
  // constructor retries every 5 ms until kLockTimeoutMs has passed, then gives up with fd_ at -1
  // and holds no lock.
  explicit TBindLock(const std::string& path) {
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockTimeoutMs);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        CloseFd(fd_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Closing the descriptor releases the flock.
  ~TBindLock() { CloseFd(fd_); }
  TBindLock(const TBindLock&) = delete;
  TBindLock& operator=(const TBindLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// Returns nullopt when no runtime directory is available or the path would not fit a socket
// address.
std::optional<std::string> PlayerEndpointPath(const std::string& class_name) {
  auto path = RuntimePath(class_name);
  if (!path || !FitsSocketAddress(*path)) return std::nullopt;
  return path;
}

// Returns the listener's pid as the handle, or 0 when no player accepts a connection.
uint32_t FindPlayerWindow(const std::string& class_name) {
  auto path = PlayerEndpointPath(class_name);
  if (!path) return 0;
  pid_t pid = 0;
  int fd = ConnectEndpoint(*path, kCommandTimeoutMs, &pid);
  if (fd < 0) return 0;
  close(fd);
  return pid > 0 ? static_cast<uint32_t>(pid) : 0;
}

// A handle is the pid itself, as FindPlayerWindow returns it.
uint32_t PlayerProcessId(uint32_t handle) { return handle; }

void PostPlayerMessage(const std::string& class_name, uint32_t handle, uint32_t message,
                       uint32_t wparam, uint32_t lparam) {
  if (handle == 0) return;
  auto path = PlayerEndpointPath(class_name);
  if (!path) return;
  pid_t pid = 0;
  int fd = ConnectEndpoint(*path, kCommandTimeoutMs, &pid);
  if (fd < 0) return;
  // Skips the send if a different process now listens at the path than the one whose pid became
  // the handle.
  if (pid > 0 && static_cast<uint32_t>(pid) == handle) {
    std::string record = FormatPlayerMessage(message, wparam, lparam);
    send(fd, record.data(), record.size(), MSG_NOSIGNAL);
  }
  close(fd);
}

// An empty URL, one longer than kMaxPlayerUrl, or one containing a NUL byte is refused before any
// connection is made.
bool SendPlayerUrl(const std::string& class_name, const std::string& url) {
  if (url.empty() || url.size() > kMaxPlayerUrl || url.find('\0') != std::string::npos)
    return false;
  auto path = PlayerEndpointPath(class_name);
  if (!path) return false;
  int fd = ConnectEndpoint(*path, kHandOverTimeoutMs, nullptr);
  if (fd < 0) return false;
  std::string record = kOpenPrefix + url + "\n";
  bool taken = false;
  // Counts as taken only if the whole record went out and the reply is exactly "ok\n". A timeout,
  // "no\n" or a short "ok" all give false.
  if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size())) {
    char reply[16];
    ssize_t n;
    do {
      n = recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    taken = n == static_cast<ssize_t>(sizeof kAcknowledgement - 1) &&
            std::memcmp(reply, kAcknowledgement, n) == 0;
  }
  close(fd);
  return taken;
}

TPlayerEndpointServer::TPlayerEndpointServer(std::string path) : path_(std::move(path)) {}

TPlayerEndpointServer::~TPlayerEndpointServer() { Close(); }

TPlayerEndpointServer::TListenResult TPlayerEndpointServer::Listen() {
  if (listen_fd_ >= 0) return TListenResult::Listening;
  last_error_ = 0;
  if (!FitsSocketAddress(path_)) {
    last_error_ = ENAMETOOLONG;
    return TListenResult::Failed;
  }
  TBindLock lock(path_);
  // Up to three rounds cover a stale socket being removed and rebound, and the path vanishing
  // between checks.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (BindAndListen()) return TListenResult::Listening;
    if (last_error_ != EADDRINUSE) return TListenResult::Failed;

    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished meanwhile: bind again
      last_error_ = errno;
      return TListenResult::Failed;
    }
    if (!S_ISSOCK(st.st_mode)) {
      last_error_ = EEXIST;  // not ours to remove
      return TListenResult::Failed;
    }
    // A successful probe connection proves that a live player owns the path.
    int probe = ConnectEndpoint(path_, kCommandTimeoutMs, nullptr);
    if (probe >= 0) {
      close(probe);
      return TListenResult::InUse;
    }
    // A full backlog (EAGAIN) still means a live listener; only a refused
    // connection proves the socket file is left over from a dead one.
    if (errno == ECONNREFUSED) {
      if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
        last_error_ = errno;
        return TListenResult::Failed;
      }
      continue;
    }
    // The file vanished between lstat and connect, so another bind is tried.
    if (errno == ENOENT) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TListenResult::InUse;
    last_error_ = errno;
    return TListenResult::Failed;
  }
  return TListenResult::Failed;
}

// Records the device and inode of the file right after bind, so that Close() can later tell this
// socket from a newer one at the same path.
bool TPlayerEndpointServer::BindAndListen() {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    last_error_ = errno;
    return false;
  }
  sockaddr_un address = SocketAddress(path_);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    last_error_ = errno;
    close(fd);
    return false;
  }
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0 || listen(fd, 16) != 0) {
    last_error_ = errno;
    close(fd);
    // st_ino is non-zero only when lstat succeeded, so this removes the file that this bind
    // created before listen failed.
    if (st.st_ino != 0) unlink(path_.c_str());
    return false;
  }
  // The epoll set watches the listening socket and every accepted connection with EPOLLIN.
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event {};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    last_error_ = errno;
    if (epoll_fd >= 0) close(epoll_fd);
    close(fd);
    unlink(path_.c_str());
    return false;
  }
  listen_fd_ = fd;
  epoll_fd_ = epoll_fd;
  bound_dev_ = st.st_dev;
  bound_ino_ = st.st_ino;
  // Sized for the largest accepted URL plus room for the record prefix; anything longer arrives
  // flagged MSG_TRUNC and is skipped.
  buffer_.resize(kMaxPlayerUrl + 64);
  return true;
}

void TPlayerEndpointServer::Close() {
  for (int fd : connections_) close(fd);
  connections_.clear();
  CloseFd(epoll_fd_);
  if (listen_fd_ < 0) return;
  CloseFd(listen_fd_);
  // Remove the file only while it is still the socket this object bound.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ && st.st_ino == bound_ino_)
    unlink(path_.c_str());
  bound_dev_ = bound_ino_ = 0;
}

// Works on a snapshot because OnRecord may drop connections or close the server. The find() skips
// descriptors dropped earlier in the same pass.
void TPlayerEndpointServer::Drain() {
  if (listen_fd_ < 0) return;
  Accept();
  std::vector<int> snapshot = connections_;
  for (int fd : snapshot) {
    if (listen_fd_ < 0) return;  // OnRecord closed the endpoint
    if (std::find(connections_.begin(), connections_.end(), fd) != connections_.end())
      ReadConnection(fd);
  }
}

// Accepts until accept4 fails, which on the non-blocking socket ends once the backlog is empty.
void TPlayerEndpointServer::Accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When out of descriptors, the oldest connection is dropped to free one and the accept is
      // retried; with no connections left, it gives up.
      if ((errno == EMFILE || errno == ENFILE) && !connections_.empty()) {
        DropConnection(connections_.front());
        continue;
      }
      return;
    }
    ucred credentials {};
    socklen_t length = sizeof credentials;
    // Only peers running as the same effective user are kept.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != geteuid()) {
      close(fd);
      continue;
    }
    if (connections_.size() >= kMaxConnections) DropConnection(connections_.front());
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      continue;
    }
    connections_.push_back(fd);
  }
}

// Reads at most kMaxRecordsPerDrain records and stops early once the socket has nothing more to
// read.
void TPlayerEndpointServer::ReadConnection(int fd) {
  for (int records = 0; records < kMaxRecordsPerDrain; ++records) {
    iovec part {buffer_.data(), buffer_.size()};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // On a seqpacket socket a zero-length read is either an empty record or end of stream;
    // PeerHungUp tells them apart.
    if (n == 0 && !PeerHungUp(fd)) continue;  // an empty record, not the end
    if (n <= 0) {
      DropConnection(fd);
      return;
    }
    if (message.msg_flags & MSG_TRUNC) continue;  // longer than any record we take
    auto record = ParsePlayerRecord(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    if (!record) continue;
    bool taken = OnRecord ? OnRecord(*record) : false;
    // OnRecord may have closed the server, and fd with it.
    if (listen_fd_ < 0) return;
    // Only open records get a reply; the send is non-blocking and its result is ignored.
    if (record->Kind == TPlayerRecord::TKind::Open) {
      const char* reply = taken ? kAcknowledgement : kRefusal;
      send(fd, reply, std::strlen(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
}

// An unknown fd is ignored, so dropping a connection twice does nothing. It leaves the epoll set
// before it is closed.
void TPlayerEndpointServer::DropConnection(int fd) {
  auto it = std::find(connections_.begin(), connections_.end(), fd);
  if (it == connections_.end()) return;
  connections_.erase(it);
  if (epoll_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
}

}  // namespace castavel
