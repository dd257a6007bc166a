/*
 * Takes a per-user single-instance lock: an exclusive non-blocking flock on <name>.lock in the
 * runtime directory, held for as long as a TSingleInstanceLock owns the open descriptor. Moves
 * hand the descriptor over and leave the source at -1, so exactly one object closes it, and
 * closing releases the lock.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/RuntimeDir.h"
#include "platform/TextCodec.h"

namespace castavel {

TSingleInstanceLock::TSingleInstanceLock(TSingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_) {}

TSingleInstanceLock& TSingleInstanceLock::operator=(TSingleInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    state_ = other.state_;
  }
  return *this;
}

TSingleInstanceLock::~TSingleInstanceLock() {
  if (fd_ >= 0) close(fd_);
}

TSingleInstanceLock TryLockSingleInstance(const std::string& name) {
  auto path = RuntimePath(AnsiToUtf8(name) + ".lock");
  if (!path) return TSingleInstanceLock(-1, TInstanceLockState::Unavailable);
  // O_NOFOLLOW refuses a symbolic link put in place of the lock file.
  int fd = open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return TSingleInstanceLock(-1, TInstanceLockState::Unavailable);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return TSingleInstanceLock(fd, TInstanceLockState::Acquired);
  int error = errno;
  close(fd);
  // Only EWOULDBLOCK means another copy holds the lock; any other flock failure reports
  // Unavailable.
  return TSingleInstanceLock(-1, error == EWOULDBLOCK ? TInstanceLockState::HeldByAnotherCopy
                                                      : TInstanceLockState::Unavailable);
}

}  // namespace castavel
