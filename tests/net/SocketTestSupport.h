// Helpers of the socket tests on top of the shared loopback ones: raw peers on ports
// the OS picks, waiting for a peer to close, and a counter to wait on with a time limit.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/support/Loopback.h"

namespace castavel::nettest {

inline constexpr std::chrono::seconds kPatience{10};

using testsupport::BoundWaits;
using testsupport::CloseSocket;
using testsupport::PollReadable;
using testsupport::ConnectTo;
using testsupport::LocalPortOf;
using testsupport::Loopback;
using testsupport::ReadUntilClosed;
using testsupport::ResetAndClose;
using testsupport::SendAll;

// True when the peer closed (recv gave 0) within `ms`, discarding data before that.
inline bool PeerClosesWithin(int fd, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (PollReadable(fd, static_cast<int>(left.count())) <= 0) return false;
    int n = SocketReceive(fd, buffer, sizeof buffer, 0, true);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return errno == ECONNRESET;
  }
}

inline bool IsCloseOnExec(int fd) { return SocketIsPrivate(fd); }

// A raw listening TCP socket on 127.0.0.1 and a port the OS picks.
class RawListener {
 public:
  RawListener() {
    fd_ = SocketOpen(AF_INET, SOCK_STREAM, 0);
    SocketBind(fd_, Loopback(0));
    SocketListen(fd_, 16);
    port_ = LocalPortOf(fd_);
  }
  ~RawListener() { SocketClose(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int Port() const { return port_; }
  // The next connection with bounded waits, or -1 after `ms`.
  int Accept(int ms = 10000) {
    if (PollReadable(fd_, ms) <= 0) return -1;
    sockaddr_in peer{};
    int fd = SocketAccept(fd_, peer);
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
    fd_ = SocketOpen(AF_INET, SOCK_DGRAM, 0);
    SocketBind(fd_, Loopback(0));
    BoundWaits(fd_, 5000);
    port_ = LocalPortOf(fd_);
  }
  ~RawUdpReceiver() { SocketClose(fd_); }
  RawUdpReceiver(const RawUdpReceiver&) = delete;
  RawUdpReceiver& operator=(const RawUdpReceiver&) = delete;

  int Port() const { return port_; }
  // One datagram (empty after the bounded wait) and its sender's port.
  std::string Receive(int* sender_port = nullptr) {
    char buffer[65536];
    sockaddr_in from{};
    int n = SocketReceiveFrom(fd_, buffer, sizeof buffer, from);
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
