// TCustomSocket (host and port texts, address building, bind), TCustomWinSocket
// (connect and shutdown) and TUdpSocket.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "net/USockets.h"

namespace castavel {

// Each setter used here closes the socket only when the value really changes; a new object is not
// yet active, so these calls just store AF_INET and protocol 0.
TCustomSocket::TCustomSocket() {
  SetAddressFamily(AF_INET);
  SetProtocol(0);
}

// The four address setters close an open socket when the text changes, so the new value takes
// effect on the next Open; an unchanged value leaves a live connection alone.
void TCustomSocket::SetLocalHost(std::string value) {
  if (value == local_host_) return;
  Close();
  local_host_ = std::move(value);
}

void TCustomSocket::SetLocalPort(std::string value) {
  if (value == local_port_) return;
  Close();
  local_port_ = std::move(value);
}

void TCustomSocket::SetRemoteHost(std::string value) {
  if (value == remote_host_) return;
  Close();
  remote_host_ = std::move(value);
}

void TCustomSocket::SetRemotePort(std::string value) {
  if (value == remote_port_) return;
  Close();
  remote_port_ = std::move(value);
}

std::string TCustomSocket::ResolveHost(std::string_view host) {
  if (host.empty()) return "0.0.0.0";
  std::string text(host);
  if (::inet_addr(text.c_str()) != INADDR_NONE) return text;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
  std::string result;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    // s_addr is in network byte order, so bytes[0] is the first dotted part, as in 127.0.0.1.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address->sin_addr.s_addr);
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    result = dotted;
    break;
  }
  ::freeaddrinfo(found);
  return result;
}

// A service name is tried first, then plain digits: "" gives 0, "8080" gives 8080, "65536" or
// "+80" give -1.
int TCustomSocket::ResolvePort(std::string_view port) {
  if (port.empty()) return 0;
  std::string text(port);
  if (int service = SocketServicePort(text.c_str()); service >= 0) return service;
  // A decimal port number; anything else (signs, blanks, values past 65535) is no port
  // rather than a silently wrapped one.
  if (text.size() > 5) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : -1;
}

// Only an unusable port makes this false; the host text is resolved without a check here.
bool TCustomSocket::MakeAddress(std::string_view host, std::string_view port, sockaddr_in& address) {
  int port_number = ResolvePort(port);
  if (port_number < 0) return false;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_number));
  address.sin_addr.s_addr = ::inet_addr(ResolveHost(host).c_str());
  return true;
}

bool TCustomSocket::BindLocal() {
  if (!Active()) return false;
  sockaddr_in address;
  // A bad port is reported through OnError as EINVAL, like a failed system call.
  if (!MakeAddress(LocalHost(), LocalPort(), address)) {
    ReportError(EINVAL);
    return false;
  }
  return CheckResult(SocketBind(SocketHandle(), address)) == 0;
}

// Reads the port the system actually bound, which differs from LocalPort when an empty port (0)
// let the system choose one.
int TCustomSocket::BoundPort() const {
  if (!Active()) return -1;
  sockaddr_in address{};
  if (SocketLocalAddress(SocketHandle(), address) != 0) return -1;
  if (address.sin_family != AF_INET) return -1;
  return ntohs(address.sin_port);
}

TCustomWinSocket::TCustomWinSocket() = default;

TCustomWinSocket::~TCustomWinSocket() { TCustomWinSocket::Close(); }

void TCustomWinSocket::Open() {
  TCustomSocket::Open();
  if (!Active() || connected_) return;
  sockaddr_in address;
  if (!MakeAddress(RemoteHost(), RemotePort(), address)) {
    ReportError(EINVAL);
    return;
  }
  int result = SocketConnect(SocketHandle(), address);
  connected_ = CheckResult(result) == 0;
  if (connected_) NotifyConnected();
}

void TCustomWinSocket::Close() {
  // The worker must forget the handle while it is still valid, before the base Close releases it.
  if (serving_worker_ && Active()) serving_worker_->ForgetServedHandle();
  if (connected_) {
    // Shutting both directions before closing lets the peer see the end of the stream;
    // OnDisconnect fires before the handle is gone.
    CheckResult(SocketShutdown(SocketHandle(), SHUT_RDWR));
    connected_ = false;
    NotifyDisconnected();
  }
  TCustomSocket::Close();
}

// Half-close: the peer reads end of data while this side can still receive its answer.
bool TCustomWinSocket::FinishSending() {
  if (!connected_) return false;
  return CheckResult(SocketShutdown(SocketHandle(), SHUT_WR)) == 0;
}

int TCustomWinSocket::SendFinal(std::string_view text) {
  // Only a socket with a serving worker sends with kSocketSendMore; the length is clamped to
  // INT_MAX as in SendText.
  const int flags = serving_worker_ ? kSocketSendMore : 0;
  return Send(text.data(), static_cast<int>(std::min<size_t>(text.size(), INT_MAX)), flags);
}

void TCustomWinSocket::NotifyConnected() {
  if (OnConnect) OnConnect(*this);
}

void TCustomWinSocket::NotifyDisconnected() {
  if (OnDisconnect) OnDisconnect(*this);
}

TUdpSocket::TUdpSocket() {
  SetKind(skDatagram);
  SetProtocol(IPPROTO_UDP);
}

}  // namespace castavel
