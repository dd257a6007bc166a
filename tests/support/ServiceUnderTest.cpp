/*
 * Runs the service program as a child inside a private temporary tree holding copies of the
 * program and player plus its own bin, runtime and work directories, and talks to it over
 * loopback: HTTP/1.1 on TCP, report datagrams to its UDP port, and UDP listeners that catch what
 * it sends to the event-log and trace ports. Prepare must come before Start, since it makes the
 * tree, the listeners and the report socket. Each started pid keeps its index in pids_, which
 * names its output files, while running_ holds those not yet reaped. The destructor kills and
 * reaps those, kills any KillAtEnd pid still alive and removes the tree.
 */
#include "tests/support/ServiceUnderTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "tests/support/Loopback.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestText.h"

namespace castavel::testsupport {

// ---- HTTP ----

std::optional<THttpAnswer> HttpExchange(std::string_view request, int port) {
  // Sends the whole request and reads until the peer closes, so an answer counts only once the
  // service closes the connection. It needs a "HTTP/1.1 " start and a blank line: "HTTP/1.1 200
  // OK\r\nA: b\r\n\r\nhi" gives Status 200, a Head ending in the last header's CRLF, and Body
  // "hi".
  int fd = ConnectTo(port);
  if (fd < 0) return std::nullopt;
  // A short send still leaves whatever answer the service gives to be read.
  SendAll(fd, request);
  std::string raw = ReadUntilClosed(fd);
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  THttpAnswer answer;
  answer.Status = std::atoi(raw.c_str() + 9);
  answer.Head = raw.substr(0, end + 2);
  answer.Body = raw.substr(end + 4);
  return answer;
}

std::optional<THttpAnswer> HttpGet(const std::string& target, int port) {
  // The request asks for no connection close; HttpExchange waits for the service to end the
  // connection itself.
  return HttpExchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
                      port);
}

std::string HttpBody(const std::string& target, int port) {
  auto answer = HttpGet(target, port);
  // The marker shows up in assertion output in place of a missing answer.
  return answer ? answer->Body : std::string("<no answer>");
}

// ---- datagrams ----

TUdpListener::TUdpListener(int port) {
  // SO_TIMESTAMPNS makes the kernel attach each datagram's receive time; if binding or that option
  // fails, fd_ is left at -1, which Drain treats as nothing to read.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int on = 1;
  sockaddr_in address = Loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Bursts of the service must not be dropped while the test looks elsewhere.
  int buffer = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Read back from the socket, so a requested port of 0 yields the port the kernel chose.
  port_ = LocalPortOf(fd_);
}

TUdpListener::~TUdpListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads without blocking until recvmsg fails with anything but EINTR (normally when no datagram is
// left), appending each datagram with its receiver port, sender port and stamp.
void TUdpListener::Drain(std::vector<TDatagram>& into) {
  if (fd_ < 0) return;
  for (;;) {
    // 65536 bytes hold any UDP payload over IPv4, so a datagram is never cut short.
    char buffer[65536];
    char control[256];
    sockaddr_in from{};
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    TDatagram datagram;
    datagram.To = port_;
    datagram.From = ntohs(from.sin_port);
    datagram.Data.assign(buffer, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
        datagram.StampNs = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
      }
    }
    into.push_back(std::move(datagram));
  }
}

// ---- the service ----

TServiceUnderTest::TServiceUnderTest(TServiceOptions options) : options_(std::move(options)) {}

// Every option other than Program keeps its default.
TServiceUnderTest::TServiceUnderTest(std::string program) { options_.Program = std::move(program); }

TServiceUnderTest::~TServiceUnderTest() {
  // Running children are killed and reaped first; KillAtEnd pids are only killed, since they need
  // not be our children.
  for (pid_t pid : running_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (pid_t pid : kill_at_end_)
    if (Alive(pid)) ::kill(pid, SIGKILL);
  if (reporter_ >= 0) ::close(reporter_);
  if (!root_.empty()) RemoveTree(root_);
}

::testing::AssertionResult TServiceUnderTest::Prepare() {
  if (options_.Program.empty()) return ::testing::AssertionFailure() << "no program given";
  // mkdtemp fills in the Xs in place, so `pattern` then holds the directory it made.
  std::string pattern = "/tmp/castavel-service-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return ::testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
  root_ = pattern;
  for (const auto& [dir, mode] : {std::pair{AppDir(), 0755}, std::pair{BinDir(), 0755},
                                  std::pair{RuntimeDir(), 0700}, std::pair{WorkDir(), 0755}}) {
    // The chmod follows the mkdir because the umask may strip bits from the mode: with umask 077,
    // 0755 would come out as 0700.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 || ::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0)
      return ::testing::AssertionFailure() << "mkdir " << dir << ": " << std::strerror(errno);
  }
  if (!CopyFile(options_.Program, ProgramPath(), 0755))
    return ::testing::AssertionFailure() << "cannot copy " << options_.Program;
  if (!options_.Player.empty() && !CopyFile(options_.Player, BinDir() + "/Lumivex", 0755))
    return ::testing::AssertionFailure() << "cannot copy " << options_.Player;
  if (options_.HomeXml && !WriteFile(HomeXmlPath(), *options_.HomeXml))
    return ::testing::AssertionFailure() << "cannot write " << HomeXmlPath();
  if (options_.ListenEventLog) {
    log_ = std::make_unique<TUdpListener>(kEventLogPort);
    if (!log_->Ok()) return ::testing::AssertionFailure() << "cannot listen on UDP 127.0.0.1:1980";
  }
  if (options_.ListenTrace) {
    trace_ = std::make_unique<TUdpListener>(kTracePort);
    if (!trace_->Ok()) return ::testing::AssertionFailure() << "cannot listen on UDP 127.0.0.1:19800";
  }
  // Bound on loopback to port 0, so the kernel picks the port and every report comes from that one
  // source port for the object's life.
  reporter_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Loopback(0);
  if (reporter_ < 0 || ::bind(reporter_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return ::testing::AssertionFailure() << "report socket: " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

std::vector<std::string> TServiceUnderTest::Environment(const std::vector<std::string>& extra) const {
  // Precedence, lowest first: the runtime directory, the null-output switch, options_.Env, then
  // `extra`.
  std::vector<std::string> added = {"XDG_RUNTIME_DIR=" + RuntimeDir()};
  if (options_.NullPlayerOutput) added.push_back("LUMIVEX_NULL_OUTPUT=1");
  added.insert(added.end(), options_.Env.begin(), options_.Env.end());
  added.insert(added.end(), extra.begin(), extra.end());
  // Later entries of the same name win.
  std::vector<std::string> unique;
  // Walks from the end and keeps the first entry of each name, inserting at the front so survivors
  // keep their order: "A=1" in options_.Env and "A=2" in extra leave only "A=2". The name keeps
  // its '=', so "A=" never matches "AB=".
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    std::string name = it->substr(0, it->find('=') + 1);
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (!seen) unique.insert(unique.begin(), *it);
  }
  // Inherited display, bus, runtime and null-output settings and every CASTAVEL_ variable are
  // dropped, then the chosen entries are added.
  return EnvironmentWithout({"XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=",
                             "DBUS_SESSION_BUS_ADDRESS=", "LUMIVEX_NULL_OUTPUT=", "CASTAVEL_"},
                            unique);
}

pid_t TServiceUnderTest::Start(const std::vector<std::string>& extra_env) {
  if (root_.empty()) {
    ADD_FAILURE() << "Start before Prepare";
    return -1;
  }
  // The index is pids_.size() before the push, so the nth Start (from 0) writes out-n.stdout and
  // out-n.stderr, and Stdout finds n again from the pid's position.
  std::string out = root_ + "/out-" + std::to_string(pids_.size());
  TSpawn launch;
  launch.Program = ProgramPath();
  launch.Env = Environment(extra_env);
  launch.Cwd = WorkDir();
  launch.StdoutPath = out + ".stdout";
  launch.StderrPath = out + ".stderr";
  std::string error;
  pid_t pid = Spawn(launch, &error);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << error;
    return -1;
  }
  // pids_ never shrinks, so output stays readable after reaping; running_ holds the pid only until
  // WaitExit reaps it.
  pids_.push_back(pid);
  running_.push_back(pid);
  return pid;
}

::testing::AssertionResult TServiceUnderTest::WaitListening(pid_t pid, std::chrono::milliseconds timeout) {
  bool ready = WaitUntil([pid] {
    // Both ports are matched against this pid's own socket inodes, so another process holding 9527
    // does not count.
    return TcpListenPortsOf(pid).count(kServicePort) > 0 && UdpPortsOf(pid).count(kServicePort) > 0;
  }, timeout);
  if (ready) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "castavel " << pid << " does not listen on TCP 9527 and UDP 9527; alive: " << Alive(pid)
         << "; output: " << Printable(Output(pid)) << DescribeDatagrams();
}

TExit TServiceUnderTest::WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  TExit exit = testsupport::WaitExit(pid, timeout);
  // A pid that is not reaped stays in running_ for the destructor.
  if (exit.Reaped) std::erase(running_, pid);
  return exit;
}

TExit TServiceUnderTest::Stop(pid_t pid, int signal_number, std::chrono::milliseconds timeout) {
  // When kill fails, a zero timeout only reaps a child that has already ended.
  if (::kill(pid, signal_number) != 0) return WaitExit(pid, std::chrono::milliseconds(0));
  return WaitExit(pid, timeout);
}

void TServiceUnderTest::KillAtEnd(pid_t pid) { kill_at_end_.push_back(pid); }

std::string TServiceUnderTest::Stdout(pid_t pid) const {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  if (it == pids_.end()) return {};
  return ReadFile(root_ + "/out-" + std::to_string(it - pids_.begin()) + ".stdout");
}

std::string TServiceUnderTest::Stderr(pid_t pid) const {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  if (it == pids_.end()) return {};
  return ReadFile(root_ + "/out-" + std::to_string(it - pids_.begin()) + ".stderr");
}

std::string TServiceUnderTest::OutputBesidesEventLog(pid_t pid) const {
  static const std::regex kEventLine(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ServerEvent\] (Listening On 9527|STOP\.)\n)");
  // Removes only whole lines reporting Listening On 9527 or STOP., each with its bracketed
  // timestamp and trailing newline.
  return std::regex_replace(Output(pid), kEventLine, "");
}

const std::vector<TDatagram>& TServiceUnderTest::Datagrams() {
  size_t before = received_.size();
  // Both listeners' new datagrams are appended first; the stable sort by kernel stamp keeps drain
  // order for equal stamps.
  if (log_) log_->Drain(received_);
  if (trace_) trace_->Drain(received_);
  // Only the new ones are sorted in: an index handed out earlier keeps pointing at
  // the same datagram.
  std::stable_sort(received_.begin() + static_cast<std::ptrdiff_t>(before), received_.end(),
                   [](const TDatagram& a, const TDatagram& b) { return a.StampNs < b.StampNs; });
  return received_;
}

std::optional<size_t> TServiceUnderTest::FindDatagram(int to, const std::string& pattern, size_t from,
                                                      const std::set<int>& senders) {
  // regex_match needs the whole payload to match; the first index at or after `from` wins, and an
  // empty `senders` accepts any sender port.
  const std::regex expression(pattern);
  const auto& all = Datagrams();
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].To == to && std::regex_match(all[i].Data, expression) &&
        (senders.empty() || senders.count(all[i].From) > 0))
      return i;
  return std::nullopt;
}

bool TServiceUnderTest::WaitDatagram(int to, const std::string& pattern, size_t from,
                                     std::chrono::milliseconds timeout) {
  // Each check drains the listeners again, so datagrams arriving during the wait are seen; any
  // sender is accepted.
  return WaitUntil([&] { return FindDatagram(to, pattern, from).has_value(); }, timeout);
}

std::string TServiceUnderTest::DescribeDatagrams() {
  std::string text;
  for (const auto& d : Datagrams())
    text += "\n  " + std::to_string(d.From) + "->" + std::to_string(d.To) + " " + Printable(d.Data);
  return text;
}

void TServiceUnderTest::CloseListeners() {
  // Drains first so datagrams that already arrived stay in the list; after the reset, datagrams to
  // those ports are no longer collected.
  Datagrams();
  log_.reset();
  trace_.reset();
}

bool TServiceUnderTest::SendReport(std::string_view data) {
  if (reporter_ < 0) return false;
  sockaddr_in to = Loopback(kServicePort);
  // True only when the whole datagram was sent in one call.
  return ::sendto(reporter_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

}  // namespace castavel::testsupport
