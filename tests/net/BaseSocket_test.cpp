// Connection I/O of TBaseSocket on a real loopback connection: line reading, peeks,
// waits, sends and the events around them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/USockets.h"
#include "tests/net/SocketTestSupport.h"

namespace castavel {
namespace {

using namespace nettest;
using Clock = std::chrono::steady_clock;
using Status = ReadLineResult::Status;

// `socket_` is connected to the raw `peer_`; every blocking call on either side is bounded.
// Connects `socket` to `listener` with bounded waits; the accepted peer, or -1.
int ConnectToListener(TCustomWinSocket& socket, RawListener& listener) {
  // The remote port is set as text, so the listener's number is converted first; Open then
  // connects, and Connected tells whether it got through, so -1 is returned before any accept is
  // tried.
  socket.SetRemoteHost("127.0.0.1");
  socket.SetRemotePort(std::to_string(listener.Port()));
  socket.Open();
  if (!socket.Connected()) return -1;
  // The socket's own waits are bounded before the accept, in line with the rule that no blocking
  // call on either side may wait without limit.
  BoundWaits(socket.SocketHandle());
  return listener.Accept();
}

// Each test gets one connected pair: the socket under test and the raw peer that the listener
// accepted, with every OnError code the socket reports collected in errors_.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is set before the connect, so a failure during Open is recorded as well.
    socket_.OnError = [this](TBaseSocket&, int& error) { errors_.push_back(error); };
    peer_ = ConnectToListener(socket_, listener_);
    // An ASSERT in SetUp keeps the test body from running when no connection could be made.
    ASSERT_NE(peer_, -1);
  }
  void TearDown() override {
    // Only the raw peer is closed here; the socket member is left to its destructor.
    if (peer_ != -1) CloseSocket(peer_);
  }
  // What is left unread on the connection once the peer closes.
  std::string Rest() {
    // Half-closing the peer's write side makes Receive return 0 once the buffered bytes are read,
    // which ends the loop instead of waiting for more.
    SocketShutdown(peer_, SHUT_WR);
    std::string rest;
    char buffer[1024];
    for (;;) {
      int n = socket_.Receive(buffer, sizeof buffer);
      // Both end of stream (0) and failure (-1) end the collection.
      if (n <= 0) return rest;
      rest.append(buffer, static_cast<size_t>(n));
    }
  }

  // Declared before the socket: its destructor may still report into it.
  std::vector<int> errors_;
  // Members are destroyed in reverse order, so socket_ goes before listener_, and errors_ outlives
  // both.
  RawListener listener_;
  TCustomWinSocket socket_;
  int peer_ = -1;
};

TEST_F(ConnectionTest, ReadLineTakesTheLineAndItsTerminatorOnly) {
  struct Case {
    const char* name;
    std::string sent;
    std::string terminator;
    std::string line;
    std::string rest;
  };
  // Each case lists the bytes sent, the terminator asked for, the line expected without its
  // terminator, and what must still be unread. For "abcENENDrest" with "END", the partial match
  // "EN" stays in the line, giving "abcEN" and leaving "rest".
  const std::vector<Case> cases = {
      {"terminator alone", "\r\nXYZ", "\r\n", "", "XYZ"},
      {"plain line", "GET / HTTP/1.1\r\nHost: a\r\n", "\r\n", "GET / HTTP/1.1", "Host: a\r\n"},
      {"2000-byte line", std::string(2000, 'x') + "\r\nnext", "\r\n", std::string(2000, 'x'), "next"},
      {"NUL belongs to the line", std::string("a\0b\r\n", 5), "\r\n", std::string("a\0b", 3), ""},
      {"lone CR and LF stay", "a\rb\nc\r\nd", "\r\n", "a\rb\nc", "d"},
      {"CR before the terminator", "ab\r\r\n", "\r\n", "ab\r", ""},
      {"other terminator", "one;two;", ";", "one", "two;"},
      {"long terminator", "abcENENDrest", "END", "abcEN", "rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, so the rest is exactly what this case left.
    RawListener listener;
    TCustomWinSocket socket;
    int peer = ConnectToListener(socket, listener);
    ASSERT_NE(peer, -1);
    ASSERT_TRUE(SendAll(peer, c.sent));
    // The write side is shut before reading, so both ReadLine and the Receive loop below end at
    // end of stream rather than waiting.
    SocketShutdown(peer, SHUT_WR);
    EXPECT_EQ(socket.ReadLine(c.terminator), c.line);
    std::string rest;
    char buffer[1024];
    // The loop ends when Receive returns 0 at end of stream, or -1.
    for (int n; (n = socket.Receive(buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(rest, c.rest);
    CloseSocket(peer);
  }
}

TEST_F(ConnectionTest, ReadLineEndsOnATerminatorSplitAcrossTwoPeeks) {
  // 510 bytes and the CR arrive first, so the first peek ends on the CR; the LF is only
  // sent once that peek has been consumed.
  const std::string first = std::string(510, 'a') + "\r";
  ASSERT_TRUE(SendAll(peer_, first));
  std::vector<int> received;
  // OnReceive sees the length of each piece that is consumed. The LF is sent only from inside the
  // first call, so it cannot be part of the first peek.
  socket_.OnReceive = [&](TBaseSocket&, const void*, int& len) {
    received.push_back(len);
    if (received.size() == 1) SendAll(peer_, "\nrest");
  };
  // Let all 511 bytes arrive before reading so the first peek sees them together.
  char probe[512];
  // Peek does not consume, so it can be repeated until all 511 bytes are there, within kPatience;
  // the first peek inside ReadLine then sees them together.
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    if (socket_.WaitReadable(100) && socket_.Peek(probe, sizeof probe) == 511) break;
  }
  ASSERT_EQ(socket_.Peek(probe, sizeof probe), 511);

  EXPECT_EQ(socket_.ReadLine("\r\n"), std::string(510, 'a'));
  // One OnReceive call for each consumed piece, and exactly two pieces.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], 511);  // the whole first peek, CR included
  EXPECT_EQ(received[1], 1);    // only the LF of the second
  // The handler is cleared so that the reads in Rest are not recorded.
  socket_.OnReceive = nullptr;
  EXPECT_EQ(Rest(), "rest");
}

TEST_F(ConnectionTest, PeerThatSendsThreeBytesAndCloses) {
  ASSERT_TRUE(SendAll(peer_, "abc"));
  CloseSocket(peer_);
  peer_ = -1;
  // After a full close, the unterminated bytes still come back as a line.
  EXPECT_EQ(socket_.ReadLine("\r\n"), "abc");
  // Timing starts once the data is read: the empty second ReadLine and the 1000 ms wait must both
  // return at once, because the stream has ended.
  auto start = Clock::now();
  EXPECT_EQ(socket_.ReadLine("\r\n"), "");
  EXPECT_FALSE(socket_.WaitReadable(1000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900)) << "a closed peer must not be waited for";
  // End of stream is not an error: OnError was never called.
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ConnectionTest, WaitReadableTimesOutWithoutData) {
  auto start = Clock::now();
  EXPECT_FALSE(socket_.WaitReadable(200));
  // The 10 ms below the 200 ms timeout allows for clock granularity.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  ASSERT_TRUE(SendAll(peer_, "x"));
  EXPECT_TRUE(socket_.WaitReadable(5000));
  char byte;
  EXPECT_EQ(socket_.Peek(&byte, 1), 1) << "waiting must not consume";
}

TEST_F(ConnectionTest, WaitReadableUntilNeverWaitsPastTheDeadline) {
  auto start = Clock::now();
  // The earlier of the 5000 ms timeout and the 150 ms deadline wins. The 140 ms bound allows
  // slack, and the 3000 ms bound shows the timeout was not used.
  EXPECT_FALSE(socket_.WaitReadableUntil(5000, start + std::chrono::milliseconds(150)));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  // A deadline already gone still sees data that is there.
  ASSERT_TRUE(SendAll(peer_, "x"));
  ASSERT_TRUE(socket_.WaitReadable(5000));
  // The deadline lies a second in the past, yet data that is already waiting is still reported.
  EXPECT_TRUE(socket_.WaitReadableUntil(1000, Clock::now() - std::chrono::seconds(1)));
}

TEST_F(ConnectionTest, PollAnswersOnlyWhatWasAsked) {
  // readable starts true and must be written false, since nothing was sent; writable starts false
  // and becomes true on a fresh connection with room to send.
  bool readable = true;
  bool writable = false;
  EXPECT_TRUE(socket_.Poll(&readable, &writable, nullptr, 1000));
  EXPECT_FALSE(readable);
  EXPECT_TRUE(writable);

  bool untouched = true;
  // With a zero timeout and nothing to read, Poll returns false and still writes false into the
  // asked flag.
  EXPECT_FALSE(socket_.Poll(&untouched, nullptr, nullptr, 0));
  EXPECT_FALSE(untouched) << "an asked condition that does not hold is answered false";

  TCustomWinSocket closed;
  bool answer = true;
  // One flag is passed for all three conditions; it stays true because an inactive socket writes
  // none of them, even with a -1 timeout.
  EXPECT_FALSE(closed.Poll(&answer, &answer, &answer, -1)) << "an inactive socket must not wait";
  EXPECT_TRUE(answer) << "an inactive socket writes no answer";
}

TEST_F(ConnectionTest, ReadLineBoundedStopsForEachReason) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    size_t max_bytes;
    Status status;
    std::string line;
  };
  // max_bytes counts the line without its terminator: "0123456789" is exactly 10 and completes,
  // while one byte more is TooLong. The 600-byte line must complete at a limit of 600 even though
  // it spans two peeks.
  const std::vector<Case> cases = {
      {"complete", "Host: a\r\nmore", false, 100, Status::Complete, "Host: a"},
      {"exactly at the limit", "0123456789\r\n", false, 10, Status::Complete, "0123456789"},
      {"limit across two peeks", std::string(600, 'q') + "\r\n", false, 600, Status::Complete, std::string(600, 'q')},
      {"one byte over", "0123456789A\r\n", false, 10, Status::TooLong, ""},
      {"far over, no terminator", std::string(5000, 'z'), false, 1000, Status::TooLong, ""},
      {"peer closes mid-line", "partial", true, 100, Status::PeerClosed, "partial"},
      {"stalls mid-line", "partial", false, 100, Status::TimedOut, "partial"},
      {"nothing arrives", "", false, 100, Status::TimedOut, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    TCustomWinSocket socket;
    int peer = ConnectToListener(socket, listener);
    ASSERT_NE(peer, -1);
    ASSERT_TRUE(SendAll(peer, c.sent));
    // Only the "peer closes" case shuts the peer; in the others the connection stays open, so the
    // 300 ms deadline ends the read with TimedOut.
    if (c.close_after) SocketShutdown(peer, SHUT_WR);
    auto start = Clock::now();
    ReadLineResult result = socket.ReadLineBounded("\r\n", c.max_bytes, start + std::chrono::milliseconds(300));
    // The statuses are compared as int, which gtest can print.
    EXPECT_EQ(static_cast<int>(result.status), static_cast<int>(c.status));
    // For TooLong the partial line's content is not checked, only its size below.
    if (c.status != Status::TooLong) {
      EXPECT_EQ(result.line, c.line);
    }
    // Whatever the status, the line never exceeds the limit by more than one byte.
    EXPECT_LE(result.line.size(), c.max_bytes + 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "the deadline bounds every wait";
    CloseSocket(peer);
  }
}

TEST_F(ConnectionTest, ReadLineBoundedLeavesTheNextLineUnread) {
  ASSERT_TRUE(SendAll(peer_, "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody"));
  auto deadline = Clock::now() + kPatience;
  std::vector<std::string> lines;
  for (;;) {
    // One deadline is shared by every line of the request.
    ReadLineResult result = socket_.ReadLineBounded("\r\n", 64, deadline);
    ASSERT_EQ(static_cast<int>(result.status), static_cast<int>(Status::Complete));
    // The empty line after the headers ends the loop with its CRLF consumed, so only the body is
    // left.
    if (result.line.empty()) break;
    lines.push_back(result.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"GET / HTTP/1.1", "Host: x"}));
  EXPECT_EQ(Rest(), "body");
}

TEST_F(ConnectionTest, SendFromStreamSendsPiecesOf512) {
  struct Case {
    const char* name;
    size_t size;
    size_t position;
    std::vector<int> pieces;
  };
  // Pieces start at the stream position: 1000 bytes from 0 give 512 then 488, and from 600 only
  // 400 are left. An empty stream never fires OnSend.
  const std::vector<Case> cases = {
      {"1000 bytes", 1000, 0, {512, 488}},
      {"from the position", 1000, 600, {400}},
      {"exact pieces", 1024, 0, {512, 512}},
      {"empty", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream;
    std::string data;
    for (size_t i = 0; i < c.size; ++i) data.push_back(static_cast<char>('a' + i % 26));
    stream.Write(data);
    stream.Seek(c.position);
    std::vector<int> pieces;
    // The handler captures this iteration's vector and is replaced on each pass.
    socket_.OnSend = [&](TBaseSocket&, const void*, int& len) { pieces.push_back(len); };
    socket_.SendFromStream(&stream);
    EXPECT_EQ(pieces, c.pieces);
    std::string got;
    char buffer[2048];
    // Exactly size minus position bytes are expected, so the empty case makes no recv call at all.
    while (got.size() < c.size - c.position) {
      ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, data.substr(c.position));
  }
  int sends = 0;
  socket_.OnSend = [&](TBaseSocket&, const void*, int&) { ++sends; };
  // A null stream sends nothing and fires no event.
  socket_.SendFromStream(nullptr);
  EXPECT_EQ(sends, 0);
}

// A peer that stops reading must not hold the sender forever, and a stream must not
// go on after a piece that did not get through whole.
TEST_F(ConnectionTest, SendFromStreamStopsAtTheFirstShortPieceWhenSendsAreBounded) {
  // The peer never reads, so once the buffers fill, each send gives up after 200 ms instead of
  // blocking.
  ASSERT_TRUE(socket_.SetSendTimeout(200));
  TMemoryStream stream;
  stream.Write(std::string(64 * 1024 * 1024, 'x'));  // far more than the socket buffers hold
  stream.Rewind();
  const auto start = std::chrono::steady_clock::now();
  socket_.SendFromStream(&stream);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  // Fewer bytes than the stream holds were sent.
  EXPECT_LT(static_cast<size_t>(socket_.BytesSent()), stream.Size());
  // Nothing after the short piece was consumed from the stream beyond that piece.
  EXPECT_LE(stream.Position(), static_cast<size_t>(socket_.BytesSent()) + 512);
}

TEST_F(ConnectionTest, DataEventsMayChangeTheLength) {
  int counted = 0;
  // The handler lowers the length before the send, so only "abc" leaves and BytesSent counts 3.
  socket_.OnSend = [](TBaseSocket&, const void*, int& len) { len = 3; };
  EXPECT_EQ(socket_.SendText("abcdef"), 3);
  EXPECT_EQ(socket_.BytesSent(), 3);
  char buffer[16];
  ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "abc");

  ASSERT_TRUE(SendAll(peer_, "12345"));
  // The handler sees all 5 received bytes and then sets the length to 2, which is both what
  // Receive returns and what BytesReceived counts.
  socket_.OnReceive = [&](TBaseSocket&, const void* buf, int& len) {
    counted = len;
    EXPECT_EQ(std::string(static_cast<const char*>(buf), static_cast<size_t>(len)), "12345");
    len = 2;
  };
  ASSERT_TRUE(socket_.WaitReadable(5000));
  EXPECT_EQ(socket_.Receive(buffer, sizeof buffer), 2);
  EXPECT_EQ(counted, 5);
  EXPECT_EQ(socket_.BytesReceived(), 2);
}

TEST_F(ConnectionTest, SendToAClosedPeerFailsWithoutSigpipe) {
  // The peer is reset, not closed gracefully.
  ResetAndClose(peer_);
  peer_ = -1;
  // The reset may take a moment to arrive; the failure must come as -1, not a signal.
  int result = 0;
  // Early sends may still be accepted before the reset arrives, so up to 100 are tried. A SIGPIPE
  // would end the process by default, so reaching the checks shows that none was raised.
  for (int i = 0; i < 100 && result != -1; ++i) result = socket_.SendText("hello");
  EXPECT_EQ(result, -1);
  ASSERT_FALSE(errors_.empty());
  EXPECT_TRUE(errors_.back() == EPIPE || errors_.back() == ECONNRESET) << errors_.back();
}

TEST_F(ConnectionTest, FailedCallsReportTheirErrorAndReturnMinusOne) {
  TCustomWinSocket inactive;
  std::vector<int> errors;
  // The zero written into the error code inside the handler does not change the -1 results below.
  inactive.OnError = [&](TBaseSocket&, int& error) {
    errors.push_back(error);
    error = 0;  // ignored
  };
  char buffer[4];
  EXPECT_EQ(inactive.Receive(buffer, 4), -1);
  EXPECT_EQ(inactive.Peek(buffer, 4), -1);
  EXPECT_EQ(inactive.SendText("x"), -1);
  EXPECT_EQ(inactive.ReadLine("\r\n"), "");
  // Each of the four calls reports EBADF once, ReadLine included, which returns an empty string.
  EXPECT_EQ(errors, (std::vector<int>{EBADF, EBADF, EBADF, EBADF}));
}

TEST_F(ConnectionTest, HandlesAreCloseOnExecAndCloseFiresItsEvents) {
  EXPECT_TRUE(IsCloseOnExec(socket_.SocketHandle()));
  std::vector<std::string> events;
  // The disconnect event still sees a live handle; the destroy event comes after it is closed.
  socket_.OnDisconnect = [&](TBaseSocket& s) {
    events.push_back("disconnect");
    EXPECT_NE(s.SocketHandle(), -1) << "the handle is closed after the disconnect event";
  };
  socket_.OnDestroyHandle = [&](TBaseSocket& s) {
    events.push_back("destroy");
    EXPECT_EQ(s.SocketHandle(), -1);
  };
  socket_.Close();
  EXPECT_EQ(events, (std::vector<std::string>{"disconnect", "destroy"}));
  EXPECT_FALSE(socket_.Active());
  EXPECT_FALSE(socket_.Connected());
  // The raw peer sees the connection end.
  EXPECT_TRUE(PeerClosesWithin(peer_, 5000));
  // A second Close fires no events.
  socket_.Close();
  EXPECT_EQ(events.size(), 2u) << "closing twice does nothing";
}

}  // namespace
}  // namespace castavel
