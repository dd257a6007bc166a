/*
 * Sends each report as one UDP datagram to the loopback address on the given port. The socket is
 * opened once in the constructor and closed in the destructor. Send encodes the UTF-8 text with
 * Encode and returns false at once when no socket could be made.
 */
#include "player/Reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/TextCodec.h"

namespace castavel {

TPlayerReporter::TPlayerReporter(uint16_t port) : port_(port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

TPlayerReporter::~TPlayerReporter() {
  if (fd_ >= 0) close(fd_);
}

std::string TPlayerReporter::Encode(const std::string& text) {
  if (auto ansi = Utf8ToAnsi(text)) return *ansi;
  return WideToAnsi(Utf8ToWide(text));
}

bool TPlayerReporter::Send(const std::string& text) {
  if (fd_ < 0) return false;
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string payload = Encode(text);
  ssize_t n = sendto(fd_, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&address), sizeof address);
  // A partial send counts as a failure. MSG_DONTWAIT keeps a full socket buffer from blocking the
  // main thread.
  return n == static_cast<ssize_t>(payload.size());
}

}  // namespace castavel
