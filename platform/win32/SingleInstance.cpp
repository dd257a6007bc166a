// The named mutex of the session, taken with a wait of 0 ms and never released: the
// system frees it when the process ends, however it ends.
#include "platform/SingleInstance.h"

#include <windows.h>

#include <utility>

#include "platform/TextCodec.h"

namespace castavel {
namespace {

HANDLE AsHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

}  // namespace

TSingleInstanceLock::TSingleInstanceLock(TSingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_) {}

TSingleInstanceLock& TSingleInstanceLock::operator=(TSingleInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseHandle(AsHandle(fd_));
    fd_ = std::exchange(other.fd_, -1);
    state_ = other.state_;
  }
  return *this;
}

TSingleInstanceLock::~TSingleInstanceLock() {
  if (fd_ >= 0) CloseHandle(AsHandle(fd_));
}

TSingleInstanceLock TryLockSingleInstance(const std::string& name) {
  std::u16string wide = AnsiToWide(name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(wide.c_str()));
  if (!mutex) return TSingleInstanceLock(-1, TInstanceLockState::Unavailable);
  int handle = static_cast<int>(reinterpret_cast<intptr_t>(mutex));
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its last owner died holding it: ours now
      return TSingleInstanceLock(handle, TInstanceLockState::Acquired);
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return TSingleInstanceLock(-1, TInstanceLockState::HeldByAnotherCopy);
    default:
      CloseHandle(mutex);
      return TSingleInstanceLock(-1, TInstanceLockState::Unavailable);
  }
}

}  // namespace castavel
