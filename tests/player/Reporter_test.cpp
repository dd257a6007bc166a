/*
 * Checks TPlayerReporter's two halves. Encode turns UTF-8 report text into the 8-bit bytes sent on
 * the wire. Send, built with a port, puts each text on loopback as one UDP datagram. Encode's
 * output is also the expected payload in the send test.
 */
#include "player/Reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/Loopback.h"

namespace castavel {
namespace {

// The cases are: ASCII unchanged, characters GBK holds as its two-byte form, a character beyond
// GBK as four bytes, a byte that is not UTF-8 as "?", and empty staying empty.
TEST(PlayerReporterTest, EncodesInGb18030WithGbkBytesWhereGbkHasThem) {
  struct Case {
    std::string utf8;
    std::string wire;
  };
  const Case cases[] = {
      {"playing", "playing"},
      {"!/videos/a.flv", "!/videos/a.flv"},
      {"!/\xe8\xa7\x86\xe9\xa2\x91/\xe4\xb8\xad.mp4", "!/\xca\xd3\xc6\xb5/\xd6\xd0.mp4"},  // 视频/中
      {"!\xf0\x9f\x98\x80.mp4", "!\x94\x39\xfc\x36.mp4"},  // beyond GBK
      {"!\xff" "a.mp4", "!?a.mp4"},         // not UTF-8 at all
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TPlayerReporter::Encode(c.utf8), c.wire) << c.utf8;
}

TEST(PlayerReporterTest, SendsOneDatagramPerReportToLoopback) {
  int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which LocalPortOf reads back, so this test needs no
  // network namespace of its own.
  sockaddr_in address = testsupport::Loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  TPlayerReporter reporter(static_cast<uint16_t>(testsupport::LocalPortOf(listener)));
  const std::string texts[] = {"!/\xe8\xa7\x86\xe9\xa2\x91.mp4", "playing", "paused"};
  // All three texts are sent before any is read, so they wait in the listener's buffer; the loop
  // below expects them one datagram each, in send order.
  for (const std::string& text : texts) ASSERT_TRUE(reporter.Send(text)) << text;
  for (const std::string& text : texts) {
    pollfd p {listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1) << "no datagram for " << text;
    char buffer[512];
    sockaddr_in sender {};
    socklen_t sender_length = sizeof sender;
    ssize_t n = recvfrom(listener, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender),
                         &sender_length);
    // The n > 0 guard turns a failed recvfrom into an empty string instead of building a string
    // from a negative length.
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), TPlayerReporter::Encode(text));
    EXPECT_EQ(ntohl(sender.sin_addr.s_addr), INADDR_LOOPBACK);
  }
  close(listener);
}

}  // namespace
}  // namespace castavel
