// Loopback helpers for the socket tests: raw peers on ports the OS picks, bounded
// reads, and a counter to wait on with a time limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace castavel::nettest {

inline constexpr std::chrono::seconds kPatience{10};

// Blocking calls on `fd` give up after `ms` instead of hanging the test.
inline void BoundWaits(int fd, int ms = 10000) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline int LocalPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// A TCP client connected to 127.0.0.1:port with bounded waits, or -1.
inline int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  BoundWaits(fd);
  sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset instead of an orderly FIN.
inline void ResetAndClose(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

inline bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes (or the bounded wait gives up).
inline std::string ReadUntilClosed(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// True when the peer closed (recv gave 0) within `ms`, discarding data before that.
inline bool PeerClosesWithin(int fd, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return errno == ECONNRESET;
  }
}

inline bool IsCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// A raw listening TCP socket on 127.0.0.1 and a port the OS picks.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    port_ = LocalPortOf(fd_);
  }
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int Port() const { return port_; }
  // The next connection with bounded waits, or -1 after `ms`.
  int Accept(int ms = 10000) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, ms) <= 0) return -1;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd != -1) BoundWaits(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A UDP socket on 127.0.0.1 and a port the OS picks.
class RawUdpReceiver {
 public:
  RawUdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    BoundWaits(fd_, 5000);
    port_ = LocalPortOf(fd_);
  }
  ~RawUdpReceiver() { ::close(fd_); }
  RawUdpReceiver(const RawUdpReceiver&) = delete;
  RawUdpReceiver& operator=(const RawUdpReceiver&) = delete;

  int Port() const { return port_; }
  // One datagram (empty after the bounded wait) and its sender's port.
  std::string Receive(int* sender_port = nullptr) {
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return {};
    if (sender_port) *sender_port = ntohs(from.sin_port);
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A counter that other threads bump and the test waits on, with a time limit.
class Counter {
 public:
  void Add(int n = 1) {
    // Notified under the lock: a waiter may destroy the counter as soon as it sees the value.
    std::lock_guard<std::mutex> lock(mutex_);
    value_ += n;
    changed_.notify_all();
  }
  int Value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  bool WaitAtLeast(int target, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return value_ >= target; });
  }
  // Takes one unit, waiting for it up to `limit`; used as a gate that handlers pass.
  bool Take(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return value_ > 0; })) return false;
    --value_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
};

}  // namespace castavel::nettest
