/*
 * Thin POSIX wrappers over the BSD socket calls, most returning the system call's own result
 * (usually -1 with errno set on failure) for the caller to check. Every descriptor made here, by
 * socket, accept or duplication, gets close-on-exec at creation, so a child process started with
 * exec never inherits it. Sends add MSG_NOSIGNAL so that writing to a closed peer gives an EPIPE
 * error rather than SIGPIPE. Sizes are capped so that byte counts fit the int results.
 * StartSockets and SocketErrorToErrno do nothing, because POSIX needs no library start and already
 * reports errors through errno.
 */
#include "platform/Socket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace castavel {
namespace {

// Caps a buffer size at INT_MAX so that the count recv or send returns still fits in the int the
// wrappers give back; a larger request just becomes a short transfer.
size_t Clamp(size_t size) { return size > INT_MAX ? INT_MAX : size; }

}  // namespace

bool StartSockets() { return true; }

int SocketOpen(int family, int type, int protocol, bool non_blocking) {
  // Setting the flags in the socket call itself leaves no gap in which another thread's fork and
  // exec could inherit the descriptor.
  return ::socket(family, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), protocol);
}

int SocketClose(int handle) { return ::close(handle); }

int SocketSetNonBlocking(int handle, bool on) {
  int value = on ? 1 : 0;
  // FIONBIO reads an int flag: nonzero turns non-blocking mode on and 0 turns it off.
  return ::ioctl(handle, FIONBIO, &value);
}

int SocketBind(int handle, const sockaddr_in& address) {
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int SocketConnect(int handle, const sockaddr_in& address) {
  return ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int SocketListen(int handle, int backlog) { return ::listen(handle, backlog); }

int SocketShutdown(int handle, int how) { return ::shutdown(handle, how); }

// Lets a restarted server bind its port again while connections from the previous run still sit in
// TIME_WAIT.
int SocketReuseAddressForRestart(int handle) { return SocketSetIntOption(handle, SOL_SOCKET, SO_REUSEADDR, 1); }

int SocketLocalAddress(int handle, sockaddr_in& address) {
  // The length is both input and output, and only a sockaddr_in fits.
  socklen_t length = sizeof address;
  return ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
}

int SocketSetIntOption(int handle, int level, int name, int value) {
  return ::setsockopt(handle, level, name, &value, sizeof value);
}

int SocketSetSendTimeout(int handle, int timeout_ms) {
  timeval limit{};
  // For example, 2500 ms becomes tv_sec 2 and tv_usec 500000; 0 means no timeout at all.
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int SocketSetReceiveTimeout(int handle, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

int SocketResetOnClose(int handle) {
  // Linger on with a zero timeout: close drops unsent data and resets the connection instead of a
  // normal shutdown.
  linger hard{1, 0};
  return ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool SocketIsPrivate(int handle) {
  // Reports whether close-on-exec is set; a failing fcntl, as on a closed handle, counts as false.
  int flags = ::fcntl(handle, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

int SocketAccept(int listen_handle, sockaddr_in& peer) {
  socklen_t length = sizeof peer;
  // accept4 sets close-on-exec on the new socket in the same call.
  return ::accept4(listen_handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
}

// The duplicate is the lowest free descriptor, with close-on-exec already set.
int SocketDuplicate(int handle) { return ::fcntl(handle, F_DUPFD_CLOEXEC, 0); }

int SocketReceive(int handle, void* buffer, size_t size, int flags, bool dont_wait) {
  // MSG_DONTWAIT makes only this call non-blocking, whatever mode the socket has.
  return static_cast<int>(::recv(handle, buffer, Clamp(size), flags | (dont_wait ? MSG_DONTWAIT : 0)));
}

// Tells the kernel more data follows, so it may join several sends into fewer segments.
const int kSocketSendMore = MSG_MORE;

int SocketSend(int handle, const void* buffer, size_t size, int flags) {
  return static_cast<int>(::send(handle, buffer, Clamp(size), flags | MSG_NOSIGNAL));
}

int SocketSendTo(int handle, const void* buffer, size_t size, const sockaddr_in& to) {
  return static_cast<int>(::sendto(handle, buffer, Clamp(size), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

int SocketReceiveFrom(int handle, void* buffer, size_t size, sockaddr_in& from) {
  socklen_t length = sizeof from;
  return static_cast<int>(
      ::recvfrom(handle, buffer, Clamp(size), 0, reinterpret_cast<sockaddr*>(&from), &length));
}

int SocketPoll(int handle, bool read, bool write, bool urgent, int timeout_ms, TSocketPollAnswer& answer) {
  pollfd entry{};
  entry.fd = handle;
  if (read) entry.events |= POLLIN;
  if (write) entry.events |= POLLOUT;
  if (urgent) entry.events |= POLLPRI;
  // Any negative timeout becomes -1, which waits forever; 0 only polls.
  int count = ::poll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
  // POLLNVAL means the handle is not an open descriptor; it is reported as -1 with EBADF, the same
  // way the other calls report it.
  if (count > 0 && (entry.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  // Hang-up and error count as readable so that a reader wakes and then sees end of file or the
  // error from recv. Error also counts as writable. On a timeout revents stays 0, so all three
  // answers are false.
  answer.Readable = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  answer.Writable = (entry.revents & (POLLOUT | POLLERR)) != 0;
  answer.Urgent = (entry.revents & POLLPRI) != 0;
  return count;
}

int SocketServicePort(const char* name) {
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // A null protocol matches any protocol. The call succeeds with found null when the name is
  // unknown, so both are checked. s_port is in network byte order.
  if (::getservbyname_r(name, nullptr, &entry, scratch, sizeof scratch, &found) == 0 && found)
    return ntohs(static_cast<uint16_t>(found->s_port));
  return -1;
}

std::string SocketHostName() {
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even when gethostname truncates it.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

int SocketErrorToErrno(int error) { return error; }

}  // namespace castavel
