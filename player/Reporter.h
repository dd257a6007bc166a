// Sends the player's reports to the service: one UDP datagram per report to
// 127.0.0.1:<port> (9527 in the product), the text in the service's 8-bit code
// page (GB18030).
//
// Owns its socket. Not thread safe: the main thread reports.
#pragma once

#include <cstdint>
#include <string>

namespace castavel {

inline constexpr uint16_t kPlayerReportPort = 9527;

class TPlayerReporter {
 public:
  explicit TPlayerReporter(uint16_t port = kPlayerReportPort);
  ~TPlayerReporter();
  TPlayerReporter(const TPlayerReporter&) = delete;
  TPlayerReporter& operator=(const TPlayerReporter&) = delete;

  // text in UTF-8; an invalid sequence becomes "?".
  // False when the datagram could not be sent (nobody listening is not a failure).
  bool Send(const std::string& text);

  // The bytes Send puts on the wire.
  static std::string Encode(const std::string& text);

 private:
  int fd_ = -1;  // owned
  uint16_t port_;
};

}  // namespace castavel
