/*
 * Exercises the UDP messenger TSender and the TProcessTrace built on it, using plain loopback
 * sockets as the far ends. UdpPeer, LocalPort and LocalAddress inspect and drive real sockets, so
 * each test checks the bound address, flags and bytes on the wire rather than TSender's own
 * reports alone. Receiving is checked both through an event loop, where readiness leads to
 * OnDatagram callbacks, and by calling HandleReadable directly. Sending covers SendTo, Send
 * through PeerHost/PeerPort, and the lasting LastError and LastErrorText values. The trace tests
 * check the start marker and stop line, and the last test uses the fixed ports 19800 and 19801.
 */
#include "net/USender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/EventLoop.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"

namespace castavel {
namespace {

// Upper bound, in milliseconds, for each wait on a socket in these helpers.
constexpr int kWaitMs = 5000;

// Port in host byte order; 0 if getsockname fails, which callers also read as "no port".
uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string LocalAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

// A plain UDP socket on 127.0.0.1 at a port the OS picks (or the one given).
class UdpPeer {
 public:
  // Port 0 lets the OS pick. A failed bind is recorded in bound_ rather than failing the test, so
  // callers can check whether a port was still held.
  explicit UdpPeer(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testsupport::Loopback(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool bound() const { return bound_; }
  // Asked of the socket on each call, so after binding port 0 it reports the port the OS chose.
  uint16_t port() const { return LocalPort(fd_); }
  std::string port_text() const { return std::to_string(port()); }

  // A short or failed sendto is a non-fatal test failure; the test goes on.
  void SendTo(uint16_t port, const std::string& data) const {
    sockaddr_in address = testsupport::Loopback(port);
    ssize_t n = sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof(address));
    EXPECT_EQ(n, static_cast<ssize_t>(data.size()));
  }

  struct Datagram {
    std::string data;
    uint16_t from_port;
  };
  // Returns nullopt on timeout or on a recvfrom error.
  std::optional<Datagram> Receive(int timeout_ms = kWaitMs) const {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
    // 70000 bytes is more than the largest IPv4 UDP payload of 65507, so no datagram is cut short.
    std::string buffer(70000, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    // Shrinks to the real length; an empty datagram gives empty data.
    buffer.resize(n);
    return Datagram{buffer, ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A port that was free a moment ago.
uint16_t FreePort() {
  // The probe closes on return, so the port is only free as of that moment and another socket may
  // take it first.
  UdpPeer probe;
  return probe.port();
}

// An ASSERT in a void helper returns only from the helper; the calling test keeps running after
// "nothing arrived".
void WaitReadable(const TSender& sender) {
  pollfd pfd{sender.SocketHandle(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, kWaitMs), 1) << "nothing arrived";
}

std::string Describe(const TSenderItem& item) {
  return item.Host + ":" + item.Port + " [" + item.Data + "]";
}

// ---- opening and closing ----

TEST(USender, OpenBindsAllAddressesOnTheGivenPortOrTheDefault) {
  // The constructor's port is the default that Open(0) binds to.
  uint16_t default_port = FreePort();
  TSender sender(default_port);
  EXPECT_EQ(sender.DefaultPort, default_port);
  sender.Open(0);
  ASSERT_TRUE(sender.Opened());
  EXPECT_EQ(LocalPort(sender.SocketHandle()), default_port);
  EXPECT_EQ(LocalAddress(sender.SocketHandle()), "0.0.0.0");
  int flags = fcntl(sender.SocketHandle(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(sender.SocketHandle(), F_GETFL) & O_NONBLOCK);

  // Reopening on another port closes the first socket: its port is free again.
  uint16_t other = FreePort();
  sender.Open(other);
  ASSERT_TRUE(sender.Opened());
  EXPECT_EQ(LocalPort(sender.SocketHandle()), other);
  // Binding the old default port again only succeeds if the first socket was really closed.
  UdpPeer reuse(default_port);
  EXPECT_TRUE(reuse.bound());
  EXPECT_EQ(sender.LastError, 0);

  sender.Close();
  EXPECT_FALSE(sender.Opened());
  EXPECT_EQ(sender.SocketHandle(), -1);
  sender.Close();  // a second close is harmless

  // With both the default and the Open argument at 0, the OS picks the port.
  TSender ephemeral(0);
  ephemeral.Open(0);
  ASSERT_TRUE(ephemeral.Opened());
  EXPECT_NE(LocalPort(ephemeral.SocketHandle()), 0);
}

TEST(USender, FailedOpenLeavesItClosedWithLastErrorForGood) {
  int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  uint16_t port = LocalPort(taken);

  TSender sender(0);
  sender.PeerHost = "127.0.0.1";
  sender.PeerPort = std::to_string(port);
  sender.Open(port);
  EXPECT_FALSE(sender.Opened());
  EXPECT_EQ(sender.SocketHandle(), -1);
  EXPECT_EQ(sender.LastError, -1);
  // With no socket, Send records no error text.
  sender.Send("ignored");
  EXPECT_EQ(sender.LastErrorText, "");

  sender.Open(0);
  EXPECT_TRUE(sender.Opened());
  // A later successful Open leaves the earlier -1 in place.
  EXPECT_EQ(sender.LastError, -1);  // never reset
  close(taken);
}

// ---- receiving ----

TEST(USender, EachDatagramIsItsOwnEventInArrivalOrderWithItsSender) {
  TEventLoop loop;
  TSender sender(0, &loop);
  sender.Open(0);
  ASSERT_TRUE(sender.Opened());
  std::vector<TSenderItem> items;
  sender.OnDatagram = [&](TSender& from, const TSenderItem& item) {
    EXPECT_EQ(&from, &sender);
    items.push_back(item);
    // Quits once all four arrive; the timer at the next step ends the loop if fewer come.
    if (items.size() == 4) loop.Quit();
  };
  UdpPeer a, b;
  uint16_t port = LocalPort(sender.SocketHandle());
  a.SendTo(port, "playing");
  b.SendTo(port, "!a.flv");
  // An empty datagram is still its own event, with empty Data.
  a.SendTo(port, "");
  b.SendTo(port, "paused");
  loop.AddTimer(kWaitMs, [&] { loop.Quit(); }, false);
  loop.Run();

  std::vector<std::string> got;
  for (const auto& item : items) got.push_back(Describe(item));
  std::string at_a = "127.0.0.1:" + a.port_text(), at_b = "127.0.0.1:" + b.port_text();
  EXPECT_EQ(got, (std::vector<std::string>{at_a + " [playing]", at_b + " [!a.flv]", at_a + " []",
                                           at_b + " [paused]"}));
}

TEST(USender, DrainStepWithNothingToReadFiresOneEmptyEvent) {
  TSender opened(0);
  opened.Open(0);
  TSender never_opened(0);
  for (TSender* sender : {&opened, &never_opened}) {
    SCOPED_TRACE(sender == &opened ? "opened" : "never opened");
    std::vector<TSenderItem> items;
    sender->OnDatagram = [&](TSender&, const TSenderItem& item) { items.push_back(item); };
    sender->HandleReadable();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Host, "0.0.0.0");
    EXPECT_EQ(items[0].Port, "0");
    EXPECT_EQ(items[0].Data, "");
  }
}

TEST(USender, DrainStepReadsEverythingWaitingAndSplitsNothing) {
  TSender sender(0);
  sender.Open(0);
  std::vector<TSenderItem> items;
  sender.OnDatagram = [&](TSender&, const TSenderItem& item) { items.push_back(item); };
  // 65507 = 65535 minus the 20-byte IPv4 header and the 8-byte UDP header; i % 256 makes every
  // byte value appear, zero included.
  std::string largest(65507, '\0');  // the largest IPv4 UDP payload, every byte value
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i % 256);
  UdpPeer peer;
  uint16_t port = LocalPort(sender.SocketHandle());
  peer.SendTo(port, "A");
  peer.SendTo(port, largest);
  peer.SendTo(port, "B");

  WaitReadable(sender);
  // Loopback delivery is normally complete when sendto returns, so one step sees all
  // three; should one still be in flight, the next readiness brings it, in order.
  for (int round = 0; round < 10 && items.size() < 3; ++round) {
    sender.HandleReadable();
    if (items.size() < 3) WaitReadable(sender);
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Data, "A");
  // EXPECT_TRUE rather than EXPECT_EQ keeps a 64 KB string out of the failure message; only the
  // size is printed.
  EXPECT_TRUE(items[1].Data == largest) << "size " << items[1].Data.size();
  EXPECT_EQ(items[2].Data, "B");
  for (const auto& item : items) EXPECT_EQ(item.Port, peer.port_text());
}

TEST(USender, ClosedMessengerIsNoLongerWatched) {
  TEventLoop loop;
  auto sender = std::make_unique<TSender>(0, &loop);
  sender->Open(0);
  int events = 0;
  sender->OnDatagram = [&](TSender&, const TSenderItem&) { ++events; };
  UdpPeer peer;
  // The datagram is already pending when the socket closes, so a leftover watch would report it.
  peer.SendTo(LocalPort(sender->SocketHandle()), "late");
  sender->Close();
  sender.reset();  // the watch must be gone with it
  // Lets the loop run briefly with nothing to do.
  loop.AddTimer(20, [&] { loop.Quit(); }, false);
  loop.Run();
  EXPECT_EQ(events, 0);
}

// ---- sending ----

TEST(USender, SendToAndSendDeliverTheExactBytes) {
  UdpPeer receiver;
  TSender sender(0);
  sender.Open(0);
  uint16_t own_port = LocalPort(sender.SocketHandle());

  // The explicit length keeps the embedded NUL and the 0xff byte.
  sender.SendTo("127.0.0.1", receiver.port(), std::string("a\0b\xff", 4));
  sender.PeerHost = "127.0.0.1";
  sender.PeerPort = receiver.port_text();
  sender.Send("via peer");
  sender.Send("");
  for (const std::string& expected : {std::string("a\0b\xff", 4), std::string("via peer"),
                                      std::string()}) {
    auto got = receiver.Receive();
    ASSERT_TRUE(got) << "missing datagram of size " << expected.size();
    EXPECT_EQ(got->data, expected);
    // Every send leaves from the messenger's own bound port.
    EXPECT_EQ(got->from_port, own_port);
  }
  EXPECT_EQ(sender.LastErrorText, "");
}

TEST(USender, SendBeforeOpenOrAfterCloseSendsNothing) {
  UdpPeer receiver;
  TSender sender(0);
  sender.PeerHost = "127.0.0.1";
  sender.PeerPort = receiver.port_text();
  sender.Send("before open");
  sender.SendTo("127.0.0.1", receiver.port(), "before open");
  sender.Open(0);
  sender.Close();
  sender.Send("after close");
  EXPECT_EQ(sender.LastError, 0);
  EXPECT_EQ(sender.LastErrorText, "");

  TSender marker(0);
  marker.Open(0);
  // Since this marker is the first datagram the receiver sees, none of the earlier sends went out.
  marker.SendTo("127.0.0.1", receiver.port(), "marker");
  auto first = receiver.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "marker");
}

TEST(USender, FailedOrShortSendSetsNotAllForGood) {
  UdpPeer receiver;
  struct Case {
    const char* name;
    std::string host;
    std::string data;
  };
  // Each case uses a fresh sender; the text stays "NOT ALL" even after the later good send.
  const Case cases[] = {
      // Not resolved as a name: it becomes the broadcast address, which is refused.
      {"host name", "localhost", "x"},
      {"broadcast", "255.255.255.255", "x"},
      {"too large", "127.0.0.1", std::string(70000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSender sender(0);
    sender.Open(0);
    sender.SendTo(c.host, receiver.port(), c.data);
    EXPECT_EQ(sender.LastErrorText, "NOT ALL");
    sender.SendTo("127.0.0.1", receiver.port(), "fine");
    EXPECT_EQ(sender.LastErrorText, "NOT ALL");
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "fine");
  }
}

// ---- time text ----

TEST(USender, NowTextIsLocalTimeWithTheHourCountedTo23) {
  // A time zone in which it is now 23 o'clock, so a 12-hour clock would show.
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  // Offset east of UTC that makes the local hour 23, kept within -9..14. For example, at 03 UTC
  // east is 20, becomes -4, TZ is "ZZZ4", and local time is 03 - 4 = 23 on the previous day.
  int east = 23 - utc.tm_hour;
  if (east > 14) east -= 24;
  // POSIX TZ offsets count west as positive, hence the minus sign.
  setenv("TZ", ("ZZZ" + std::to_string(-east)).c_str(), 1);
  tzset();

  auto local_text = [] {
    time_t t = time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  // The before and after readings bracket the call, so the text must equal one of them unless two
  // second boundaries pass in between.
  std::string before = local_text();
  std::string text = TSender::NowText();
  std::string after = local_text();

  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
  EXPECT_TRUE(text == before || text == after) << text << " not in " << before << ".." << after;
  // The hour is checked only if it did not roll over during the readings.
  if (before.substr(11, 2) == "23" && after.substr(11, 2) == "23") {
    EXPECT_EQ(text.substr(11, 2), "23");
  }
}

// ---- process trace ----

std::string ExecutableFileName() {
  char path[4096];
  // readlink does not NUL-terminate; n gives the length, and a failure (-1) yields an empty name.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
  std::string full(path, n > 0 ? n : 0);
  // If no '/' is found, rfind gives npos and npos + 1 wraps to 0, so the whole string is kept.
  return full.substr(full.rfind('/') + 1);
}

// Expects "[<exe>] stop @ YYYY-MM-DD HH:MM:SS\r\n": 19 characters of time plus CR LF make 21.
void ExpectStopLine(const std::string& line, const std::string& earliest, const std::string& latest) {
  std::string prefix = "[" + ExecutableFileName() + "] stop @ ";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
  std::string time = line.substr(prefix.size());
  ASSERT_EQ(time.size(), 21u) << line;
  EXPECT_EQ(time.substr(19), "\r\n");
  time.resize(19);
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
  // The fixed-width, zero-padded format sorts as text in the same order as time.
  EXPECT_TRUE(earliest <= time && time <= latest) << time;
}

TEST(USender, TraceSendsStartMarkerThenOneStopLine) {
  UdpPeer receiver;
  std::string earliest = TSender::NowText();
  {
    // The start marker "<!>\r\n" is expected from the trace's own sender socket.
    TProcessTrace trace("127.0.0.1", receiver.port_text());
    uint16_t trace_port = LocalPort(trace.TraceSender().SocketHandle());
    EXPECT_NE(trace_port, 0);
    auto start = receiver.Receive();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->data, "<!>\r\n");
    EXPECT_EQ(start->from_port, trace_port);

    trace.Stop();
    auto stop = receiver.Receive();
    ASSERT_TRUE(stop);
    ExpectStopLine(stop->data, earliest, TSender::NowText());
    EXPECT_EQ(stop->from_port, trace_port);
    // A second Stop must send no second line; the marker below proves it.
    trace.Stop();  // again: nothing more
  }  // destruction after Stop: nothing more either
  TSender marker(0);
  marker.Open(0);
  marker.SendTo("127.0.0.1", receiver.port(), "marker");
  auto next = receiver.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, "marker");
}

TEST(USender, TraceSendsItsStopLineWhenDestroyedWithoutStop) {
  UdpPeer receiver;
  std::string earliest = TSender::NowText();
  { TProcessTrace trace("127.0.0.1", receiver.port_text()); }
  std::string latest = TSender::NowText();
  auto start = receiver.Receive();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->data, "<!>\r\n");
  auto stop = receiver.Receive();
  ASSERT_TRUE(stop);
  ExpectStopLine(stop->data, earliest, latest);
}

// ---- the fixed ports, inside this test's own network namespace ----

TEST(USender, FixedPortsDefaultAndFallbackPeerPort) {
  CASTAVEL_REQUIRE_NET_NAMESPACE();
  {
    // Open(0) takes the constructor default, 19800; a nonzero Open argument overrides it.
    TSender messenger(19800);
    messenger.Open(0);
    EXPECT_EQ(LocalPort(messenger.SocketHandle()), 19800);
    messenger.Open(9527);
    EXPECT_EQ(LocalPort(messenger.SocketHandle()), 9527);
  }
  // The messenger above is gone, so both fixed ports are free to bind here.
  UdpPeer trace_port(19800), other(19801);
  ASSERT_TRUE(trace_port.bound() && other.bound());
  struct Case {
    const char* peer_port;
    const UdpPeer* expected;
  };
  // Only "19801" is a plain in-range decimal port; every other PeerPort text, whether empty,
  // letters, trailing junk, hex, a fraction, a lone sign or an overflow, is expected to fall back
  // to 19800.
  const Case cases[] = {
      {"19801", &other},     {"", &trace_port},    {"abc", &trace_port},
      {"12x", &trace_port},  {"0x10", &trace_port}, {"1.5", &trace_port},
      {"-", &trace_port},    {"99999999999", &trace_port},
  };
  TSender sender(0);
  sender.Open(0);
  sender.PeerHost = "127.0.0.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("PeerPort \"") + c.peer_port + "\"");
    sender.PeerPort = c.peer_port;
    // Each datagram carries its own PeerPort text, so the receiver can tell the cases apart.
    sender.Send(c.peer_port);
    auto got = c.expected->Receive(1000);
    ASSERT_TRUE(got) << "nothing at the expected port";
    EXPECT_EQ(got->data, c.peer_port);
  }

  std::string earliest = TSender::NowText();
  {
    // Its socket is expected on some port other than 19800, so the trace does not collide with its
    // own destination.
    TProcessTrace trace;  // the real destination, 127.0.0.1:19800
    auto start = trace_port.Receive(1000);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->data, "<!>\r\n");
    EXPECT_NE(LocalPort(trace.TraceSender().SocketHandle()), 19800);
  }
  // The stop line arrives after the scope ends, sent on destruction.
  auto stop = trace_port.Receive(1000);
  ASSERT_TRUE(stop);
  ExpectStopLine(stop->data, earliest, TSender::NowText());
}

}  // namespace
}  // namespace castavel
