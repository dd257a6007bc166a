/*
 * Provides the Linux versions of the readiness interfaces: an epoll set that reports readable
 * descriptors, a stop signal that stays raised once set, and a wake signal that can be cleared.
 * The two signals are both eventfds. Each Make() returns nullptr when its kernel object cannot be
 * created, and each object closes its descriptor when destroyed.
 */
#include "platform/Readiness.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace castavel {
namespace {

constexpr int kMaxEvents = 64;

class TEpollSet final : public TReadinessSet {
 public:
  explicit TEpollSet(int fd) : fd_(fd) {}
  ~TEpollSet() override { ::close(fd_); }

  bool Add(int handle, bool exclusive) override {
    epoll_event entry{};
    entry.events = EPOLLIN;
    // With EPOLLEXCLUSIVE, when several epoll sets wait on the same descriptor, the kernel wakes
    // only some of them rather than all.
    if (exclusive) entry.events |= EPOLLEXCLUSIVE;
    entry.data.fd = handle;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, handle, &entry) == 0;
  }
  bool Remove(int handle) override {
    epoll_event entry{};
    return ::epoll_ctl(fd_, EPOLL_CTL_DEL, handle, &entry) == 0;
  }
  void Forget(int) override {}
  int Wait(int* ready, int capacity, int timeout_ms) override {
    epoll_event events[kMaxEvents];
    // At most kMaxEvents handles are reported per call even if capacity is larger, and ready must
    // have room for capacity entries. A failing epoll_wait returns -1 and writes no entries.
    int count = ::epoll_wait(fd_, events, capacity < kMaxEvents ? capacity : kMaxEvents, timeout_ms);
    for (int i = 0; i < count; ++i) ready[i] = events[i].data.fd;
    return count;
  }

 private:
  int fd_;
};

// An eventfd that is written once and never read.
class TEventFdSignal final : public TStopSignal {
 public:
  explicit TEventFdSignal(int fd) : fd_(fd) {}
  ~TEventFdSignal() override { ::close(fd_); }
  int Handle() const override { return fd_; }
  // The counter is never read, so once raised the handle stays readable for every waiter.
  void Raise() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// An eventfd: written to raise, read to clear.
class TEventFdWake final : public TWakeSignal {
 public:
  explicit TEventFdWake(int fd) : fd_(fd) {}
  ~TEventFdWake() override { ::close(fd_); }
  int Handle() const override { return fd_; }
  void Raise() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
  }
  // One 8-byte read resets the whole counter to zero; the descriptor is non-blocking, so clearing
  // an unraised wake returns at once.
  void Clear() override {
    std::uint64_t count;
    [[maybe_unused]] ssize_t taken = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<TReadinessSet> TReadinessSet::Make() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd == -1) return nullptr;
  return std::make_unique<TEpollSet>(fd);
}

std::unique_ptr<TStopSignal> TStopSignal::Make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == -1) return nullptr;
  return std::make_unique<TEventFdSignal>(fd);
}

std::unique_ptr<TWakeSignal> TWakeSignal::Make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == -1) return nullptr;
  return std::make_unique<TEventFdWake>(fd);
}

}  // namespace castavel
