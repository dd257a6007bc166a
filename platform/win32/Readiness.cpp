/*
 * Provides the Windows readiness primitives on Winsock: a poll set over WSAPoll, and stop and wake
 * signals that are each a loopback UDP socket connected to itself. A signal's Handle is a socket,
 * so it can sit in the poll set beside the others, and a Raise makes it readable.
 */
#include "platform/Readiness.h"

#include <winsock2.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/Socket.h"

namespace castavel {
namespace {

SOCKET S(int handle) { return static_cast<SOCKET>(static_cast<intptr_t>(handle)); }

// WSAPoll over the watched sockets; a closed one must be forgotten before its
// handle can come back for another socket.
class TPollSet final : public TReadinessSet {
 public:
  // A second Add of the same handle fails with EEXIST; the second argument is not used, and every
  // entry waits for POLLRDNORM.
  bool Add(int handle, bool) override {
    if (std::any_of(entries_.begin(), entries_.end(), [&](const WSAPOLLFD& e) { return e.fd == S(handle); })) {
      errno = EEXIST;
      return false;
    }
    entries_.push_back(WSAPOLLFD{S(handle), POLLRDNORM, 0});
    return true;
  }
  bool Remove(int handle) override {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const WSAPOLLFD& e) { return e.fd == S(handle); });
    if (it == entries_.end()) {
      errno = ENOENT;
      return false;
    }
    entries_.erase(it);
    return true;
  }
  void Forget(int handle) override {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const WSAPOLLFD& e) { return e.fd == S(handle); });
    if (it != entries_.end()) entries_.erase(it);
  }
  int Wait(int* ready, int capacity, int timeout_ms) override {
    // With no entries it only sleeps out the timeout and reports nothing ready.
    if (entries_.empty()) {
      Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
      return 0;
    }
    for (WSAPOLLFD& entry : entries_) entry.revents = 0;
    int count = WSAPoll(entries_.data(), static_cast<ULONG>(entries_.size()), timeout_ms < 0 ? -1 : timeout_ms);
    if (count == SOCKET_ERROR) {
      errno = SocketErrorToErrno(WSAGetLastError());
      return -1;
    }
    int found = 0;
    // Any nonzero revents counts, so errors and hang-ups are reported as ready; entries past
    // capacity are reported by a later Wait while still ready. After an erase, i-- puts the next
    // entry back under index i.
    for (size_t i = 0; i < entries_.size() && found < capacity; ++i) {
      if (entries_[i].revents == 0) continue;
      if (entries_[i].revents & POLLNVAL) {
        // Closed behind the set's back: reporting it again would spin.
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i--));
        continue;
      }
      ready[found++] = static_cast<int>(static_cast<intptr_t>(entries_[i].fd));
    }
    return found;
  }

 private:
  std::vector<WSAPOLLFD> entries_;
};

// A UDP socket connected to itself: one datagram, never read, keeps it readable.
class TLoopbackSignal final : public TStopSignal {
 public:
  explicit TLoopbackSignal(int handle) : handle_(handle) {}
  ~TLoopbackSignal() override { SocketClose(handle_); }
  int Handle() const override { return handle_; }
  void Raise() override {
    char one = 1;
    send(S(handle_), &one, 1, 0);
  }

 private:
  int handle_;
};

// A non-blocking UDP socket connected to itself: a datagram raises it, reading them all
// clears it.
class TLoopbackWake final : public TWakeSignal {
 public:
  explicit TLoopbackWake(int handle) : handle_(handle) {}
  ~TLoopbackWake() override { SocketClose(handle_); }
  int Handle() const override { return handle_; }
  void Raise() override {
    char one = 1;
    send(S(handle_), &one, 1, 0);
  }
  void Clear() override {
    char scratch[16];
    // Reads at most 64 datagrams of up to 16 bytes each; recv stops early once nothing is queued,
    // and a wake with more datagrams pending stays raised.
    for (int i = 0; i < 64 && recv(S(handle_), scratch, sizeof scratch, 0) > 0; ++i) {
    }
  }

 private:
  int handle_;
};

// A UDP socket on loopback connected to itself, or -1 with errno.
int OpenLoopbackPair() {
  int handle = SocketOpen(AF_INET, SOCK_DGRAM, 0, true);
  if (handle == -1) return -1;
  // Port zero in the address lets the system choose a free loopback port, which SocketLocalAddress
  // then reads back as the target of the connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in bound{};
  if (SocketBind(handle, address) != 0 || SocketLocalAddress(handle, bound) != 0 ||
      SocketConnect(handle, bound) != 0) {
    // errno is saved across SocketClose, so the caller sees the failing step's error.
    int error = errno;
    SocketClose(handle);
    errno = error;
    return -1;
  }
  return handle;
}

}  // namespace

std::unique_ptr<TReadinessSet> TReadinessSet::Make() {
  // A failed Winsock start is reported as ENETDOWN.
  if (!StartSockets()) {
    errno = ENETDOWN;
    return nullptr;
  }
  return std::make_unique<TPollSet>();
}

std::unique_ptr<TStopSignal> TStopSignal::Make() {
  int handle = OpenLoopbackPair();
  if (handle == -1) return nullptr;
  return std::make_unique<TLoopbackSignal>(handle);
}

std::unique_ptr<TWakeSignal> TWakeSignal::Make() {
  int handle = OpenLoopbackPair();
  if (handle == -1) return nullptr;
  return std::make_unique<TLoopbackWake>(handle);
}

}  // namespace castavel
