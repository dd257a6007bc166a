/*
 * Sends each report as one UDP datagram to the loopback address. Encode converts the wide text to
 * GB18030, or to the system code page with "?" when that conversion yields nothing. The socket is
 * made once in the constructor and closed in the destructor.
 */
#include "player/win32/Reporter.h"

#include <windows.h>
#include <ws2tcpip.h>

namespace castavel {
namespace {

constexpr UINT kGb18030 = 54936;

std::string Convert(UINT code_page, const std::wstring& text, const char* fallback) {
  if (text.empty()) return {};
  int size = static_cast<int>(text.size());
  // The first call only measures the output size; the second fills a buffer of exactly that size.
  // A size of zero or less gives an empty string, which Encode treats as a failed conversion.
  int n = WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, fallback, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), size, out.data(), n, fallback, nullptr);
  return out;
}

}  // namespace

TPlayerReporter::TPlayerReporter(uint16_t port) : port_(port) {
  socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

TPlayerReporter::~TPlayerReporter() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

// GB18030 holds every character; only a system without that code page falls back
// to its own one, with "?" for what it cannot hold.
std::string TPlayerReporter::Encode(const std::wstring& text) {
  if (text.empty()) return {};
  std::string out = Convert(kGb18030, text, nullptr);
  if (out.empty()) out = Convert(CP_ACP, text, "?");
  return out;
}

bool TPlayerReporter::Send(const std::wstring& text) {
  if (socket_ == INVALID_SOCKET) return false;
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string payload = Encode(text);
  int n = sendto(socket_, payload.data(), static_cast<int>(payload.size()), 0,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return n == static_cast<int>(payload.size());
}

}  // namespace castavel
