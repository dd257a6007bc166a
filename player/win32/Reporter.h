// Sends the player's reports to the service: one UDP datagram per report to
// 127.0.0.1:9527, the text in the service's 8-bit code page, GB18030 (code page
// 54936) whatever the system's own code page is, as the Linux player sends it.
//
// Owns its socket; Winsock must be started for its whole life. Not thread safe: the
// main thread reports.
#pragma once

#include <winsock2.h>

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

  // False when the datagram could not be sent (nobody listening is not a failure).
  bool Send(const std::wstring& text);

  // The bytes Send puts on the wire.
  static std::string Encode(const std::wstring& text);

 private:
  SOCKET socket_ = INVALID_SOCKET;  // owned
  uint16_t port_;
};

}  // namespace castavel
