// The BSD socket calls as the socket layer uses them, over the system's sockets on
// Linux and Winsock 2 on Windows. Handles are ints (-1: none; Winsock's handles fit),
// every failed call returns -1 with errno set to the POSIX value of the failure
// (EWOULDBLOCK, ECONNRESET, ...), no handle is ever inherited by a started program, and
// no send raises SIGPIPE. Thread safe: these are plain system calls.
//
// Besides the calls, this header brings the address types and constants of the
// BSD names (sockaddr_in, inet_pton, htons, AF_INET, SOCK_STREAM, MSG_PEEK, SHUT_WR,
// POLLIN ...) so that the layers above include nothing of the OS.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace castavel {

// Starts the socket library once per process (Winsock's WSAStartup; nothing on
// Linux). Every call below starts it too; false when it cannot be started.
bool StartSockets();

// socket(); the handle is close-on-exec / not inheritable, non-blocking when asked.
int SocketOpen(int family, int type, int protocol, bool non_blocking = false);
int SocketClose(int handle);
int SocketSetNonBlocking(int handle, bool on);
int SocketBind(int handle, const sockaddr_in& address);
int SocketConnect(int handle, const sockaddr_in& address);
int SocketListen(int handle, int backlog);
// Also wakes a receive blocked on the handle in another thread, as Linux does.
int SocketShutdown(int handle, int how);
// Lets a restarted listener bind its port while old connections linger in TIME_WAIT,
// while a port that another socket holds is still refused (EADDRINUSE): SO_REUSEADDR
// on Linux, SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would let a second
// socket take the port.
int SocketReuseAddressForRestart(int handle);
int SocketLocalAddress(int handle, sockaddr_in& address);
int SocketSetIntOption(int handle, int level, int name, int value);
// Bounds each blocking send, or receive, to `timeout_ms`.
int SocketSetSendTimeout(int handle, int timeout_ms);
int SocketSetReceiveTimeout(int handle, int timeout_ms);
// Makes the next close reset the connection instead of ending it in order.
int SocketResetOnClose(int handle);
// True when a started program cannot inherit the handle (close-on-exec on Linux).
bool SocketIsPrivate(int handle);
// accept(): the new handle is close-on-exec / not inheritable and blocking, whatever
// the listening handle's mode. `peer` gets the client's address.
int SocketAccept(int listen_handle, sockaddr_in& peer);
// A second handle to the same socket, close-on-exec / not inheritable.
int SocketDuplicate(int handle);

// recv() / send() of at most INT_MAX bytes. With `dont_wait` the receive never blocks
// (EWOULDBLOCK when nothing is there), whatever the handle's mode.
int SocketReceive(int handle, void* buffer, size_t size, int flags, bool dont_wait = false);
int SocketSend(int handle, const void* buffer, size_t size, int flags);
// A SocketSend flag for bytes that a close or shutdown follows at once: they may wait for
// it and leave in one packet with the end of the stream (0 where the OS has no such flag).
extern const int kSocketSendMore;
int SocketSendTo(int handle, const void* buffer, size_t size, const sockaddr_in& to);
int SocketReceiveFrom(int handle, void* buffer, size_t size, sockaddr_in& from);

// Waits up to `timeout_ms` (negative: no limit) on one handle. Asked conditions are
// readable, writable and urgent data (Winsock never reports urgent data). Returns 1
// when something is reported, 0 on time-out, -1 on failure (EBADF for a handle that
// is not open). The answers count a hang-up or error as readable, an error as writable.
struct TSocketPollAnswer {
  bool Readable = false;
  bool Writable = false;
  bool Urgent = false;
};
int SocketPoll(int handle, bool read, bool write, bool urgent, int timeout_ms, TSocketPollAnswer& answer);

// The machine's host name; empty when unknown.
std::string SocketHostName();

// The port of a service name ("http"), in host order, or -1 when unknown.
int SocketServicePort(const char* name);

// The errno value for a Winsock error code (identity on Linux).
int SocketErrorToErrno(int error);

}  // namespace castavel
