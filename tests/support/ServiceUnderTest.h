// The service under test: the built castavel copied into a temporary folder and run
// from there, with what a test needs around it.
//
//   <Root()>/app/castavel          the copy (home.xml lands beside it)
//   <Root()>/app/bin/Lumivex       the player, or a test double, when one is given
//   <Root()>/run                   its XDG_RUNTIME_DIR, fresh, 0700
//   <Root()>/work                  its current directory
//   <Root()>/out-<n>.stdout/.stderr  what the n-th start wrote
//
// The fixed ports are used as they are: construct it only in a test that has its own
// network namespace (tests/support/NetNamespace.h; CASTAVEL_REQUIRE_NET_NAMESPACE()
// first). Prepare() binds UDP 127.0.0.1:1980 (event log) and :19800 (trace) and keeps
// every datagram with the kernel's arrival time, so the two logs can be put in order.
//
//   testsupport::TServiceUnderTest service(CASTAVEL_PATH);  // or a TServiceOptions
//   ASSERT_TRUE(service.Prepare());
//   pid_t pid = service.Start();
//   ASSERT_TRUE(service.WaitListening(pid));
//   EXPECT_EQ(testsupport::HttpBody("/bin/player/status.do"), "closed");
//   EXPECT_TRUE(service.Stop(pid).Clean()) << service.Output(pid);
//
// Ownership: owns the folder, the listeners, its report socket and every copy it
// started (killed and reaped on destruction when still running), plus the processes
// handed to KillAtEnd. Thread: the test's thread; the free HTTP helpers may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Processes.h"

namespace castavel::testsupport {

inline constexpr int kServicePort = 9527;   // HTTP (TCP) and the player's reports (UDP)
inline constexpr int kEventLogPort = 1980;  // UDP, the default event-log destination
inline constexpr int kTracePort = 19800;    // UDP, the process trace

// ---- HTTP to the service on 127.0.0.1 ----

struct THttpAnswer {
  int Status = 0;
  std::string Head;  // status line and headers, each ending in CR LF, no empty line
  std::string Body;
};

// Sends `request` as it is and reads until the service closes; every wait bounded.
// nullopt without an HTTP/1.1 answer.
std::optional<THttpAnswer> HttpExchange(std::string_view request, int port = kServicePort);
// "GET <target> HTTP/1.1" with a Host header.
std::optional<THttpAnswer> HttpGet(const std::string& target, int port = kServicePort);
// The body of HttpGet, or "<no answer>".
std::string HttpBody(const std::string& target, int port = kServicePort);

// ---- datagrams ----

struct TDatagram {
  int To = 0;           // the listener's port
  int From = 0;         // the sender's port
  int64_t StampNs = 0;  // the kernel's receive time (CLOCK_REALTIME)
  std::string Data;
};

// One UDP socket bound to 127.0.0.1:port (0: a port the OS picks) that keeps the
// kernel's receive time of every datagram. Owns its descriptor.
class TUdpListener {
 public:
  explicit TUdpListener(int port);
  ~TUdpListener();
  TUdpListener(const TUdpListener&) = delete;
  TUdpListener& operator=(const TUdpListener&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int Port() const { return port_; }  // the bound port, also when the OS picked it
  // Appends everything waiting, without blocking.
  void Drain(std::vector<TDatagram>& into);

 private:
  int port_ = 0;
  int fd_ = -1;
};

// ---- the service ----

struct TServiceOptions {
  std::string Program;                // the built castavel (required)
  std::string Player;                 // copied to app/bin/Lumivex; empty: no player program
  std::optional<std::string> HomeXml; // written to app/home.xml by Prepare
  std::vector<std::string> Env;       // "NAME=value" for every start, after the defaults
  bool NullPlayerOutput = true;       // LUMIVEX_NULL_OUTPUT=1: a real player shows and plays nothing
  bool ListenEventLog = true;         // bind UDP 1980
  bool ListenTrace = true;            // bind UDP 19800
};

class TServiceUnderTest {
 public:
  explicit TServiceUnderTest(TServiceOptions options);
  // Only the program, every other option as its default.
  explicit TServiceUnderTest(std::string program);
  ~TServiceUnderTest();
  TServiceUnderTest(const TServiceUnderTest&) = delete;
  TServiceUnderTest& operator=(const TServiceUnderTest&) = delete;

  // Makes the folders, copies the programs, writes home.xml and binds the listeners.
  ::testing::AssertionResult Prepare();

  const std::string& Root() const { return root_; }
  std::string AppDir() const { return root_ + "/app"; }
  std::string BinDir() const { return root_ + "/app/bin"; }
  std::string RuntimeDir() const { return root_ + "/run"; }
  std::string WorkDir() const { return root_ + "/work"; }
  std::string HomeXmlPath() const { return root_ + "/app/home.xml"; }
  std::string ProgramPath() const { return root_ + "/app/castavel"; }

  // The environment a start gets: this process's without XDG_RUNTIME_DIR, DISPLAY,
  // WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, LUMIVEX_NULL_OUTPUT and CASTAVEL_*; then
  // XDG_RUNTIME_DIR=RuntimeDir(), LUMIVEX_NULL_OUTPUT=1 (see the options), the options'
  // Env and `extra` (a later entry replaces an earlier one of the same name).
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;

  // Starts a copy in WorkDir(), stdout and stderr to files; its pid, or -1 (with a
  // test failure added). May be called again while copies run.
  pid_t Start(const std::vector<std::string>& extra_env = {});
  // The pid of the last start, -1 before the first.
  pid_t Pid() const { return pids_.empty() ? -1 : pids_.back(); }

  // Waits until `pid` listens on TCP 9527 and holds UDP 9527 (its last start-up step).
  ::testing::AssertionResult WaitListening(pid_t pid,
                                           std::chrono::milliseconds timeout = kProcessPatience);

  // Sends `signal_number` and reaps within the bound. Stop(pid).Clean() is a clean exit.
  TExit Stop(pid_t pid, int signal_number = SIGTERM,
             std::chrono::milliseconds timeout = kProcessPatience);
  // Reaps a copy that ends by itself within the bound.
  TExit WaitExit(pid_t pid, std::chrono::milliseconds timeout = kProcessPatience);

  // SIGKILLed on destruction when still running (detached players, say).
  void KillAtEnd(pid_t pid);

  // What the copy started as `pid` wrote; "" for an unknown pid.
  std::string Stdout(pid_t pid) const;
  std::string Stderr(pid_t pid) const;
  std::string Output(pid_t pid) const { return Stdout(pid) + Stderr(pid); }
  // Output less the event-log lines ("Listening On 9527", "STOP.") that the service
  // also writes to stderr.
  std::string OutputBesidesEventLog(pid_t pid) const;

  // Every datagram read so far on 1980 and 19800, in arrival order (reads first).
  const std::vector<TDatagram>& Datagrams();
  // Index of the first datagram from index `from` on that came to port `to` and
  // matches the ECMAScript regular expression `pattern` as a whole; with `senders`,
  // only datagrams sent from one of those ports count.
  std::optional<size_t> FindDatagram(int to, const std::string& pattern, size_t from = 0,
                                     const std::set<int>& senders = {});
  bool WaitDatagram(int to, const std::string& pattern, size_t from = 0,
                    std::chrono::milliseconds timeout = kProcessPatience);
  // All datagrams as "from->to text" lines, for failure messages.
  std::string DescribeDatagrams();
  // Closes the 1980 and 19800 listeners: nobody listens any more.
  void CloseListeners();

  // Sends `data` to UDP 127.0.0.1:9527 as the player reports, always from one socket.
  bool SendReport(std::string_view data);

  // HTTP helpers bound to the service's port.
  std::optional<THttpAnswer> Get(const std::string& target) const { return HttpGet(target); }
  std::string Body(const std::string& target) const { return HttpBody(target); }

 private:
  TServiceOptions options_;
  std::string root_;
  std::unique_ptr<TUdpListener> log_, trace_;
  int reporter_ = -1;
  std::vector<pid_t> pids_;     // every copy started, in order
  std::vector<pid_t> running_;  // started and not yet reaped
  std::vector<pid_t> kill_at_end_;
  std::vector<TDatagram> received_;
};

}  // namespace castavel::testsupport
