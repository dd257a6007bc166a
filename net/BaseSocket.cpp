// TBaseSocket: handle, state, events and connection I/O.
#include <algorithm>
#include <cerrno>
#include <climits>

#include "net/USockets.h"

namespace castavel {

namespace {

constexpr int kLinePeekSize = 511;
constexpr int kStreamPieceSize = 512;

int SocketTypeOf(TSocketKind kind) {
  switch (kind) {
    case skStream: return SOCK_STREAM;
    case skDatagram: return SOCK_DGRAM;
    case skRaw: return SOCK_RAW;
    case skRdm: return SOCK_RDM;
    case skSeqPacket: return SOCK_SEQPACKET;
  }
  return SOCK_STREAM;
}

// Milliseconds from now to `deadline`, never negative, rounded up so that a wait
// does not end just before the deadline.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Where the terminator starts in `tail` + `peeked` (tail: the last bytes of the line so
// far that may begin a terminator), or npos.
size_t FindTerminator(std::string_view tail, std::string_view peeked, std::string_view terminator) {
  std::string joined;
  joined.reserve(tail.size() + peeked.size());
  joined.append(tail).append(peeked);
  return joined.find(terminator);
}

}  // namespace

TBaseSocket::TBaseSocket() = default;

TBaseSocket::~TBaseSocket() { TBaseSocket::Close(); }

void TBaseSocket::Open() {
  if (Active()) return;
  int handle = CheckResult(SocketOpen(address_family_, SocketTypeOf(kind_), protocol_));
  handle_.store(handle, std::memory_order_release);
  active_.store(handle != -1, std::memory_order_release);
  if (handle == -1) return;
  if (block_mode_ == bmNonBlocking) CheckResult(SocketSetNonBlocking(handle, true));
  bytes_received_ = 0;
  bytes_sent_ = 0;
  NotifyHandleCreated();
}

void TBaseSocket::Close() {
  if (!Active()) return;
  int handle = handle_.exchange(-1, std::memory_order_acq_rel);
  active_.store(false, std::memory_order_release);
  CheckResult(SocketClose(handle));
  NotifyHandleDestroyed();
}

void TBaseSocket::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    Open();
  } else {
    Close();
  }
}

void TBaseSocket::SetBlockMode(TSocketBlockMode value) {
  if (value == bmThreadBlocking) value = bmBlocking;
  if (value == block_mode_) return;
  Close();
  block_mode_ = value;
}

void TBaseSocket::SetAddressFamily(int value) {
  if (value == address_family_) return;
  Close();
  address_family_ = value;
}

void TBaseSocket::SetKind(TSocketKind value) {
  if (value == kind_) return;
  Close();
  kind_ = value;
}

void TBaseSocket::SetProtocol(std::uint16_t value) {
  if (value == protocol_) return;
  Close();
  protocol_ = value;
}

int TBaseSocket::CheckResult(int result) {
  if (result == -1) ReportLastError();
  return result;
}

void TBaseSocket::ReportLastError() { ReportError(errno); }

void TBaseSocket::ReportError(int error) {
  if (OnError) {
    int code = error;
    OnError(*this, code);
  }
}

void TBaseSocket::NotifyReceived(const void* buffer, int& length) {
  if (OnReceive) OnReceive(*this, buffer, length);
  bytes_received_ += length;
}

void TBaseSocket::NotifySending(const void* buffer, int& length) {
  if (OnSend) OnSend(*this, buffer, length);
}

void TBaseSocket::NotifyHandleCreated() {
  if (OnCreateHandle && Active()) OnCreateHandle(*this);
}

void TBaseSocket::NotifyHandleDestroyed() {
  if (OnDestroyHandle) OnDestroyHandle(*this);
}

int TBaseSocket::Peek(void* buffer, int size) {
  int n;
  do {
    n = SocketReceive(SocketHandle(), buffer, static_cast<size_t>(std::max(size, 0)), MSG_PEEK);
  } while (n == -1 && errno == EINTR);
  return CheckResult(n);
}

int TBaseSocket::Receive(void* buffer, int size, int flags) {
  int n;
  do {
    n = SocketReceive(SocketHandle(), buffer, static_cast<size_t>(std::max(size, 0)), flags);
  } while (n == -1 && errno == EINTR);
  int result = CheckResult(n);
  if (result != -1) NotifyReceived(buffer, result);
  return result;
}

std::string TBaseSocket::ReadLine(std::string_view terminator) {
  // An unbounded read is the bounded one with limits that are never reached.
  return ReadLineBounded(terminator, SIZE_MAX - terminator.size(), std::chrono::steady_clock::time_point::max())
      .line;
}

ReadLineResult TBaseSocket::ReadLineBounded(std::string_view terminator, size_t max_bytes,
                                            std::chrono::steady_clock::time_point deadline) {
  using Status = ReadLineResult::Status;
  ReadLineResult result;
  const bool unbounded_time = deadline == std::chrono::steady_clock::time_point::max();
  const size_t keep = terminator.empty() ? 0 : terminator.size() - 1;
  char buffer[kLinePeekSize + 1];
  for (;;) {
    // The line may hold up to `keep` bytes past max_bytes that can still turn out to be
    // the start of a split terminator.
    size_t room = max_bytes + terminator.size() - result.line.size();
    int want = static_cast<int>(std::min<size_t>(kLinePeekSize, room));
    if (!unbounded_time) {
      bool readable = false;
      if (!Poll(&readable, nullptr, nullptr, MillisecondsUntil(deadline))) {
        result.status = Active() && std::chrono::steady_clock::now() >= deadline ? Status::TimedOut : Status::Error;
        return result;
      }
    }
    int n;
    if (unbounded_time) {
      n = Peek(buffer, want);
    } else {
      // Readable may also mean urgent data only; never block past the deadline.
      int got;
      do {
        got = SocketReceive(SocketHandle(), buffer, static_cast<size_t>(want), MSG_PEEK, true);
      } while (got == -1 && errno == EINTR);
      if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      n = CheckResult(got);
    }
    if (n <= 0) {
      result.status = n == 0 ? Status::PeerClosed : Status::Error;
      return result;
    }
    size_t tail_size = std::min(keep, result.line.size());
    std::string_view tail(result.line.data() + result.line.size() - tail_size, tail_size);
    std::string_view peeked(buffer, static_cast<size_t>(n));
    size_t at = FindTerminator(tail, peeked, terminator);
    if (at != std::string_view::npos) {
      // Consume through the terminator and no further; terminator bytes already in the
      // line (split across peeks) leave it again.
      size_t end_in_peek = at + terminator.size() - tail_size;
      if (end_in_peek > 0 && Receive(buffer, static_cast<int>(end_in_peek), 0) <= 0) {
        result.status = Status::Error;
        return result;
      }
      if (at < tail_size) {
        result.line.resize(result.line.size() - (tail_size - at));
      } else {
        result.line.append(peeked.substr(0, at - tail_size));
      }
      result.status = result.line.size() > max_bytes ? Status::TooLong : Status::Complete;
      return result;
    }
    // Every byte but the last `keep` is now certainly part of the line.
    if (result.line.size() + peeked.size() - std::min(keep, result.line.size() + peeked.size()) > max_bytes) {
      result.status = Status::TooLong;
      return result;
    }
    int got = Receive(buffer, n, 0);
    if (got <= 0) {
      result.status = got == 0 ? Status::PeerClosed : Status::Error;
      return result;
    }
    result.line.append(buffer, static_cast<size_t>(std::min(got, n)));
  }
}

bool TBaseSocket::Poll(bool* readable, bool* writable, bool* exception, int timeout_ms) {
  if (!Active()) return false;
  TSocketPollAnswer answer;
  const bool limited = timeout_ms >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  int count;
  for (;;) {
    answer = TSocketPollAnswer{};
    count = SocketPoll(SocketHandle(), readable != nullptr, writable != nullptr, exception != nullptr,
                       limited ? MillisecondsUntil(deadline) : -1, answer);
    if (count == -1 && errno == EINTR) continue;
    break;
  }
  try {
    if (CheckResult(count) == -1) return false;
  } catch (...) {
    return false;
  }
  // The answers select would give: a hang-up or error counts as readable, an error as
  // writable, urgent data as the exception.
  bool any = false;
  if (readable) any |= *readable = answer.Readable;
  if (writable) any |= *writable = answer.Writable;
  if (exception) any |= *exception = answer.Urgent;
  return any;
}

bool TBaseSocket::WaitReadable(int timeout_ms) {
  bool readable = false;
  bool exception = false;
  if (!Poll(&readable, nullptr, &exception, timeout_ms)) return false;
  if (!readable || exception) return false;
  char byte;
  return Peek(&byte, 1) == 1;
}

bool TBaseSocket::WaitReadableUntil(int timeout_ms, std::chrono::steady_clock::time_point deadline) {
  int left = MillisecondsUntil(deadline);
  return WaitReadable(timeout_ms < 0 ? left : std::min(timeout_ms, left));
}

int TBaseSocket::Send(const void* buffer, int size, int flags) {
  NotifySending(buffer, size);
  const char* bytes = static_cast<const char*>(buffer);
  size_t left = static_cast<size_t>(std::max(size, 0));
  size_t done = 0;
  // A blocking stream send can still stop early when a signal arrives; finish the piece
  // so that no byte of it is lost.
  for (;;) {
    int n = SocketSend(SocketHandle(), bytes + done, left - done, flags);
    if (n == -1) {
      if (errno == EINTR) continue;
      if (done > 0) break;
      return CheckResult(-1);
    }
    done += static_cast<size_t>(n);
    if (done >= left || n == 0 || kind_ != skStream || BlockMode() == bmNonBlocking) break;
  }
  bytes_sent_ += static_cast<int>(done);
  return static_cast<int>(done);
}

int TBaseSocket::SendText(std::string_view text) {
  return Send(text.data(), static_cast<int>(std::min<size_t>(text.size(), INT_MAX)), 0);
}

void TBaseSocket::SendFromStream(TMemoryStream* stream) {
  if (!stream) return;
  char buffer[kStreamPieceSize];
  for (;;) {
    size_t count = stream->Read(buffer, sizeof buffer);
    if (count == 0) return;
    // A short piece means the peer stopped taking data (or the send timed out); going
    // on would leave a gap in the stream.
    if (Send(buffer, static_cast<int>(count), 0) != static_cast<int>(count)) return;
  }
}

bool TBaseSocket::SetSendTimeout(int timeout_ms) {
  if (!Active()) return false;
  return CheckResult(SocketSetSendTimeout(SocketHandle(), timeout_ms)) == 0;
}

}  // namespace castavel
