// Loopback sockets for the test suites: addresses on 127.0.0.1, clients whose blocking
// calls give up after a bound, whole sends and reads, and resets. Every helper works on
// the caller's descriptors; nothing is owned here. Tests that need a fixed port get a
// network namespace of their own (NetNamespace.h) instead of checking that it is free.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace castavel::testsupport {

// How long any single blocking call of a test may wait.
inline constexpr int kPatienceMs = 10000;

// Blocking sends and receives on `fd` give up after `ms` instead of hanging the test.
inline void BoundWaits(int fd, int ms = kPatienceMs) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// A close-on-exec TCP client connected to 127.0.0.1:port whose blocking calls give up
// after `ms`, or -1.
inline int ConnectTo(int port, int ms = kPatienceMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  BoundWaits(fd, ms);
  sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `data` (never raising SIGPIPE); false when the peer or the bound stopped it.
inline bool SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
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
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// Closes with a reset instead of an orderly FIN.
inline void ResetAndClose(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace castavel::testsupport
