/*
 * Tests the player endpoint: parsing and formatting of text records, the client calls
 * FindPlayerWindow, PostPlayerMessage and SendPlayerUrl, and TPlayerEndpointServer's Listen, Drain
 * and Close. The fixture points XDG_RUNTIME_DIR at a fresh private directory, and the client calls
 * then find the endpoint there by class name as path_ = dir_/kClass. Bare SOCK_SEQPACKET sockets
 * stand in for either side, so the exact bytes on the wire can be seen. Server tests send first
 * and then call Drain, and Collect stores every record the server hands to OnRecord.
 */
#include "platform/PlayerEndpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFiles.h"

namespace castavel {
namespace {

using testsupport::Exists;
using testsupport::RemoveTree;

// The class name the client calls are given; the socket file of that name inside XDG_RUNTIME_DIR
// is the endpoint.
constexpr char kClass[] = "TfmVideoPlayer_20132014";

// mkdtemp fills in the XXXXXX of the local buffer in place, so the result is copied into the
// returned std::string before the buffer goes out of scope.
std::string MakeTempDir(mode_t mode) {
  char pattern[] = "/tmp/castavel-endpoint-XXXXXX";
  char* dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  // mkdtemp always creates the directory as 0700, so chmod is what gives callers such as the 0711
  // case their mode.
  chmod(dir, mode);
  return dir;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zeroed last byte always ends the path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A bare listening socket standing in for a player, to see the bytes on the wire.
int RawListener(const std::string& path, int backlog) {
  // SOCK_SEQPACKET keeps record boundaries, so one recv returns exactly one record as it was sent.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address = Address(path);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  // CountsAFullBacklogAsLive passes 0 here so that the queue fills after very few connects.
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

int RawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address = Address(path);
  // The socket is closed on a failed connect, so a -1 result leaves no descriptor behind.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Next record on an accepted connection, "" at end of stream; bounded wait.
std::string ReceiveRecord(int fd) {
  pollfd p {fd, POLLIN, 0};
  // Bounded at 3000 ms, so a peer that never sends gives "<timeout>" instead of blocking the test;
  // that text matches no expected record.
  if (poll(&p, 1, 3000) != 1) return "<timeout>";
  char buffer[256];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  // A peer's orderly close gives 0 bytes and an error gives -1, and both return "".
  return n > 0 ? std::string(buffer, n) : std::string();
}

int CountOpenFds() {
  // The entries ".", ".." and the descriptor opendir holds are counted as well; they add the same
  // amount to every call, so comparing two counts still shows a leak.
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count;
}

class PlayerEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous value is kept so that TearDown can restore it, or unset the variable if it was
    // absent.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    // A 0700 directory, so only this user can reach the socket inside it.
    dir_ = MakeTempDir(0700);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = dir_ + "/" + kClass;
  }
  void TearDown() override {
    // Restoring comes before RemoveTree, and RemoveTree also clears socket files left by tests
    // that never closed their server.
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    RemoveTree(dir_);
  }

  // Collects every record the server hands out.
  void Collect(TPlayerEndpointServer& server) {
    server.OnRecord = [this](const TPlayerRecord& record) {
      records_.push_back(record);
      // Returning true reports the record as taken; HandsAUrlToTheRunningPlayer shows that false
      // makes SendPlayerUrl fail.
      return true;
    };
  }

  // Empty when XDG_RUNTIME_DIR was unset, which is different from being set to an empty string.
  std::optional<std::string> saved_runtime_;
  std::string dir_;
  std::string path_;
  std::vector<TPlayerRecord> records_;
};

// Only three unsigned 32-bit decimal fields, separated by single blanks and ended by exactly one
// newline, are accepted. For example 4294967295 is the largest 32-bit value and passes, while
// 4294967296 overflows and is rejected. Signs, hex, tabs, extra or leading blanks, a missing or
// doubled newline, and a wrong field count are all refused.
TEST(PlayerRecordTest, ParsesOnlyExactRecords) {
  struct Case {
    std::string text;
    bool valid;
    uint32_t message, wparam, lparam;
  };
  // The NUL case is built with an explicit length of 10, because a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"3038 1 1\n", true, 3038, 1, 1},
      {"3038 1 0\n", true, 3038, 1, 0},
      {"3038 0 0\n", true, 3038, 0, 0},
      {"4294967295 0 7\n", true, 4294967295u, 0, 7},
      {"4294967296 0 0\n", false, 0, 0, 0},
      {"3038 1 1", false, 0, 0, 0},
      {"3038 1 1\n\n", false, 0, 0, 0},
      {"3038  1 1\n", false, 0, 0, 0},
      {" 3038 1 1\n", false, 0, 0, 0},
      {"3038 1 1 \n", false, 0, 0, 0},
      {"3038 1\n", false, 0, 0, 0},
      {"3038 1 1 1\n", false, 0, 0, 0},
      {"-1 1 1\n", false, 0, 0, 0},
      {"+3038 1 1\n", false, 0, 0, 0},
      {"3038 0x1 1\n", false, 0, 0, 0},
      {"3038\t1 1\n", false, 0, 0, 0},
      {"\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {std::string("3038 1 1\0\n", 10), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto record = ParsePlayerRecord(c.text);
    // The brackets make leading and trailing blanks visible in the failure message.
    ASSERT_EQ(record.has_value(), c.valid) << "record: [" << c.text << "]";
    if (!c.valid) continue;
    EXPECT_EQ(record->Kind, TPlayerRecord::TKind::Message) << c.text;
    EXPECT_EQ(record->Message, c.message) << c.text;
    EXPECT_EQ(record->WParam, c.wparam) << c.text;
    EXPECT_EQ(record->LParam, c.lparam) << c.text;
  }
}

// The URL is everything between "open " and the final newline: blanks, leading dashes, inner
// newlines and non-ASCII bytes are kept. An empty URL, a missing final newline, an uppercase
// keyword and an embedded NUL are refused. kMaxPlayerUrl bytes is the longest URL accepted, and
// one byte more is refused.
TEST(PlayerRecordTest, ParsesUrlHandOver) {
  struct Case {
    std::string text;
    bool valid;
    std::string url;
  };
  const Case cases[] = {
      {"open /videos/a.flv\n", true, "/videos/a.flv"},
      {"open --help\n", true, "--help"},
      {"open  leading blank\n", true, " leading blank"},
      {"open a\nb\n", true, "a\nb"},
      {"open \xe4\xb8\xad\xe6\x96\x87.mp4\n", true, "\xe4\xb8\xad\xe6\x96\x87.mp4"},
      {"open \n", false, ""},
      {"open /a.flv", false, ""},
      {"OPEN /a.flv\n", false, ""},
      {std::string("open a\0b\n", 9), false, ""},
      {"open " + std::string(kMaxPlayerUrl, 'x') + "\n", true, std::string(kMaxPlayerUrl, 'x')},
      {"open " + std::string(kMaxPlayerUrl + 1, 'x') + "\n", false, ""},
  };
  for (const Case& c : cases) {
    auto record = ParsePlayerRecord(c.text);
    // Only the first 40 characters are printed, so the oversized cases keep failure messages
    // short.
    ASSERT_EQ(record.has_value(), c.valid) << "record: [" << c.text.substr(0, 40) << "]";
    if (!c.valid) continue;
    EXPECT_EQ(record->Kind, TPlayerRecord::TKind::Open);
    EXPECT_EQ(record->Url, c.url);
  }
}

TEST(PlayerRecordTest, FormatsDecimalWithSingleBlanks) {
  // The inverse of the parser: decimal fields, single blanks and one trailing newline, with no
  // padding.
  EXPECT_EQ(FormatPlayerMessage(3038, 1, 1), "3038 1 1\n");
  EXPECT_EQ(FormatPlayerMessage(3038, 0, 0), "3038 0 0\n");
  EXPECT_EQ(FormatPlayerMessage(4294967295u, 10, 0), "4294967295 10 0\n");
}

TEST_F(PlayerEndpointTest, FindsNothingWhenNoPlayerListens) {
  // With no socket file the lookup gives 0, and a socket file whose listener is closed gives 0
  // too.
  EXPECT_EQ(FindPlayerWindow(kClass), 0u);
  // A socket file with nobody behind it.
  close(RawListener(path_, 1));
  ASSERT_TRUE(Exists(path_));
  EXPECT_EQ(FindPlayerWindow(kClass), 0u);
  // Posting to nobody is harmless.
  PostPlayerMessage(kClass, 1234, 3038, 1, 1);
}

TEST_F(PlayerEndpointTest, AnswersThePlayersProcessId) {
  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  // The server runs in this process, so the pid it answers with is getpid().
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(getpid()));
  Collect(server);
  server.Drain();
  // A lookup must not show up as a record when the server is drained.
  EXPECT_TRUE(records_.empty()) << "a lookup sends no record";
}

TEST_F(PlayerEndpointTest, PostsTheExactRecordBytes) {
  // Backlog 4 keeps each posted connection queued until the test accepts it, because this raw
  // listener accepts nothing on its own.
  int listener = RawListener(path_, 4);
  struct Case {
    uint32_t message, wparam, lparam;
    const char* bytes;
  };
  const Case cases[] = {{3038, 1, 1, "3038 1 1\n"}, {3038, 1, 0, "3038 1 0\n"}, {3038, 0, 0, "3038 0 0\n"}};
  for (const Case& c : cases) {
    // The handle must be the pid of the process behind the listener, which is this one;
    // PostsNothingToAnotherProcess shows that other values get no record.
    PostPlayerMessage(kClass, static_cast<uint32_t>(getpid()), c.message, c.wparam, c.lparam);
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    EXPECT_EQ(ReceiveRecord(connection), c.bytes);
    // Each post uses its own connection, which sends one record and closes, so the second read
    // hits end of stream.
    EXPECT_EQ(ReceiveRecord(connection), "") << "one record, then the connection closes";
    close(connection);
  }
  close(listener);
}

TEST_F(PlayerEndpointTest, PostsNothingToAnotherProcess) {
  int listener = RawListener(path_, 4);
  // Neither 0 nor getpid()+1 is the process behind the listener. A post may still open a
  // connection, but it must send no record before closing.
  for (uint32_t handle : {0u, static_cast<uint32_t>(getpid()) + 1}) {
    PostPlayerMessage(kClass, handle, 3038, 1, 1);
    pollfd p {listener, POLLIN, 0};
    // A zero timeout only checks whether a connection is already pending, without waiting.
    if (poll(&p, 1, 0) == 1) {
      int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_EQ(ReceiveRecord(connection), "") << "handle " << handle;
      close(connection);
    }
  }
  close(listener);
}

TEST_F(PlayerEndpointTest, DeliversRecordsInOrderAndIgnoresUnknownOnes) {
  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  Collect(server);
  // The pid found by the lookup is the handle the posts need in order to be delivered.
  uint32_t pid = FindPlayerWindow(kClass);
  PostPlayerMessage(kClass, pid, 3038, 1, 1);
  PostPlayerMessage(kClass, pid, 3038, 1, 0);

  int client = RawConnect(path_);
  ASSERT_GE(client, 0);
  // Each of these, including an empty record, one with no newline and an open with an empty URL,
  // fails the parser and must be dropped without closing the connection.
  for (const char* junk : {"hello\n", "3038 1\n", "3038 1 1", "", "open \n"})
    send(client, junk, std::strlen(junk), MSG_NOSIGNAL);
  send(client, "7 8 9\n", 6, MSG_NOSIGNAL);  // well formed, not ours: still handed out
  PostPlayerMessage(kClass, pid, 3038, 0, 0);
  server.Drain();

  // The three posts and the well-formed 7 8 9 record arrive in the order they were sent, and the
  // five bad records are dropped.
  ASSERT_EQ(records_.size(), 4u);
  EXPECT_EQ(records_[0].WParam, 1u);
  EXPECT_EQ(records_[0].LParam, 1u);
  EXPECT_EQ(records_[1].WParam, 1u);
  EXPECT_EQ(records_[1].LParam, 0u);
  EXPECT_EQ(records_[2].Message, 7u);
  EXPECT_EQ(records_[3].Message, 3038u);
  EXPECT_EQ(records_[3].WParam, 0u);
  // The connection that sent junk is still served.
  send(client, "3038 1 0\n", 9, MSG_NOSIGNAL);
  server.Drain();
  EXPECT_EQ(records_.size(), 5u);
  close(client);
}

// A single packet far over kMaxPlayerUrl must be thrown away whole. The full-size send check
// confirms it went out as one record, so the message after it must still be delivered on the same
// connection.
TEST_F(PlayerEndpointTest, IgnoresOversizedRecords) {
  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  Collect(server);
  int client = RawConnect(path_);
  std::string huge = "open " + std::string(kMaxPlayerUrl + 200, 'x') + "\n";
  ASSERT_EQ(send(client, huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
  send(client, "3038 1 1\n", 9, MSG_NOSIGNAL);
  server.Drain();
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].Kind, TPlayerRecord::TKind::Message);
  close(client);
}

TEST_F(PlayerEndpointTest, ReplacesTheSocketOfADeadPlayer) {
  // A listener closed without removing its file leaves a socket file that refuses connects. Listen
  // has to treat it as stale and take the path over, and the lookup then finds this process.
  close(RawListener(path_, 1));  // what a killed player leaves behind
  ASSERT_TRUE(Exists(path_));
  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(getpid()));
}

// While first listens, a second server on the same path gets InUse. Its destruction must leave
// first's file in place, and a post still reaches first.
TEST_F(PlayerEndpointTest, NeverTakesTheSocketOfALivePlayer) {
  TPlayerEndpointServer first(path_);
  ASSERT_EQ(first.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  Collect(first);
  {
    TPlayerEndpointServer second(path_);
    EXPECT_EQ(second.Listen(), TPlayerEndpointServer::TListenResult::InUse);
  }
  ASSERT_TRUE(Exists(path_)) << "the loser must not remove the winner's socket";
  PostPlayerMessage(kClass, FindPlayerWindow(kClass), 3038, 1, 0);
  first.Drain();
  EXPECT_EQ(records_.size(), 1u);
}

TEST_F(PlayerEndpointTest, CountsAFullBacklogAsLive) {
  int listener = RawListener(path_, 0);
  std::vector<int> clients;
  // Nonblocking connects fill the queue of a listener that never accepts; once it is full, connect
  // fails and that socket is closed.
  for (int i = 0; i < 4; ++i) {  // fill the backlog of a player that stopped accepting
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = Address(path_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) clients.push_back(fd);
    else close(fd);
  }
  auto start = std::chrono::steady_clock::now();
  uint32_t found = FindPlayerWindow(kClass);
  PostPlayerMessage(kClass, static_cast<uint32_t>(getpid()), 3038, 1, 1);
  TPlayerEndpointServer server(path_);
  EXPECT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::InUse);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Both a lookup that gets no answer and one that names this process are accepted. What matters
  // is that all three calls return within the bound and that Listen counts the socket as live.
  EXPECT_TRUE(found == 0 || found == static_cast<uint32_t>(getpid()));
  EXPECT_LT(elapsed, std::chrono::seconds(10)) << "a full backlog must not block for long";
  EXPECT_TRUE(Exists(path_));
  for (int fd : clients) close(fd);
  close(listener);
}

TEST_F(PlayerEndpointTest, LeavesOtherFilesAlone) {
  { std::ofstream(path_) << "not a socket"; }
  TPlayerEndpointServer server(path_);
  EXPECT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Failed);
  EXPECT_EQ(server.LastError(), EEXIST);
  std::ifstream in(path_);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
}

TEST_F(PlayerEndpointTest, RemovesItsOwnSocketFileOnly) {
  {
    TPlayerEndpointServer server(path_);
    ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
    ASSERT_TRUE(Exists(path_));
  }
  // Both destruction and Close unlink the socket file. After Close, Handle() is -1 and a lookup
  // finds nobody.
  EXPECT_FALSE(Exists(path_)) << "destruction removes the socket file";

  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  server.Close();
  EXPECT_FALSE(Exists(path_)) << "Close removes the socket file";
  EXPECT_EQ(server.Handle(), -1);
  EXPECT_EQ(FindPlayerWindow(kClass), 0u);

  // A socket file that replaced ours meanwhile belongs to someone else.
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  // Another listener takes the path while server still listens. Close must see that the file is no
  // longer its own and leave it.
  unlink(path_.c_str());
  int other = RawListener(path_, 1);
  server.Close();
  EXPECT_TRUE(Exists(path_));
  close(other);
}

TEST_F(PlayerEndpointTest, RejectsAPathTooLongForASocket) {
  // dir_ plus a 200-character name is longer than sun_path, so Listen fails with ENAMETOOLONG
  // instead of binding to a shortened path. A lookup under the same name finds nothing.
  TPlayerEndpointServer server(dir_ + "/" + std::string(200, 'p'));
  EXPECT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Failed);
  EXPECT_EQ(server.LastError(), ENAMETOOLONG);
  EXPECT_EQ(FindPlayerWindow(std::string(200, 'p')), 0u);
}

TEST_F(PlayerEndpointTest, AcceptsRecordsOnlyFromItsOwnUser) {
  // Only root can switch to another user in the child.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A directory that another user may enter, with a socket anyone may connect to.
  std::string open_dir = MakeTempDir(0711);
  std::string path = open_dir + "/" + kClass;
  TPlayerEndpointServer server(path);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  chmod(path.c_str(), 0777);
  Collect(server);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid must come before setuid, because after the uid is dropped the group can no longer be
    // changed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = RawConnect(path);
    if (fd < 0) _exit(3);
    bool sent = send(fd, "3038 0 0\n", 9, MSG_NOSIGNAL) == 9;
    close(fd);
    _exit(sent ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not reach the socket";
  server.Drain();
  EXPECT_TRUE(records_.empty()) << "a record from another user was taken";

  // The same record kind from this process's own user is still taken.
  int fd = RawConnect(path);
  send(fd, "3038 1 0\n", 9, MSG_NOSIGNAL);
  close(fd);
  server.Drain();
  EXPECT_EQ(records_.size(), 1u);
  server.Close();
  RemoveTree(open_dir);
}

// Serves the endpoint on its own thread until told to stop; bounded polls.
class TServingThread {
 public:
  // thread_ is declared last, so server_ and stop_ are initialized before the new thread starts
  // Run.
  TServingThread(TPlayerEndpointServer& server) : server_(server), thread_([this] { Run(); }) {}
  ~TServingThread() {
    // Run checks stop_ at least every 20 ms poll, so the join waits at most about one poll.
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p {server_.Handle(), POLLIN, 0};
      // Drain runs only when the listening handle is readable. SendPlayerUrl waits for the
      // server's answer, so the server has to be served on this separate thread.
      if (poll(&p, 1, 20) == 1) server_.Drain();
    }
  }
  TPlayerEndpointServer& server_;
  std::atomic<bool> stop_ {false};
  std::thread thread_;
};

TEST_F(PlayerEndpointTest, HandsAUrlToTheRunningPlayer) {
  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  std::vector<std::string> urls;
  // take is read on the serving thread but changed only between the two serving scopes, after the
  // first thread was joined.
  bool take = true;
  server.OnRecord = [&](const TPlayerRecord& record) {
    if (record.Kind == TPlayerRecord::TKind::Open) urls.push_back(record.Url);
    return take;
  };
  const std::string with_spaces = "/media/my film \xe4\xb8\xad.mp4";
  {
    TServingThread serving(server);
    // SendPlayerUrl returns what OnRecord returned for that URL.
    EXPECT_TRUE(SendPlayerUrl(kClass, with_spaces));
    EXPECT_TRUE(SendPlayerUrl(kClass, "--help"));
    // An empty URL and one over kMaxPlayerUrl are refused before anything is sent, so urls ends up
    // with only three entries.
    EXPECT_FALSE(SendPlayerUrl(kClass, "")) << "nothing to hand over";
    EXPECT_FALSE(SendPlayerUrl(kClass, std::string(kMaxPlayerUrl + 1, 'u')));
  }
  take = false;
  {
    TServingThread serving(server);
    // The refused URL is still handed to OnRecord, and it is recorded as urls[2].
    EXPECT_FALSE(SendPlayerUrl(kClass, "/refused.mp4")) << "a refused url is not reported as taken";
  }
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], with_spaces);
  EXPECT_EQ(urls[1], "--help");
  EXPECT_EQ(urls[2], "/refused.mp4");

  server.Close();
  // After Close no server is listening, so the hand-over fails.
  EXPECT_FALSE(SendPlayerUrl(kClass, "/nobody.mp4"));
}

// Two records are pending when the handler closes the server. The same Drain must then stop,
// delivering only the first, and the socket file must be gone.
TEST_F(PlayerEndpointTest, ClosingFromTheRecordHandlerIsSafe) {
  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  int seen = 0;
  server.OnRecord = [&](const TPlayerRecord&) {
    ++seen;
    server.Close();
    return true;
  };
  uint32_t pid = FindPlayerWindow(kClass);
  PostPlayerMessage(kClass, pid, 3038, 0, 0);
  PostPlayerMessage(kClass, pid, 3038, 0, 0);
  server.Drain();
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(Exists(path_));
}

TEST_F(PlayerEndpointTest, LeaksNoDescriptorsAndSetsCloseOnExec) {
  TPlayerEndpointServer server(path_);
  ASSERT_EQ(server.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  // The listening socket carries FD_CLOEXEC, so started programs do not inherit it.
  EXPECT_TRUE(fcntl(server.Handle(), F_GETFD) & FD_CLOEXEC);
  Collect(server);
  // This Drain runs before the count, so descriptors from earlier work are settled first.
  server.Drain();
  int before = CountOpenFds();
  // 200 lookup-and-post round trips, each drained. An unchanged descriptor count shows that every
  // connection is closed again.
  for (int i = 0; i < 200; ++i) {
    PostPlayerMessage(kClass, FindPlayerWindow(kClass), 3038, 1, 0);
    server.Drain();
  }
  EXPECT_EQ(records_.size(), 200u);
  EXPECT_EQ(CountOpenFds(), before);
}

}  // namespace
}  // namespace castavel
