/*
 * Wraps an IPv4 UDP socket for sending datagrams to a peer and, when an event loop is given,
 * handing each received datagram to OnDatagram as host, port and payload text. TProcessTrace
 * builds on it: it sends one line when constructed and a stop line naming the program file once,
 * on Stop or destruction.
 */
#include "net/USender.h"

#include <cerrno>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/ProgramPath.h"
#include "platform/Socket.h"

namespace castavel {
namespace {

constexpr size_t kReceiveBufferSize = 65535;
constexpr int kFallbackPeerPort = 19800;
// Under a flood the drain step hands the loop back after this many datagrams; the
// rest stay queued and are read at the next readiness, in order, so timers and
// other watches keep running.
constexpr int kMaxDatagramsPerDrain = 256;

// A decimal integer: optional sign, at least one digit, nothing else, within int range.
bool ParseDecimal(const std::string& text, int& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  long long result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
    // Checked after each digit so a long digit string cannot overflow the long long; 2147483648 is
    // allowed here so that "-2147483648" still parses.
    if (result > 2147483648LL) return false;
  }
  if (negative) result = -result;
  // Rejects the positive value 2147483648 that the loop let through.
  if (result > 2147483647LL) return false;
  value = static_cast<int>(result);
  return true;
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- TSender ----

TSender::TSender(uint16_t default_port, TEventLoop* loop) : DefaultPort(default_port), loop_(loop) {}

TSender::~TSender() {
  OnDatagram = nullptr;
  Close();
}

void TSender::Open(uint16_t port) {
  if (port == 0) port = DefaultPort;
  // Reopening releases the previous socket and loop watch first.
  Close();
  int fd = SocketOpen(AF_INET, SOCK_DGRAM, 0, true);
  if (fd < 0) {
    LastError = -1;
    LastOsError = errno;
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (SocketBind(fd, address) != 0) {
    LastError = -1;
    LastOsError = errno;
    SocketClose(fd);
    return;
  }
  socket_ = fd;
  // Without a loop nothing is read, and OnDatagram never fires.
  if (loop_ != nullptr) watch_id_ = loop_->Watch(socket_, [this] { HandleReadable(); });
  opened_ = true;
}

void TSender::Close() {
  if (watch_id_ > 0 && loop_ != nullptr) loop_->Unwatch(watch_id_);
  watch_id_ = -1;
  if (socket_ >= 0) SocketClose(socket_);
  socket_ = -1;
  opened_ = false;
}

void TSender::SendTo(const std::string& host, int port, const std::string& data) {
  if (!opened_) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // inet_addr takes only dotted IPv4 text; no host name lookup is done.
  address.sin_addr.s_addr = inet_addr(host.c_str());
  int sent = SocketSendTo(socket_, data.data(), data.size(), address);
  // LastErrorText is set on a short or failed send but is never cleared by a later success.
  if (sent < 0 || static_cast<size_t>(sent) != data.size()) LastErrorText = "NOT ALL";
}

void TSender::Send(const std::string& data) {
  int port;
  // An empty, signed-out-of-range or non-numeric PeerPort such as "abc" falls back to 19800.
  if (!ParseDecimal(PeerPort, port)) port = kFallbackPeerPort;
  SendTo(PeerHost, port, data);
}

std::string TSender::NowText() { return FormatNow("yyyy-MM-dd HH:nn:ss"); }

void TSender::HandleReadable() {
  // 65535 bytes holds any IPv4 UDP payload whole.
  std::vector<char> buffer(kReceiveBufferSize);
  int delivered = 0;
  while (delivered < kMaxDatagramsPerDrain) {
    sockaddr_in from{};
    int n;
    do {
      n = SocketReceiveFrom(socket_, buffer.data(), buffer.size(), from);
    } while (n < 0 && errno == EINTR);
    // Ends the drain on "would block" as well as on real errors.
    if (n < 0) break;
    char host[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof(host));
    ++delivered;
    // A handler may close or reopen this messenger; the loop below then reads the
    // new socket or stops on a closed one.
    NotifyReceived(TSenderItem{host, std::to_string(ntohs(from.sin_port)),
                               std::string(buffer.data(), static_cast<size_t>(n))});
  }
  if (delivered == 0) NotifyReceived(TSenderItem{"0.0.0.0", "0", std::string()});
}

void TSender::NotifyReceived(const TSenderItem& item) {
  if (OnDatagram) OnDatagram(*this, item);
}

// ---- TProcessTrace ----

TProcessTrace::TProcessTrace() : TProcessTrace("127.0.0.1", "19800") {}

TProcessTrace::TProcessTrace(std::string peer_host, std::string peer_port)
    : sender_(std::make_unique<TSender>(0)) {
  sender_->PeerHost = std::move(peer_host);
  sender_->PeerPort = std::move(peer_port);
  // The sender's default port is 0, so this binds a port the system chooses.
  sender_->Open(0);
  sender_->Send("<!>\r\n");
}

TProcessTrace::~TProcessTrace() { Stop(); }

void TProcessTrace::Stop() {
  // Makes Stop idempotent: the destructor calls it again, but the stop line is sent once.
  if (stopped_) return;
  stopped_ = true;
  sender_->Send(StopLine());
  sender_->Close();
}

std::string TProcessTrace::StopLine() {
  // Uses only the program's file name, giving lines like "[name] stop @ <time>\r\n".
  return "[" + FileNameOf(AppFileName()) + "] stop @ " + TSender::NowText() + "\r\n";
}

}  // namespace castavel
