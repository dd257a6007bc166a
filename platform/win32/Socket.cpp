/*
 * Wraps Winsock in POSIX-style calls. Sockets travel as int handles: the SOCKET value is narrowed
 * to int, and S turns it back. Each failure returns -1 with errno set through SocketErrorToErrno.
 * StartSockets starts Winsock once; SocketOpen, SocketHostName and SocketServicePort call it
 * first, and the other calls expect a handle made by SocketOpen, SocketAccept or SocketDuplicate.
 * Several calls bend Windows toward Linux behavior: datagram sockets ignore ICMP resets, accepted
 * sockets come back blocking, an oversized datagram yields its truncated part, and a shutdown also
 * cancels a blocking receive.
 */
#include "platform/Socket.h"

#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace castavel {
namespace {

// Winsock lengths are int, so a request above INT_MAX, such as 3 GiB, is cut to INT_MAX, and one
// call may then move fewer bytes than asked.
int Clamp(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

SOCKET S(int handle) { return static_cast<SOCKET>(static_cast<intptr_t>(handle)); }

// -1 with errno from WSAGetLastError().
int Failed() {
  errno = SocketErrorToErrno(WSAGetLastError());
  return -1;
}

// Winsock reports failure as SOCKET_ERROR; any other result, such as a byte count, passes through
// unchanged.
int Checked(int result) { return result == SOCKET_ERROR ? Failed() : result; }

int FromSocket(SOCKET socket) {
  // INVALID_SOCKET means failure; a valid SOCKET becomes the int handle used by every call here.
  if (socket == INVALID_SOCKET) return Failed();
  return static_cast<int>(static_cast<intptr_t>(socket));
}

}  // namespace

bool StartSockets() {
  // Runs once, on the first call, and C++ makes that first run thread-safe; a failed start is
  // remembered and never retried.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int SocketErrorToErrno(int error) {
  // Codes not listed fall through to EIO, while 0 (no error) stays 0 so that no error is invented.
  switch (error) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAENOTSOCK: return EBADF;  // a closed handle: Linux says EBADF
    case WSAEDESTADDRREQ: return EDESTADDRREQ;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEPROTOTYPE: return EPROTOTYPE;
    case WSAENOPROTOOPT: return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETRESET: return ENETRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEMFILE: return EMFILE;
    case WSAEACCES: return EACCES;
    case WSAEINVAL: return EINVAL;
    case WSAEFAULT: return EFAULT;
    case WSAEINTR: return EINTR;
    case WSAEBADF: return EBADF;
    // Calling before Winsock has started reads as the network being down.
    case WSANOTINITIALISED: return ENETDOWN;
    case 0: return 0;
  }
  return EIO;
}

int SocketOpen(int family, int type, int protocol, bool non_blocking) {
  if (!StartSockets()) return Failed();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes, which is what
  // SocketIsPrivate checks.
  int handle = FromSocket(WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (handle == -1) return -1;
  if (type == SOCK_DGRAM) {
    // Otherwise an ICMP "port unreachable" for an earlier datagram fails a later
    // receive with a reset, which datagrams on Linux never see.
    BOOL report = FALSE;
    DWORD returned = 0;
    // The result is not checked; if the control call fails, the socket is still returned.
    WSAIoctl(S(handle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  if (non_blocking && SocketSetNonBlocking(handle, true) != 0) {
    // errno is saved across closesocket so the caller sees why the switch to non-blocking mode
    // failed.
    int error = errno;
    closesocket(S(handle));
    errno = error;
    return -1;
  }
  return handle;
}

int SocketClose(int handle) { return Checked(closesocket(S(handle))); }

int SocketSetNonBlocking(int handle, bool on) {
  u_long value = on ? 1 : 0;
  return Checked(ioctlsocket(S(handle), FIONBIO, &value));
}

int SocketBind(int handle, const sockaddr_in& address) {
  return Checked(bind(S(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

int SocketConnect(int handle, const sockaddr_in& address) {
  return Checked(connect(S(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

int SocketListen(int handle, int backlog) { return Checked(listen(S(handle), backlog)); }

int SocketShutdown(int handle, int how) {
  // The shutdown's own result is what gets returned; for SD_RECEIVE and SD_BOTH the cancel runs
  // whatever that result was.
  int result = Checked(shutdown(S(handle), how));
  // A blocking receive is an overlapped one inside Winsock, which a shutdown does not end.
  if (how != SD_SEND) CancelIoEx(reinterpret_cast<HANDLE>(S(handle)), nullptr);
  return result;
}

int SocketReuseAddressForRestart(int handle) {
  return SocketSetIntOption(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

int SocketLocalAddress(int handle, sockaddr_in& address) {
  int length = sizeof address;
  return Checked(getsockname(S(handle), reinterpret_cast<sockaddr*>(&address), &length));
}

int SocketSetIntOption(int handle, int level, int name, int value) {
  return Checked(setsockopt(S(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value));
}

int SocketSetSendTimeout(int handle, int timeout_ms) {
  // A negative timeout becomes 0, which Winsock reads as no limit: -5 and 0 both wait forever.
  DWORD limit = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
  return Checked(setsockopt(S(handle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit));
}

int SocketSetReceiveTimeout(int handle, int timeout_ms) {
  // Same rule as the send timeout: negative values become 0, meaning no limit.
  DWORD limit = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
  return Checked(setsockopt(S(handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit));
}

int SocketResetOnClose(int handle) {
  // Linger on with a zero timeout: closing then drops unsent data and resets the connection
  // instead of closing gracefully.
  linger hard{1, 0};
  return Checked(setsockopt(S(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard));
}

bool SocketIsPrivate(int handle) {
  DWORD flags = 0;
  // True only when the handle's flags can be read and show it as not inheritable; a handle whose
  // flags cannot be read gives false.
  return GetHandleInformation(reinterpret_cast<HANDLE>(S(handle)), &flags) && !(flags & HANDLE_FLAG_INHERIT);
}

int SocketAccept(int listen_handle, sockaddr_in& peer) {
  int length = sizeof peer;
  int handle = FromSocket(accept(S(listen_handle), reinterpret_cast<sockaddr*>(&peer), &length));
  if (handle == -1) return -1;
  // An accepted socket inherits the listener's non-blocking mode on Windows, not on Linux.
  SetHandleInformation(reinterpret_cast<HANDLE>(S(handle)), HANDLE_FLAG_INHERIT, 0);
  // The accepted socket is set blocking whatever the listener's mode is; on failure it is closed
  // and errno is kept.
  if (SocketSetNonBlocking(handle, false) != 0) {
    int error = errno;
    closesocket(S(handle));
    errno = error;
    return -1;
  }
  return handle;
}

int SocketDuplicate(int handle) {
  WSAPROTOCOL_INFOW info{};
  // The copy is made for this same process; the original handle stays open and both refer to one
  // socket.
  if (WSADuplicateSocketW(S(handle), GetCurrentProcessId(), &info) != 0) return Failed();
  return FromSocket(WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int SocketReceive(int handle, void* buffer, size_t size, int flags, bool dont_wait) {
  if (dont_wait) {
    // Readable (data, end of stream or an error) means the receive cannot block; only
    // this thread reads the socket, so nothing takes the bytes in between.
    WSAPOLLFD entry{S(handle), POLLRDNORM, 0};
    // With a timeout of 0 the poll only looks; 0 ready means nothing to read yet, reported as
    // EWOULDBLOCK like a non-blocking socket.
    int ready = WSAPoll(&entry, 1, 0);
    if (ready == SOCKET_ERROR) return Failed();
    if (ready == 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
  return Checked(recv(S(handle), static_cast<char*>(buffer), Clamp(size), flags));
}

// Zero, so OR-ing it into send flags changes nothing on this platform.
const int kSocketSendMore = 0;

int SocketSend(int handle, const void* buffer, size_t size, int flags) {
  return Checked(send(S(handle), static_cast<const char*>(buffer), Clamp(size), flags));
}

int SocketSendTo(int handle, const void* buffer, size_t size, const sockaddr_in& to) {
  return Checked(sendto(S(handle), static_cast<const char*>(buffer), Clamp(size), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

int SocketReceiveFrom(int handle, void* buffer, size_t size, sockaddr_in& from) {
  int length = sizeof from;
  // On WSAEMSGSIZE the buffer holds the first Clamp(size) bytes: a 2000-byte datagram received
  // into 1500 bytes returns 1500, and the rest is lost.
  int n = recvfrom(S(handle), static_cast<char*>(buffer), Clamp(size), 0, reinterpret_cast<sockaddr*>(&from),
                   &length);
  // A datagram longer than the buffer: Linux hands over the part that fits.
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return Clamp(size);
  return Checked(n);
}

// The fourth argument is ignored, and Urgent is always false. When neither read nor write is
// asked, the call sleeps for the timeout (forever when it is negative) and returns 0 without
// touching answer.
int SocketPoll(int handle, bool read, bool write, bool, int timeout_ms, TSocketPollAnswer& answer) {
  WSAPOLLFD entry{};
  entry.fd = S(handle);
  if (read) entry.events |= POLLRDNORM;
  if (write) entry.events |= POLLWRNORM;
  if (entry.events == 0) {
    // WSAPoll refuses an empty question: just wait.
    if (timeout_ms != 0) Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  // Every negative timeout means wait forever; 0 returns at once.
  int count = WSAPoll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (count == SOCKET_ERROR) return Failed();
  // A handle that is not a socket shows up as POLLNVAL, which is mapped to EBADF.
  if (count > 0 && (entry.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  // Hang-up and error count as readable, so the next receive reports the end or the error instead
  // of waiting for data; an error also counts as writable.
  answer.Readable = (entry.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  answer.Writable = (entry.revents & (POLLWRNORM | POLLERR)) != 0;
  answer.Urgent = false;
  return count;
}

std::string SocketHostName() {
  if (!StartSockets()) return {};
  char name[256] = {};
  // One byte is held back, so the name always ends in the zero the buffer was filled with; any
  // failure gives an empty string.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

int SocketServicePort(const char* name) {
  // Returns -1 when Winsock cannot start or the service name is unknown; a null protocol matches
  // any protocol.
  if (!StartSockets()) return -1;
  // Winsock keeps the answer per thread.
  const servent* found = getservbyname(name, nullptr);
  // s_port is in network byte order, and ntohs turns it into the port number.
  return found ? ntohs(static_cast<u_short>(found->s_port)) : -1;
}

}  // namespace castavel
