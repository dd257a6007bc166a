// Loopback sockets for the test suites: addresses on 127.0.0.1, clients whose blocking
// calls give up after a bound, whole sends and reads, and resets. Every helper works on
// the caller's descriptors; nothing is owned here. Tests that need a fixed port get a
// network namespace of their own (NetNamespace.h) instead of checking that it is free.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Socket.h"

namespace castavel::testsupport {

// How long any single blocking call of a test may wait.
inline constexpr int kPatienceMs = 10000;

// Blocking sends and receives on `fd` give up after `ms` instead of hanging the test.
inline void BoundWaits(int fd, int ms = kPatienceMs) {
  SocketSetReceiveTimeout(fd, ms);
  SocketSetSendTimeout(fd, ms);
}

// 127.0.0.1:port; port 0 lets the OS pick when bound.
inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The local port of a bound socket, or -1.
inline int LocalPortOf(int fd) {
  sockaddr_in address{};
  if (SocketLocalAddress(fd, address) != 0) return -1;
  return ntohs(address.sin_port);
}

// A close-on-exec TCP client connected to 127.0.0.1:port whose blocking calls give up
// after `ms`, or -1.
inline int ConnectTo(int port, int ms = kPatienceMs) {
  int fd = SocketOpen(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) return -1;
  BoundWaits(fd, ms);
  if (SocketConnect(fd, Loopback(port)) != 0) {
    SocketClose(fd);
    return -1;
  }
  return fd;
}

// Sends all of `data` (never raising SIGPIPE); false when the peer or the bound stopped it.
inline bool SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = SocketSend(fd, data.data() + done, data.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes or resets, or the bounded wait gives up.
inline std::string ReadUntilClosed(int fd) {
  std::string data;
  char buffer[8192];
  for (;;) {
    int n = SocketReceive(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// Closes with a reset instead of an orderly FIN.
inline void ResetAndClose(int fd) {
  SocketResetOnClose(fd);
  SocketClose(fd);
}

// The socket calls the tests use directly, by the platform's names.
inline int CloseSocket(int fd) { return SocketClose(fd); }

// poll() of one socket for readability: 1 readable (or hung up), 0 time-out, -1 failure.
inline int PollReadable(int fd, int ms) {
  TSocketPollAnswer answer;
  int n = SocketPoll(fd, true, false, false, ms, answer);
  return n > 0 && !answer.Readable ? 0 : n;
}

}  // namespace castavel::testsupport
