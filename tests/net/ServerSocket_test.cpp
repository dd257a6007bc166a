// The threaded server socket on loopback ports the OS picks: the worker pool, accepted
// connections, requests gathered without holding a worker, open failures, failed
// accepts that must not stop the server, and stopping while connections are in flight.
#include <gtest/gtest.h>
#ifdef __linux__
#include <poll.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/USockets.h"
#include "tests/net/SocketTestSupport.h"
#ifdef __linux__
#include "tests/support/Processes.h"
#endif

namespace castavel {
namespace {

using namespace nettest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records what handlers saw, from whichever thread they ran on.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> accept_threads;
  std::vector<int> errors;
  std::vector<std::thread::id> error_threads;

  void Accepted() {
    std::lock_guard<std::mutex> lock(mutex);
    accept_threads.push_back(std::this_thread::get_id());
  }
  void Error(int error) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(error);
    error_threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  bool WaitForError(int error, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return std::find(errors.begin(), errors.end(), error) != errors.end(); });
  }
  std::vector<int> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::vector<std::thread::id> AcceptThreads() {
    std::lock_guard<std::mutex> lock(mutex);
    return accept_threads;
  }
};

// Answers one line with "echo: <line>\r\n", as a handler of the web host would.
void EchoOneLine(TCustomWinSocket& client) {
  if (client.WaitReadable(5000)) client.SendText("echo: " + client.ReadLine("\r\n") + "\r\n");
  client.Close();
}

// A client that sends one line and returns the whole answer ("" when refused).
std::string Ask(int port, const std::string& line) {
  int fd = ConnectTo(port);
  if (fd == -1) return "";
  SendAll(fd, line + "\r\n");
  std::string answer = ReadUntilClosed(fd);
  CloseSocket(fd);
  return answer;
}

class ServerTest : public ::testing::Test {
 protected:
  // Opens `server_` on 127.0.0.1 and a port the OS picks.
  void Listen() {
    server_->SetLocalHost("127.0.0.1");
    server_->SetLocalPort("0");
    server_->Open();
    ASSERT_TRUE(server_->Listening());
    port_ = server_->BoundPort();
    ASSERT_GT(port_, 0);
  }

  // Destroys the server (joining its threads) before the test's locals that its
  // handlers use go away, also when an assertion returns early.
  struct StopAtExit {
    std::unique_ptr<TServerSocket>& server;
    ~StopAtExit() { server.reset(); }
  };

  Journal journal_;  // before the server, which may still report into it
  std::unique_ptr<TServerSocket> server_ = std::make_unique<TServerSocket>();
  int port_ = 0;
};

TEST_F(ServerTest, ServesEachConnectionOnAWorkerThread) {
  server_->OnAccept = [&](TCustomServerSocket& sender, TCustomWinSocket& client) {
    EXPECT_EQ(&sender, server_.get());
    journal_.Accepted();
    EchoOneLine(client);
  };
  Listen();
  EXPECT_TRUE(IsCloseOnExec(server_->SocketHandle()));
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Ask(port_, "hi " + std::to_string(i)), "echo: hi " + std::to_string(i) + "\r\n");
  auto threads = journal_.AcceptThreads();
  std::set<std::thread::id> distinct(threads.begin(), threads.end());
  EXPECT_EQ(threads.size(), 30u);
  EXPECT_LE(distinct.size(), 10u) << "workers are reused";
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
}

TEST_F(ServerTest, AcceptedConnectionCarriesThePeerAddress) {
  struct Seen {
    std::string remote_host, remote_port, local_host, local_port;
    bool active = false, connected = false, cloexec = false, events_unset = false;
    TSocketKind kind = skRaw;
    int family = 0;
  } seen;
  Counter done;
  StopAtExit stop{server_};
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    seen = {client.RemoteHost(), client.RemotePort(), client.LocalHost(), client.LocalPort(),
            client.Active(),     client.Connected(),  IsCloseOnExec(client.SocketHandle()),
            !client.OnError && !client.OnReceive && !client.OnSend && !client.OnDisconnect,
            client.Kind(),       client.AddressFamily()};
    done.Add();
  };
  Listen();
  int fd = ConnectTo(port_);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(done.WaitAtLeast(1));
  EXPECT_EQ(seen.remote_host, "127.0.0.1");
  EXPECT_EQ(seen.remote_port, std::to_string(LocalPortOf(fd)));
  EXPECT_EQ(seen.local_host, "");
  EXPECT_EQ(seen.local_port, "");
  EXPECT_TRUE(seen.active);
  EXPECT_TRUE(seen.connected);
  EXPECT_TRUE(seen.cloexec);
  EXPECT_TRUE(seen.events_unset);
  EXPECT_EQ(seen.kind, skStream);
  EXPECT_EQ(seen.family, AF_INET);
  EXPECT_TRUE(PeerClosesWithin(fd, 5000)) << "the worker frees the connection after the handler";
  CloseSocket(fd);
}

TEST_F(ServerTest, EleventhClientWaitsUntilAWorkerIsFree) {
  Counter running;
  Counter release;
  StopAtExit stop{server_};
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    journal_.Accepted();
    running.Add();
    release.Take();
    client.SendText("bye\r\n");
  };
  Listen();
  std::vector<int> clients;
  for (int i = 0; i < 11; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_NE(fd, -1);
    clients.push_back(fd);
  }
  ASSERT_TRUE(running.WaitAtLeast(10));
  EXPECT_FALSE(running.WaitAtLeast(11, milliseconds(300))) << "only ten workers may exist";
  auto first_ten = journal_.AcceptThreads();
  EXPECT_EQ(std::set<std::thread::id>(first_ten.begin(), first_ten.end()).size(), 10u);

  release.Add();
  ASSERT_TRUE(running.WaitAtLeast(11));
  auto all = journal_.AcceptThreads();
  EXPECT_EQ(std::count(first_ten.begin(), first_ten.end(), all.back()), 1) << "the eleventh reuses a worker";

  release.Add(10);
  for (int fd : clients) {
    EXPECT_EQ(ReadUntilClosed(fd), "bye\r\n");
    CloseSocket(fd);
  }
}

TEST_F(ServerTest, PortInUseFiresOnErrorDuringOpen) {
  Listen();
  std::vector<int> errors;
  std::thread::id error_thread;
  int accepted = 0;
  TServerSocket second;
  second.OnError = [&](TBaseSocket& sender, int& error) {
    EXPECT_EQ(&sender, &second);
    errors.push_back(error);
    error_thread = std::this_thread::get_id();
  };
  second.OnAccept = [&](TCustomServerSocket&, TCustomWinSocket&) { ++accepted; };
  second.SetLocalHost("127.0.0.1");
  second.SetLocalPort(std::to_string(port_));
  second.Open();
  EXPECT_EQ(errors, std::vector<int>{EADDRINUSE});
  EXPECT_EQ(error_thread, std::this_thread::get_id());
  EXPECT_TRUE(second.Active());
  EXPECT_FALSE(second.Listening());
  second.Close();
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(accepted, 0);
}

TEST_F(ServerTest, WithoutOnAcceptEveryConnectionIsClosedAtOnce) {
  Listen();
  for (int i = 0; i < 12; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_NE(fd, -1);
    EXPECT_TRUE(PeerClosesWithin(fd, 5000)) << "client " << i;
    CloseSocket(fd);
  }
}

TEST_F(ServerTest, OpenAfterCloseServesAgainWithANewListener) {
  std::atomic<int> new_workers{0};
  StopAtExit stop{server_};
  server_->OnGetThread = [&](TCustomServerSocket&, TServerSocketThread&, std::unique_ptr<TClientSocketThread>&) {
    ++new_workers;
  };
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) { EchoOneLine(client); };
  Listen();
  EXPECT_EQ(Ask(port_, "one"), "echo: one\r\n");
  int workers_before = new_workers.load();
  EXPECT_GE(workers_before, 1);

  server_->Close();
  server_->Close();  // closing a closed server does nothing
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(ConnectTo(port_), -1) << "nothing listens after Close";

  // The same port at once, although the last connection may linger in TIME_WAIT.
  server_->SetLocalPort(std::to_string(port_));
  server_->Open();
  ASSERT_TRUE(server_->Listening());
  EXPECT_EQ(Ask(port_, "two"), "echo: two\r\n");
  EXPECT_GT(new_workers.load(), workers_before) << "a new listener starts with an empty pool";
}

TEST_F(ServerTest, ResetBurstLeavesTheServerServing) {
  server_->OnError = [&](TBaseSocket&, int& error) { journal_.Error(error); };
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) { EchoOneLine(client); };
  Listen();
  // Each round resets a burst of connections before or while they are accepted.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      int fd = ConnectTo(port_);
      if (fd != -1) ResetAndClose(fd);
    }
    EXPECT_EQ(Ask(port_, "still there"), "echo: still there\r\n") << "round " << round;
  }
  EXPECT_TRUE(server_->Listening());
  EXPECT_TRUE(server_->Active());
}

// Descriptor limits and /proc: Linux forms.
#ifdef __linux__
// Every thread of this process but the caller is asleep, twice in a row 50 ms apart:
// a worker started a moment ago has begun its loop. The sanitizers check a new
// thread's start with descriptors of their own, so that must be over before a test
// takes every descriptor away.
bool OtherThreadsAsleep() {
  auto asleep_once = [] {
    const std::string self = std::to_string(::gettid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      if (entry.path().filename() == self) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      size_t name_end = line.rfind(')');
      if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'S') return false;
    }
    return true;
  };
  if (!asleep_once()) return false;
  std::this_thread::sleep_for(milliseconds(50));
  return asleep_once();
}

TEST_F(ServerTest, RunningOutOfDescriptorsBacksOffAndGoesOn) {
  server_->OnError = [&](TBaseSocket& sender, int& error) {
    journal_.Error(error);
    // What the web host does: close only when the server is not listening. Through the
    // sender: the owner resets server_ (before joining) while a worker may report.
    auto& server = static_cast<TCustomServerSocket&>(sender);
    if (!server.Listening()) server.Close();
  };
  Counter closed;
  StopAtExit stop{server_};  // no handler may outlive the counter it adds to
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    EchoOneLine(client);
    client.Close();
    closed.Add();
  };
  Listen();
  // A worker exists already (and the sanitizers, which need descriptors for some checks,
  // have seen its code) before descriptors run out. Its connection's descriptor must be
  // closed before the limit is taken, or that number would come free under the limit.
  ASSERT_EQ(Ask(port_, "before"), "echo: before\r\n");
  ASSERT_TRUE(closed.WaitAtLeast(1));
  ASSERT_TRUE(testsupport::WaitUntil(OtherThreadsAsleep)) << "the workers never settled";
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(client, -1);
  BoundWaits(client);

  // Allow no new descriptor at all: the lowest free number becomes the limit.
  int lowest_free = ::dup(0);
  ASSERT_NE(lowest_free, -1);
  CloseSocket(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in address = Loopback(port_);
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  bool saw_emfile = journal_.WaitForError(EMFILE, milliseconds(5000));
  // An observation window, not a synchronisation: without a back-off the worker would
  // report thousands of failures in it, with one only a handful.
  std::this_thread::sleep_for(milliseconds(500));
  size_t failures_in_window = journal_.Errors().size();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(saw_emfile);
  EXPECT_LE(failures_in_window, 15u) << "the failed accept must not spin";
  EXPECT_TRUE(server_->Listening());
  ASSERT_TRUE(SendAll(client, "after\r\n"));
  EXPECT_EQ(ReadUntilClosed(client), "echo: after\r\n") << "the waiting connection is served once descriptors are back";
  CloseSocket(client);
  EXPECT_EQ(Ask(port_, "next"), "echo: next\r\n");
}

#endif  // __linux__

TEST_F(ServerTest, CloseWaitsForRunningHandlersThenCutsTheirConnections) {
  Counter running;
  Counter finished;
  StopAtExit stop{server_};
  server_->SetShutdownGrace(milliseconds(200));
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    running.Add();
    // Nothing ever arrives: only the cut ends this read.
    client.ReadLine("\r\n");
    finished.Add();
  };
  Listen();
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(ConnectTo(port_));
  ASSERT_TRUE(running.WaitAtLeast(10));

  auto start = Clock::now();
  server_->Close();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(finished.Value(), 10) << "Close returns after every handler";
  server_.reset();
  for (int fd : clients) {
    EXPECT_TRUE(PeerClosesWithin(fd, 5000));
    CloseSocket(fd);
  }
}

TEST_F(ServerTest, HandlerThatFinishesWithinTheGraceIsNotCut) {
  Counter running;
  Counter release;
  StopAtExit stop{server_};
  server_->SetShutdownGrace(std::chrono::seconds(5));
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    running.Add();
    release.Take();
    client.SendText("finished properly\r\n");
  };
  // Close has begun once the handle is gone; only then may the handler go on.
  server_->OnDestroyHandle = [&](TBaseSocket&) { release.Add(); };
  Listen();
  int fd = ConnectTo(port_);
  ASSERT_TRUE(running.WaitAtLeast(1));
  server_->Close();
  EXPECT_EQ(ReadUntilClosed(fd), "finished properly\r\n");
  CloseSocket(fd);
}

TEST_F(ServerTest, DestroyingAServerWithConnectionsInFlightIsClean) {
  Counter running;
  StopAtExit stop{server_};
  server_->SetShutdownGrace(milliseconds(100));
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    running.Add();
    char buffer[64];
    while (client.Receive(buffer, sizeof buffer) > 0) {
    }
    client.SendText("late");  // after the cut: fails quietly
  };
  Listen();
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(ConnectTo(port_));
  ASSERT_TRUE(running.WaitAtLeast(10));
  server_.reset();
  for (int fd : clients) CloseSocket(fd);
}

TEST_F(ServerTest, CloseFromInsideOnAcceptOnlyRequestsTheStop) {
  Counter closed;
  StopAtExit stop{server_};
  server_->OnAccept = [&](TCustomServerSocket& sender, TCustomWinSocket& client) {
    sender.Close();
    client.SendText(sender.Listening() ? "still listening\r\n" : "stopped\r\n");
    closed.Add();
  };
  Listen();
  int fd = ConnectTo(port_);
  ASSERT_TRUE(closed.WaitAtLeast(1));
  EXPECT_EQ(ReadUntilClosed(fd), "stopped\r\n");
  CloseSocket(fd);
  EXPECT_FALSE(server_->Active());

  // The owner's next Open joins what was left and serves again.
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) { EchoOneLine(client); };
  server_->SetLocalPort("0");
  server_->Open();
  ASSERT_TRUE(server_->Listening());
  EXPECT_EQ(Ask(server_->BoundPort(), "again"), "echo: again\r\n");
}

TEST_F(ServerTest, ExceptionFromOnAcceptEndsOnlyThatWorker) {
  std::atomic<int> calls{0};
  std::atomic<int> new_workers{0};
  StopAtExit stop{server_};
  server_->OnGetThread = [&](TCustomServerSocket&, TServerSocketThread&, std::unique_ptr<TClientSocketThread>&) {
    ++new_workers;
  };
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    if (calls++ == 0) throw std::runtime_error("handler failed");
    EchoOneLine(client);
  };
  Listen();
  int fd = ConnectTo(port_);
  ASSERT_NE(fd, -1);
  EXPECT_TRUE(PeerClosesWithin(fd, 5000)) << "the connection is freed all the same";
  CloseSocket(fd);
  EXPECT_EQ(Ask(port_, "after"), "echo: after\r\n");
  EXPECT_GE(new_workers.load(), 2) << "a replacement worker was made";
}

// A gatherer that calls the request whole at its first line end, or when a client went
// quiet for `quiet` (so its timer is seen to fire without new bytes).
class LineGatherer : public TConnectionGatherer {
 public:
  explicit LineGatherer(milliseconds quiet) : quiet_(quiet) {}
  void Reset(Clock::time_point now) override { last_ = now, seen_ = 0; }
  bool Examine(std::string_view input, bool ended, Clock::time_point now, Clock::time_point& wake) override {
    if (ended || input.find('\n') != std::string_view::npos) return true;
    if (input.size() > seen_) last_ = now, seen_ = input.size();
    if (now >= last_ + quiet_) return true;
    wake = last_ + quiet_;
    return false;
  }

 private:
  milliseconds quiet_;
  Clock::time_point last_;
  size_t seen_ = 0;
};

// Answers "got <what was gathered>" and leaves the close to the worker.
void AnswerGathered(TCustomWinSocket& client) { client.SendText("got " + std::string(client.Gathered())); }

TEST_F(ServerTest, SlowSendersHoldNoWorkerWhileRequestsAreGathered) {
  StopAtExit stop{server_};
  server_->OnGather = [](TCustomServerSocket&) { return std::make_unique<LineGatherer>(std::chrono::seconds(60)); };
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) { AnswerGathered(client); };
  Listen();
  // More clients than workers, each with a request begun and never finished.
  std::vector<int> slow;
  for (int i = 0; i < 3 * TServerSocketThread::kPoolLimit; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(SendAll(fd, "slow " + std::to_string(i)));
    slow.push_back(fd);
  }
  EXPECT_EQ(Ask(port_, "quick"), "got quick\r\n");
  for (int fd : slow) {
    EXPECT_EQ(PollReadable(fd, 0), 0) << "a slow request was cut short";
  }
  // Each slow request is answered once it is whole, whichever worker gathered it.
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(SendAll(slow[i], "\n"));
    EXPECT_EQ(ReadUntilClosed(slow[i]), "got slow " + std::to_string(i) + "\n");
    CloseSocket(slow[i]);
  }
}

// Handlers that block for shorter and longer than a standby waits before it takes over
// accepting, in bursts of every size up to past the pool, each burst followed by one
// lone client: whichever worker ends up accepting, nobody is left waiting.
TEST_F(ServerTest, AcceptingGoesOnWhileHandlersBlockAndReturn) {
  StopAtExit stop{server_};
  server_->OnGather = [](TCustomServerSocket&) { return std::make_unique<LineGatherer>(std::chrono::seconds(60)); };
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) {
    std::string_view line = client.Gathered();
    int pause = std::atoi(std::string(line.substr(0, line.find(' '))).c_str());
    std::this_thread::sleep_for(milliseconds(pause));
    AnswerGathered(client);
  };
  Listen();
  const int pauses[] = {0, 2, 25, 60};
  std::atomic<int> unanswered{0};
  auto ask = [&](int pause, int serial) {
    std::string line = std::to_string(pause) + " " + std::to_string(serial);
    if (Ask(port_, line) != "got " + line + "\r\n") ++unanswered;
  };
  int serial = 0;
  for (int round = 0; round < 24; ++round) {
    std::vector<std::thread> burst;
    const int size = 1 + round % (TServerSocketThread::kPoolLimit + 2);
    for (int i = 0; i < size; ++i) burst.emplace_back(ask, pauses[(round + i) % 4], ++serial);
    for (auto& client : burst) client.join();
    ask(0, ++serial);
  }
  EXPECT_EQ(unanswered.load(), 0);
}

TEST_F(ServerTest, GathererTimerFiresWithoutNewBytes) {
  StopAtExit stop{server_};
  server_->OnGather = [](TCustomServerSocket&) { return std::make_unique<LineGatherer>(milliseconds(200)); };
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) { AnswerGathered(client); };
  Listen();
  int fd = ConnectTo(port_);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(SendAll(fd, "no line end"));
  EXPECT_EQ(ReadUntilClosed(fd), "got no line end") << "answered once the client went quiet";
  CloseSocket(fd);
  // A client that closes its side makes the request whole at once.
  fd = ConnectTo(port_);
  ASSERT_TRUE(SendAll(fd, "half"));
  SocketShutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadUntilClosed(fd), "got half");
  CloseSocket(fd);
}

TEST_F(ServerTest, UnreadInputIsDrainedSoTheAnswerIsNotReset) {
  StopAtExit stop{server_};
  server_->OnGather = [](TCustomServerSocket&) { return std::make_unique<LineGatherer>(std::chrono::seconds(60)); };
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) { client.SendText("short answer\r\n"); };
  Listen();
  int fd = ConnectTo(port_);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(SendAll(fd, "line\n" + std::string(256 * 1024, 'x')));
#ifdef __linux__
  pollfd entry{fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&entry, 1, testsupport::kPatienceMs), 1) << "the server ends its side after the answer";
#else
  ASSERT_EQ(PollReadable(fd, testsupport::kPatienceMs), 1) << "the server answers";
#endif
  EXPECT_TRUE(SendAll(fd, std::string(64 * 1024, 'y'))) << "the server reset the connection";
  EXPECT_EQ(ReadUntilClosed(fd), "short answer\r\n");
  CloseSocket(fd);
}

#ifdef __linux__
// Threads of this process, from /proc.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(ServerTest, FiftyConcurrentClientsNeverMakeMoreThanTenWorkers) {
  Counter running;
  Counter release;
  std::atomic<int> made{0};
  StopAtExit stop{server_};
  server_->OnGetThread = [&](TCustomServerSocket&, TServerSocketThread&, std::unique_ptr<TClientSocketThread>&) {
    ++made;
  };
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    running.Add();
    release.Take();
    client.SendText("done\r\n");
  };
  // ThreadSanitizer starts a thread of its own at the process's first thread start;
  // it must be running before the count is taken.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();
  Listen();
  std::vector<int> clients;
  for (int i = 0; i < 50; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_NE(fd, -1);
    clients.push_back(fd);
  }
  ASSERT_TRUE(running.WaitAtLeast(TServerSocketThread::kPoolLimit));
  EXPECT_LE(ThreadCount() - threads_before, TServerSocketThread::kPoolLimit);
  release.Add(50);
  for (int fd : clients) {
    EXPECT_EQ(ReadUntilClosed(fd), "done\r\n");
    CloseSocket(fd);
  }
  EXPECT_LE(ThreadCount() - threads_before, TServerSocketThread::kPoolLimit);
  EXPECT_LE(made.load(), TServerSocketThread::kPoolLimit);
}
#endif  // __linux__

// A worker supplied through OnGetThread that marks the connections it serves.
class MarkingWorker : public TClientSocketThread {
 public:
  using TClientSocketThread::TClientSocketThread;

 protected:
  void ServeClient(TCustomServerSocket& server, TCustomWinSocket& client) override {
    client.SendText("marked ");
    TClientSocketThread::ServeClient(server, client);
  }
};

TEST_F(ServerTest, OnGetThreadMaySupplyTheWorker) {
  std::atomic<int> supplied{0};
  StopAtExit stop{server_};
  server_->OnGetThread = [&](TCustomServerSocket& sender, TServerSocketThread& listener,
                             std::unique_ptr<TClientSocketThread>& worker) {
    EXPECT_EQ(&sender, server_.get());
    EXPECT_EQ(&listener.ServerSocket(), server_.get());
    EXPECT_EQ(worker, nullptr);
    worker = std::make_unique<MarkingWorker>(listener);
    ++supplied;
  };
  server_->OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) { EchoOneLine(client); };
  Listen();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(port_, "x"), "marked echo: x\r\n");
  EXPECT_GE(supplied.load(), 1);
}

TEST_F(ServerTest, BlockingModeOnlyListensAndAcceptIntoServesByHand) {
  server_->SetBlockMode(bmBlocking);
  std::string seen_port;
  StopAtExit stop{server_};
  server_->OnAccept = [&](TCustomServerSocket&, TCustomWinSocket& client) {
    seen_port = client.RemotePort();
    client.SendText("by hand\r\n");
  };
  Listen();
  int fd = ConnectTo(port_);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(server_->WaitForPending());
  TCustomWinSocket connection;
  ASSERT_TRUE(server_->AcceptInto(connection));
  EXPECT_EQ(seen_port, std::to_string(LocalPortOf(fd)));
  connection.Close();
  EXPECT_EQ(ReadUntilClosed(fd), "by hand\r\n");
  CloseSocket(fd);
}

TEST_F(ServerTest, BlockModeWritesAndDefaults) {
  EXPECT_EQ(server_->BlockMode(), bmThreadBlocking);
  EXPECT_EQ(server_->TBaseSocket::BlockMode(), bmBlocking);
  Listen();
  server_->SetBlockMode(bmThreadBlocking);
  EXPECT_TRUE(server_->Listening()) << "writing the current mode does nothing";
  server_->SetBlockMode(bmNonBlocking);
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(server_->TBaseSocket::BlockMode(), bmNonBlocking);
  server_->SetBlockMode(bmThreadBlocking);
  EXPECT_EQ(server_->TBaseSocket::BlockMode(), bmBlocking);
}

}  // namespace
}  // namespace castavel
