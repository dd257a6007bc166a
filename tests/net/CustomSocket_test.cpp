// Address building, property writes, connected sockets and the UDP socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/USockets.h"
#include "tests/net/SocketTestSupport.h"

namespace castavel {
namespace {

using namespace nettest;

TEST(ResolveHost, EmptyDottedAndNames) {
  struct Case {
    std::string host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"localhost", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TCustomSocket::ResolveHost(c.host), c.expected) << "host \"" << c.host << "\"";
  }
}

TEST(ResolvePort, ServiceNamesNumbersAndNonsense) {
  struct Case {
    std::string port;
    int expected;
  };
  // Only decimal digits from 0 to 65535 are accepted, leading zeros included ("065" is 65). Values
  // over 65535, signs and surrounding spaces give -1, and empty text gives 0.
  std::vector<Case> cases = {
      {"", 0},        {"0", 0},        {"9527", 9527}, {"65535", 65535}, {"065", 65},
      {"65536", -1},  {"99999999", -1}, {"abc", -1},   {"-1", -1},       {" 80", -1},
      {"80 ", -1},    {"+80", -1},
  };
  // Only when the machine's service database knows the name.
  if (int http = SocketServicePort("http"); http >= 0) cases.push_back({"http", http});
  for (const Case& c : cases) {
    EXPECT_EQ(TCustomSocket::ResolvePort(c.port), c.expected) << "port \"" << c.port << "\"";
  }
}

TEST(MakeAddress, FillsAnIpv4AddressInNetworkOrder) {
  sockaddr_in address{};
  ASSERT_TRUE(TCustomSocket::MakeAddress("127.0.0.1", "9527", address));
  EXPECT_EQ(address.sin_family, AF_INET);
  // Port and address are compared with htons and htonl values, so both are stored in network byte
  // order.
  EXPECT_EQ(address.sin_port, htons(9527));
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // An empty host and port give INADDR_ANY and port 0.
  ASSERT_TRUE(TCustomSocket::MakeAddress("", "", address));
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(address.sin_port, 0);

  // A port that does not resolve makes the call return false and leaves the output untouched,
  // which the preset 7 shows.
  sockaddr_in untouched{};
  untouched.sin_port = 7;
  EXPECT_FALSE(TCustomSocket::MakeAddress("127.0.0.1", "not-a-port-name", untouched));
  EXPECT_EQ(untouched.sin_port, 7);
}

TEST(PropertyWrites, AnEqualValueKeepsTheSocketOpenADifferentOneClosesIt) {
  TServerSocket server;
  int destroyed = 0;
  server.OnDestroyHandle = [&](TBaseSocket&) { ++destroyed; };
  server.SetBlockMode(bmBlocking);
  server.SetLocalHost("127.0.0.1");
  // Port "0" lets the OS pick the port.
  server.SetLocalPort("0");
  server.Open();
  ASSERT_TRUE(server.Listening());

  // Writing the values the socket already has keeps it open and destroys no handle.
  server.SetLocalPort("0");
  server.SetLocalHost("127.0.0.1");
  server.SetBlockMode(bmBlocking);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(destroyed, 0);

  // A different port closes the socket, fires OnDestroyHandle once and stores the new text as
  // given, without reopening.
  server.SetLocalPort("1");
  EXPECT_FALSE(server.Active());
  EXPECT_FALSE(server.Listening());
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(server.LocalPort(), "1");

  struct Write {
    const char* name;
    std::function<void(TCustomWinSocket&)> write;
  };
  // Each write sets one property to a value other than the one the socket was opened with; for
  // example the kind differs from the skDatagram a UDP socket starts with.
  const std::vector<Write> writes = {
      {"remote host", [](TCustomWinSocket& s) { s.SetRemoteHost("127.0.0.2"); }},
      {"remote port", [](TCustomWinSocket& s) { s.SetRemotePort("10"); }},
      {"local host", [](TCustomWinSocket& s) { s.SetLocalHost("127.0.0.1"); }},
      {"kind", [](TCustomWinSocket& s) { s.SetKind(skStream); }},
      {"protocol", [](TCustomWinSocket& s) { s.SetProtocol(0); }},
      {"block mode", [](TCustomWinSocket& s) { s.SetBlockMode(bmNonBlocking); }},
      {"active", [](TCustomWinSocket& s) { s.SetActive(false); }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    // A fresh socket for each write, so every write starts from an active socket.
    TUdpSocket udp;
    udp.SetRemoteHost("127.0.0.1");
    udp.SetRemotePort("9");
    udp.Open();
    ASSERT_TRUE(udp.Active());
    w.write(udp);
    EXPECT_FALSE(udp.Active());
  }
}

TEST(CustomWinSocket, FailedConnectLeavesItActiveAndCloseSkipsTheShutdown) {
  int unused_port;
  {
    RawListener listener;  // a port that nobody listens on once this closes
    unused_port = listener.Port();
  }
  std::vector<int> errors;
  std::vector<std::string> events;
  TCustomWinSocket socket;
  socket.OnError = [&](TBaseSocket&, int& error) { errors.push_back(error); };
  socket.OnConnect = [&](TBaseSocket&) { events.push_back("connect"); };
  socket.OnDisconnect = [&](TBaseSocket&) { events.push_back("disconnect"); };
  socket.OnDestroyHandle = [&](TBaseSocket&) { events.push_back("destroy"); };
  socket.SetRemoteHost("127.0.0.1");
  socket.SetRemotePort(std::to_string(unused_port));
  // The refused connect leaves the socket active but not connected, with ECONNREFUSED reported
  // once.
  socket.Open();
  EXPECT_TRUE(socket.Active());
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(errors, std::vector<int>{ECONNREFUSED});
  // Close fires only OnDestroyHandle: the socket never connected, so neither a connect nor a
  // disconnect event occurs.
  socket.Close();
  EXPECT_EQ(events, std::vector<std::string>{"destroy"});
  EXPECT_EQ(errors.size(), 1u) << "no shutdown was attempted";
}

TEST(CustomWinSocket, PortTextThatIsNoPortFailsTheOpenWithoutThrowing) {
  std::vector<int> errors;
  TUdpSocket socket;
  socket.OnError = [&](TBaseSocket&, int& error) { errors.push_back(error); };
  socket.SetRemoteHost("127.0.0.1");
  // An unknown service name is reported as EINVAL through OnError rather than thrown.
  socket.SetRemotePort("no-such-service-here");
  socket.Open();
  EXPECT_TRUE(socket.Active());
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(errors, std::vector<int>{EINVAL});
  // A socket that never connected cannot send.
  EXPECT_EQ(socket.SendText("x"), -1);
}

TEST(UdpSocket, EachLineArrivesAsOneDatagramFromAPortThePlatformPicks) {
  RawUdpReceiver receiver;
  TUdpSocket socket;
  EXPECT_EQ(socket.Kind(), skDatagram);
  // 17 is the IP protocol number of UDP.
  EXPECT_EQ(socket.Protocol(), 17);
  int connects = 0;
  socket.OnConnect = [&](TBaseSocket&) { ++connects; };
  socket.SetLocalPort("1");  // stored, never bound
  socket.SetRemoteHost("localhost");
  socket.SetRemotePort(std::to_string(receiver.Port()));
  socket.Open();
  // The second Open fires no further OnConnect.
  socket.Open();
  ASSERT_TRUE(socket.Connected());
  EXPECT_EQ(connects, 1);
  EXPECT_TRUE(IsCloseOnExec(socket.SocketHandle()));

  const std::string first = "[2024-01-01 00:00:00] [ServerEvent] Listening On 9527\r\n";
  const std::string second = "[2024-01-01 00:00:01] [ServerEvent] STOP.\r\n";
  // Each SendText returns the full length of its line.
  EXPECT_EQ(socket.SendText(first), static_cast<int>(first.size()));
  EXPECT_EQ(socket.SendText(second), static_cast<int>(second.size()));
  int sender_port = 0;
  EXPECT_EQ(receiver.Receive(&sender_port), first);
  EXPECT_EQ(receiver.Receive(), second);
  // The source port is neither 0 nor the stored local port 1; it is the one the platform picked,
  // which BoundPort reports.
  EXPECT_NE(sender_port, 0);
  EXPECT_NE(sender_port, 1);
  EXPECT_EQ(sender_port, socket.BoundPort());
}

TEST(UdpSocket, SendsWithNobodyListeningReturnAtOnce) {
  // The receiver is closed at once, so nothing listens on its port.
  int unused_port;
  {
    RawUdpReceiver receiver;
    unused_port = receiver.Port();
  }
  TUdpSocket socket;
  socket.SetRemoteHost("127.0.0.1");
  socket.SetRemotePort(std::to_string(unused_port));
  socket.Open();
  ASSERT_TRUE(socket.Connected());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    int result = socket.SendText("line\r\n");
    EXPECT_TRUE(result == 6 || result == -1) << result;  // a refusal from the previous datagram may surface
  }
  // Neither the missing receiver nor a surfaced refusal makes any of the five sends wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(UdpSocket, OversizedDatagramFailsAsAWhole) {
  RawUdpReceiver receiver;
  int error = 0;
  TUdpSocket socket;
  socket.OnError = [&](TBaseSocket&, int& e) { error = e; };
  socket.SetRemoteHost("127.0.0.1");
  socket.SetRemotePort(std::to_string(receiver.Port()));
  socket.Open();
  // 70000 bytes exceed the 65535-byte limit of one UDP datagram, so the whole send fails with
  // EMSGSIZE instead of sending part of it.
  EXPECT_EQ(socket.SendText(std::string(70000, 'x')), -1);
  EXPECT_EQ(error, EMSGSIZE);
}

}  // namespace
}  // namespace castavel
