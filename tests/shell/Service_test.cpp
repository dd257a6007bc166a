// The real castavel end to end: a copy of the built program runs from a temporary
// directory (home.xml lands beside it) with its own runtime directory; the test
// listens on UDP 127.0.0.1:1980 (event log) and :19800 (process trace), speaks HTTP
// to 127.0.0.1:9527, reports on UDP 9527 like the player does, and puts a recording
// stand-in at bin/Lumivex. These tests use the fixed ports and run one at a time.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ShellTestSupport.h"
#include "platform/PlayerEndpoint.h"
#include "platform/TextCodec.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestText.h"

extern char** environ;

namespace castavel {
namespace {

using namespace std::chrono_literals;
using shelltest::ReadFile;
using shelltest::WaitUntil;
using testsupport::BoundWaits;
using testsupport::ConnectTo;
using testsupport::Loopback;
using testsupport::PercentEncode;
using testsupport::PortFree;
using testsupport::Printable;
using testsupport::ReadUntilClosed;
using testsupport::SendAll;

constexpr int kServicePort = 9527;
constexpr int kLogPort = 1980;
constexpr int kTracePort = 19800;
constexpr auto kPatience = 10s;  // any single wait on the service
constexpr char kClass[] = "TfmVideoPlayer_20132014";

const char* const kListening =
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ServerEvent\] Listening On 9527\r\n)";
const char* const kStop = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ServerEvent\] STOP\.\r\n)";
const char* const kAnyEvent = R"(\[[-0-9 :]{19}\] \[ServerEvent\] [\s\S]*)";
const char* const kTraceStart = R"(<!>\r\n)";
const char* const kTraceStop = R"(\[castavel\] stop @ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\r\n)";

bool Matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A socket bound to 127.0.0.1:port (listening for TCP), or -1 when the port is taken.
int BindLoopback(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Past connections of the service linger in TIME_WAIT on 9527; a listener still
  // keeps every other socket off the port.
  int on = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct TDatagram {
  int To = 0;         // the listener's port
  int From = 0;       // the sender's port
  int64_t StampNs = 0;  // the kernel's receive time
  std::string Data;
};

// One UDP listener on 127.0.0.1; every datagram carries the kernel's receive time, so
// datagrams of two listeners can be put in the order they arrived.
class TUdpListener {
 public:
  explicit TUdpListener(int port) : port_(port) {
    fd_ = BindLoopback(SOCK_DGRAM, port);
    int on = 1;
    if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TUdpListener() {
    if (fd_ >= 0) close(fd_);
  }
  TUdpListener(const TUdpListener&) = delete;
  TUdpListener& operator=(const TUdpListener&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Reads everything waiting, without blocking.
  void Drain(std::vector<TDatagram>& into) {
    for (;;) {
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
      ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n < 0) return;
      TDatagram datagram;
      datagram.To = port_;
      datagram.From = ntohs(from.sin_port);
      datagram.Data.assign(buffer, static_cast<size_t>(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          datagram.StampNs = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
        }
      }
      into.push_back(std::move(datagram));
    }
  }

 private:
  int port_;
  int fd_ = -1;
};

struct THttpAnswer {
  int Status = 0;
  std::string Head;
  std::string Body;
};

// One HTTP exchange with 127.0.0.1:9527, every wait bounded; nullopt without an answer.
std::optional<THttpAnswer> Exchange(const std::string& request) {
  int fd = ConnectTo(kServicePort);
  if (fd < 0) return std::nullopt;
  // A short send still leaves whatever answer the service gives to be read.
  SendAll(fd, request);
  std::string raw = ReadUntilClosed(fd);
  close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  THttpAnswer answer;
  answer.Status = std::atoi(raw.c_str() + 9);
  answer.Head = raw.substr(0, end + 2);
  answer.Body = raw.substr(end + 4);
  return answer;
}

std::optional<THttpAnswer> Get(const std::string& target) {
  return Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9527\r\n\r\n");
}

// The body of a GET, or "<no answer>".
std::string Body(const std::string& target) {
  auto answer = Get(target);
  return answer ? answer->Body : std::string("<no answer>");
}

// What the stand-in player wrote about its start.
struct TFakeRecord {
  pid_t Pid = 0;
  pid_t Sid = 0;
  std::string Cwd;
  int Argc = 0;
  std::vector<std::string> Args;
  std::map<int, std::string> Fds;  // descriptor -> link target
};

TFakeRecord ParseRecord(const std::string& text) {
  TFakeRecord record;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "pid") record.Pid = std::atoi(value.c_str());
    if (key == "sid") record.Sid = std::atoi(value.c_str());
    if (key == "cwd") record.Cwd = value;
    if (key == "argc") record.Argc = std::atoi(value.c_str());
    if (key == "arg") record.Args.push_back(FromHex(value));
    if (key == "fd") {
      size_t second = value.find(' ');
      record.Fds[std::atoi(value.c_str())] = second == std::string::npos ? "" : value.substr(second + 1);
    }
  }
  return record;
}

std::string DescribeFds(const std::map<int, std::string>& fds) {
  std::string text;
  for (const auto& [fd, target] : fds) text += " " + std::to_string(fd) + "->" + target;
  return text;
}

// Open descriptors of a process: descriptor -> link target.
std::map<int, std::string> FdsOf(pid_t pid) {
  std::map<int, std::string> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      char target[4096];
      ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
      fds[std::atoi(entry->d_name)] = n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
    }
    closedir(d);
  }
  return fds;
}

// Local UDP ports of the sockets that pid holds.
std::set<int> UdpPortsOf(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& [fd, target] : FdsOf(pid))
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  std::set<int> ports;
  std::string table = ReadFile("/proc/" + std::to_string(pid) + "/net/udp");
  size_t start = table.find('\n');  // past the header
  while (start != std::string::npos && start + 1 < table.size()) {
    size_t end = table.find('\n', start + 1);
    std::string line = table.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    std::vector<std::string> columns;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      if (j > i) columns.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (columns.size() < 10 || inodes.count(columns[9]) == 0) continue;
    size_t colon = columns[1].find(':');
    if (colon != std::string::npos) ports.insert(std::stoi(columns[1].substr(colon + 1), nullptr, 16));
  }
  return ports;
}

// Child processes of pid that are zombies, as "pid state" texts.
std::vector<std::string> ZombieChildrenOf(pid_t pid) {
  std::vector<std::string> zombies;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      std::string children = ReadFile(tasks + "/" + entry->d_name + "/children");
      size_t i = 0;
      while (i < children.size()) {
        size_t j = children.find(' ', i);
        if (j == std::string::npos) j = children.size();
        std::string child = children.substr(i, j - i);
        i = j + 1;
        if (child.empty()) continue;
        std::string stat = ReadFile("/proc/" + child + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
          zombies.push_back(child + " Z");
      }
    }
    closedir(d);
  }
  return zombies;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += " " + item;
  return text;
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    root_ = dir_.Path();
    app_ = root_ + "/app";
    run_ = root_ + "/run";
    work_ = root_ + "/work";
    records_ = root_ + "/records";
    ASSERT_EQ(mkdir(app_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app_ + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(records_.c_str(), 0755), 0);
    ASSERT_TRUE(shelltest::WriteFile(app_ + "/castavel", ReadFile(CASTAVEL_PATH), 0755))
        << CASTAVEL_PATH;

    // Another run of these tests (or a player's) may still hold a port for a moment.
    ASSERT_TRUE(WaitUntil([] {
      return PortFree(SOCK_STREAM, kServicePort) && PortFree(SOCK_DGRAM, kServicePort) &&
             PortFree(SOCK_DGRAM, kLogPort) && PortFree(SOCK_DGRAM, kTracePort);
    }, kPatience)) << "a port of 9527 (TCP, UDP), 1980 or 19800 (UDP) is taken by another program";
    log_ = std::make_unique<TUdpListener>(kLogPort);
    trace_ = std::make_unique<TUdpListener>(kTracePort);
    ASSERT_TRUE(log_->Ok() && trace_->Ok()) << "cannot listen on UDP 1980 and 19800";

    reporter_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(reporter_, 0);
    sockaddr_in local = Loopback(0);
    ASSERT_EQ(bind(reporter_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Stand-in players are not our children (the service detaches them); they are
    // known by the pid in their records.
    std::vector<TFakeRecord> players = done_records_;
    for (const auto& record : Records()) players.push_back(record);
    for (const auto& record : players)
      if (Alive(record.Pid) && ReadFile("/proc/" + std::to_string(record.Pid) + "/cmdline")
                                       .find("Lumivex") != std::string::npos)
        kill(record.Pid, SIGKILL);
    if (reporter_ >= 0) close(reporter_);
  }

  // Installs the recording stand-in as bin/Lumivex.
  void InstallFakePlayer() {
    ASSERT_TRUE(shelltest::WriteFile(app_ + "/bin/Lumivex", ReadFile(FAKE_LUMIVEX_PATH), 0755))
        << FAKE_LUMIVEX_PATH;
  }

  // Starts the copy of castavel in work_ with stdin on /dev/null, stdout and stderr
  // to files, no descriptor of this process, and its own runtime directory.
  pid_t Start(const std::vector<std::string>& extra_env = {}) {
    int n = static_cast<int>(outputs_.size());
    outputs_.push_back(root_ + "/out-" + std::to_string(n));
    std::string out = outputs_.back() + ".stdout";
    std::string err = outputs_.back() + ".stderr";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("CASTAVEL_FAKE_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + run_);
    env.push_back("CASTAVEL_FAKE_RECORDS=" + records_);
    for (const auto& entry : extra_env) env.push_back(entry);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = app_ + "/castavel";
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    pid_t pid = -1;
    int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(result, 0) << std::strerror(result);
    if (result != 0) return -1;
    started_.push_back(pid);
    pids_.push_back(pid);
    return pid;
  }

  // What the n-th started copy wrote to stdout and stderr.
  std::string Output(size_t n) {
    if (n >= outputs_.size()) return {};
    return ReadFile(outputs_[n] + ".stdout") + ReadFile(outputs_[n] + ".stderr");
  }
  std::string Output(pid_t pid) {
    auto it = std::find(pids_.begin(), pids_.end(), pid);
    return it == pids_.end() ? std::string() : Output(static_cast<size_t>(it - pids_.begin()));
  }

  // Reaps pid within the bound; its wait status, or -1 when it still runs.
  int WaitExit(pid_t pid, std::chrono::milliseconds timeout = kPatience) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(timeout.count()));
      close(pidfd);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    std::erase(started_, pid);
    return status;
  }

  void ExpectCleanExit(pid_t pid) {
    int status = WaitExit(pid);
    ASSERT_NE(status, -1) << "castavel " << pid << " still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << "; output: " << Output(pid);
  }

  void Stop(pid_t pid, int sig = SIGTERM) {
    ASSERT_EQ(kill(pid, sig), 0);
    ExpectCleanExit(pid);
  }

  // Every datagram read so far on 1980 and 19800, in arrival order.
  const std::vector<TDatagram>& Datagrams() {
    if (log_) log_->Drain(received_);
    if (trace_) trace_->Drain(received_);
    std::stable_sort(received_.begin(), received_.end(),
                     [](const TDatagram& a, const TDatagram& b) { return a.StampNs < b.StampNs; });
    return received_;
  }

  // Index of the first datagram from `from` on that arrived on port `to` and matches;
  // with `senders`, only datagrams sent from one of those ports count.
  std::optional<size_t> FindDatagram(int to, const char* pattern, size_t from = 0,
                                     const std::set<int>& senders = {}) {
    const auto& all = Datagrams();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].To == to && Matches(all[i].Data, pattern) &&
          (senders.empty() || senders.count(all[i].From) > 0))
        return i;
    return std::nullopt;
  }

  bool WaitDatagram(int to, const char* pattern, size_t from = 0) {
    return WaitUntil([&] { return FindDatagram(to, pattern, from).has_value(); }, kPatience);
  }

  std::string DescribeDatagrams() {
    std::string text;
    for (const auto& d : Datagrams())
      text += "\n  " + std::to_string(d.From) + "->" + std::to_string(d.To) + " " + Printable(d.Data);
    return text;
  }

  bool MessengerBound(pid_t pid) { return UdpPortsOf(pid).count(kServicePort) > 0; }

  // Waits until the copy serves HTTP on 9527 (its "Listening On" event) and takes
  // reports on UDP 9527 (the last step before its event loop runs).
  void WaitReady(pid_t pid, size_t datagrams_before = 0) {
    ASSERT_TRUE(WaitDatagram(kLogPort, kListening, datagrams_before))
        << "no \"Listening On 9527\"; alive: " << Alive(pid) << DescribeDatagrams()
        << "\noutput: " << Output(pid);
    ASSERT_TRUE(WaitUntil([&] { return MessengerBound(pid); }, kPatience))
        << "UDP 9527 not bound; output: " << Output(pid);
  }

  // Blocked in its event loop: its main thread sleeps in poll.
  bool InEventLoop(pid_t pid) {
    std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::string stat = ReadFile(task + "/stat");
    size_t paren = stat.rfind(')');
    bool sleeping = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
    return sleeping && ReadFile(task + "/wchan").find("poll") != std::string::npos;
  }

  bool SendReport(const std::string& data) {
    sockaddr_in to = Loopback(kServicePort);
    return sendto(reporter_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(data.size());
  }
  void Report(const std::string& data) { ASSERT_TRUE(SendReport(data)); }

  std::vector<TFakeRecord> Records() {
    std::vector<TFakeRecord> records;
    if (DIR* d = opendir(records_.c_str())) {
      while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rec") == 0)
          records.push_back(ParseRecord(ReadFile(records_ + "/" + name)));
      }
      closedir(d);
    }
    return records;
  }

  // Waits for `count` records of stand-in starts, then hands them over and forgets
  // the files (the players' pids stay known for TearDown).
  std::vector<TFakeRecord> WaitRecords(size_t count) {
    WaitUntil([&] { return Records().size() >= count; }, kPatience);
    auto records = Records();
    for (const auto& record : records) {
      done_records_.push_back(record);
      unlink((records_ + "/" + std::to_string(record.Pid) + ".rec").c_str());
    }
    return records;
  }

  shelltest::TempDir dir_;
  std::string root_, app_, run_, work_, records_;
  std::unique_ptr<TUdpListener> log_, trace_;
  int reporter_ = -1;
  std::vector<pid_t> started_;  // not yet reaped
  std::vector<pid_t> pids_;     // every copy started, in order
  std::vector<std::string> outputs_;
  std::vector<TDatagram> received_;
  std::vector<TFakeRecord> done_records_;
};

TEST_F(ServiceTest, TraceAndEventLogInOrderFromStartToSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    size_t before = Datagrams().size();
    pid_t pid = Start();
    ASSERT_GT(pid, 0);
    WaitReady(pid, before);
    EXPECT_TRUE(shelltest::Exists(app_ + "/home.xml")) << "home.xml is written beside the program";
    EXPECT_EQ(Body("/bin/player/status.do"), "closed");
    // Datagrams of this copy only: its trace and event-log sockets are known while it runs.
    std::set<int> ports = UdpPortsOf(pid);

    Stop(pid, sig);
    ASSERT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
    std::vector<TDatagram> all = Datagrams();
    std::vector<TDatagram> ours;
    for (size_t i = before; i < all.size(); ++i)
      if (ports.count(all[i].From) > 0) ours.push_back(all[i]);
    const std::vector<std::pair<int, const char*>> expected = {
        {kTracePort, kTraceStart}, {kLogPort, kListening}, {kLogPort, kStop}, {kTracePort, kTraceStop}};
    ASSERT_EQ(ours.size(), expected.size()) << DescribeDatagrams();
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ours[i].To, expected[i].first) << i << DescribeDatagrams();
      EXPECT_TRUE(Matches(ours[i].Data, expected[i].second))
          << i << ": " << Printable(ours[i].Data) << DescribeDatagrams();
    }
    EXPECT_EQ(Output(pid), "") << "the service writes nothing of its own";
  }
}

TEST_F(ServiceTest, StatusAndCurrentFollowRealReports) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  auto answer = Get("/bin/player/status.do");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Status, 200);
  EXPECT_NE(answer->Head.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos)
      << answer->Head;
  EXPECT_EQ(answer->Body, "closed");

  const std::string gbk_item = Utf8ToAnsiOrEmpty("电影 01.flv");
  ASSERT_FALSE(gbk_item.empty());
  struct TStep {
    const char* name;
    std::vector<std::string> reports;  // sent back to back
    std::string status, current;       // UTF-8, as answered
  };
  const std::vector<TStep> steps = {
      {"paused without an item", {"paused"}, "paused ", ""},
      {"other letter case", {"Playing"}, "Playing", ""},
      {"two quick reports both count", {"playing", "!movie.flv"}, "playing movie.flv", "movie.flv"},
      {"\"!\" alone empties the item", {"!"}, "playing ", ""},
      {"a code page 936 item comes back as UTF-8", {"!" + gbk_item}, "playing 电影 01.flv",
       "电影 01.flv"},
      {"an empty datagram changes nothing", {"", "!a.flv"}, "playing a.flv", "a.flv"},
      {"a status cut at NUL", {std::string("paused\0tail", 11)}, "paused a.flv", "a.flv"},
      {"an item cut at NUL", {std::string("!b.flv\0tail", 11)}, "paused b.flv", "b.flv"},
      {"any other status as it came", {"stopped"}, "stopped", "b.flv"},
      {"closed by the player", {"closed", "!"}, "closed", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& report : step.reports) Report(report);
    // Reports are taken in order on the main thread; wait until the last one shows.
    bool shown = WaitUntil([&] {
      return Body("/bin/player/status.do") == step.status &&
             Body("/bin/player/current.do") == step.current;
    }, kPatience);
    EXPECT_TRUE(shown) << "status.do: " << Printable(Body("/bin/player/status.do"))
                       << " current.do: " << Printable(Body("/bin/player/current.do"));
  }
  Stop(pid);
}

TEST_F(ServiceTest, PlayStartsThePlayerWithTheUrlAsItsOnlyArgument) {
  InstallFakePlayer();
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  const std::string shell_trap =
      "a.flv;touch pwned1 $(touch pwned2) `touch pwned3` 'q' \"d\" | touch pwned4 & touch pwned5 "
      "* ? ~ > pwned6 < /dev/null \\ !x #y\ntouch pwned7";
  struct TCase {
    const char* name;
    std::string query;  // as sent
    std::string url;    // UTF-8, as the player must see it
  };
  const std::vector<TCase> cases = {
      {"percent-encoded path", "url=%2Fvideos%2Fa.flv", "/videos/a.flv"},
      {"address with its own query", "url=" + PercentEncode("http://host/a.flv?x=1&y=2"),
       "http://host/a.flv?x=1&y=2"},
      {"blanks", "url=my+movie%20one.flv", "my movie one.flv"},
      {"Chinese, converted back to UTF-8", "url=" + PercentEncode("/视频/电影.flv"), "/视频/电影.flv"},
      {"looks like an option", "url=--help", "--help"},
      {"shell metacharacters and a line break", "url=" + PercentEncode(shell_trap), shell_trap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Get("/bin/player/play.do?" + c.query);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Printable(answer->Body), Printable("OK\r\n" + c.url + "\r\n"));
    auto records = WaitRecords(1);
    ASSERT_EQ(records.size(), 1u) << "one start per request";
    const TFakeRecord& player = records[0];
    EXPECT_EQ(player.Argc, 2);
    ASSERT_EQ(player.Args.size(), 1u);
    EXPECT_EQ(Printable(player.Args[0]), Printable(c.url));
    EXPECT_EQ(player.Cwd, work_) << "the service's current directory";
    EXPECT_NE(player.Sid, getsid(pid)) << "a session of its own, not the service's";
    EXPECT_NE(player.Sid, getsid(0));
    std::map<int, std::string> expected_fds = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_EQ(player.Fds, expected_fds) << "inherited:" << DescribeFds(player.Fds);
  }
  // Nothing was run by a shell: no file the trap would have made exists anywhere.
  for (const std::string& dir : {work_, app_, app_ + "/bin", root_, records_})
    for (int i = 1; i <= 7; ++i)
      EXPECT_FALSE(shelltest::Exists(dir + "/pwned" + std::to_string(i))) << dir << " pwned" << i;

  for (const char* query : {"", "?url=", "?url=%FF"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Body(std::string("/bin/player/play.do") + query), "[url] is null.\r\n");
  }
  // The players have exited and the service has no zombie child.
  for (const auto& player : done_records_)
    EXPECT_TRUE(WaitUntil([&] { return !Alive(player.Pid); }, kPatience)) << player.Pid;
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildrenOf(pid).empty(); }, kPatience))
      << Join(ZombieChildrenOf(pid));
  EXPECT_TRUE(Records().empty()) << "no start without a url";
  Stop(pid);
}

TEST_F(ServiceTest, PlayWithoutAPlayerProgramStillAnswersOk) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  EXPECT_EQ(Body("/bin/player/play.do?url=a.flv"), "OK\r\na.flv\r\n");
  EXPECT_EQ(Body("/bin/player/status.do"), "closed") << "the service still serves";
  EXPECT_TRUE(ZombieChildrenOf(pid).empty()) << Join(ZombieChildrenOf(pid));
  Stop(pid);
}

TEST_F(ServiceTest, CommandsReachAPlayerThatBindsTheEndpoint) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  struct TCase {
    const char* path;
    const char* label;
    const char* record;
  };
  const std::vector<TCase> cases = {
      {"/bin/player/stop.do", "STOP", "3038 1 1\n"},
      {"/bin/player/pause.do", "PAUSE", "3038 1 0\n"},
      {"/bin/player/close.do", "CLOSE", "3038 0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Body(c.path), std::string(c.label) + ": 0\r\n") << "no player runs";
  }

  // This test process plays the player: the service finds it by its pid.
  TPlayerEndpointServer player(run_ + "/" + kClass);
  ASSERT_EQ(player.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  std::vector<std::string> records;
  player.OnRecord = [&records](const TPlayerRecord& record) {
    records.push_back(FormatPlayerMessage(record.Message, record.WParam, record.LParam));
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    records.clear();
    auto answer = Exchange(std::string("POST ") + c.path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Body, std::string(c.label) + ": " + std::to_string(getpid()) + "\r\n");
    player.Drain();
    EXPECT_EQ(records, std::vector<std::string>{c.record});
    records.clear();
    EXPECT_EQ(Body(c.path), std::string(c.label) + ": " + std::to_string(getpid()) + "\r\n");
    player.Drain();
    EXPECT_EQ(records, std::vector<std::string>{c.record});
  }

  player.Close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Body(c.path), std::string(c.label) + ": 0\r\n") << "the player has gone";
  }
  Stop(pid);
}

TEST_F(ServiceTest, SecondCopyExitsAtOnceWhileTheFirstServes) {
  pid_t first = Start();
  ASSERT_GT(first, 0);
  WaitReady(first);
  Report("playing");
  ASSERT_TRUE(WaitUntil([] { return Body("/bin/player/status.do") == "playing "; }, kPatience));

  size_t before = Datagrams().size();
  pid_t second = Start();
  ASSERT_GT(second, 0);
  ExpectCleanExit(second);
  EXPECT_EQ(Output(second), "") << "the second copy shows nothing";
  // It still sends its own trace lines, and nothing to the event log.
  ASSERT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
  EXPECT_TRUE(FindDatagram(kTracePort, kTraceStart, before).has_value()) << DescribeDatagrams();
  EXPECT_FALSE(FindDatagram(kLogPort, kAnyEvent, before).has_value()) << DescribeDatagrams();

  EXPECT_TRUE(Alive(first));
  EXPECT_EQ(Body("/bin/player/status.do"), "playing ") << "the first copy is undisturbed";
  Report("!after.flv");
  EXPECT_TRUE(WaitUntil([] { return Body("/bin/player/current.do") == "after.flv"; }, kPatience));
  Stop(first);
}

TEST_F(ServiceTest, StartsNormallyAfterTheRunningCopyWasKilled) {
  InstallFakePlayer();
  // The player outlives the killed service; it must hold nothing of it.
  pid_t first = Start({"CASTAVEL_FAKE_LINGER_MS=30000"});
  ASSERT_GT(first, 0);
  WaitReady(first);
  EXPECT_EQ(Body("/bin/player/play.do?url=a.flv"), "OK\r\na.flv\r\n");
  auto records = WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  pid_t player = records[0].Pid;
  ASSERT_TRUE(Alive(player));
  Report("playing");
  ASSERT_TRUE(WaitUntil([] { return Body("/bin/player/status.do") == "playing "; }, kPatience));

  ASSERT_EQ(kill(first, SIGKILL), 0);
  int status = WaitExit(first);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(Alive(player)) << "the player lives on";

  size_t before = Datagrams().size();
  pid_t second = Start();
  ASSERT_GT(second, 0);
  WaitReady(second, before);
  EXPECT_EQ(Body("/bin/player/status.do"), "closed") << "a fresh state";
  Report("paused");
  EXPECT_TRUE(WaitUntil([] { return Body("/bin/player/status.do") == "paused "; }, kPatience));
  EXPECT_TRUE(Alive(player));
  Stop(second);
}

TEST_F(ServiceTest, RunsAndStopsCleanlyWithPort9527Taken) {
  struct TCase {
    const char* name;
    bool tcp, udp;
  };
  for (const TCase c : {TCase{"TCP taken", true, false}, TCase{"UDP taken", false, true},
                        TCase{"both taken", true, true}}) {
    SCOPED_TRACE(c.name);
    int tcp = c.tcp ? BindLoopback(SOCK_STREAM, kServicePort) : -1;
    int udp = c.udp ? BindLoopback(SOCK_DGRAM, kServicePort) : -1;
    ASSERT_EQ(c.tcp, tcp >= 0);
    ASSERT_EQ(c.udp, udp >= 0);
    size_t before = Datagrams().size();
    pid_t pid = Start();
    ASSERT_GT(pid, 0);
    if (!c.tcp) {
      ASSERT_TRUE(WaitDatagram(kLogPort, kListening, before)) << DescribeDatagrams();
    } else if (!c.udp) {
      ASSERT_TRUE(WaitUntil([&] { return MessengerBound(pid); }, kPatience)) << Output(pid);
    }
    ASSERT_TRUE(WaitUntil([&] { return InEventLoop(pid); }, kPatience))
        << "alive: " << Alive(pid) << " output: " << Output(pid);
    EXPECT_TRUE(Alive(pid));
    if (c.udp && !c.tcp) {
      // The reports go to whoever holds the port; the service keeps its state.
      Report("playing");
      EXPECT_EQ(Body("/bin/player/status.do"), "closed");
    }
    std::set<int> senders = UdpPortsOf(pid);
    Stop(pid);
    ASSERT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
    EXPECT_TRUE(FindDatagram(kTracePort, kTraceStop, before, senders).has_value()) << DescribeDatagrams();
    EXPECT_TRUE(FindDatagram(kLogPort, kStop, before, senders).has_value()) << DescribeDatagrams();
    EXPECT_EQ(FindDatagram(kLogPort, kListening, before, senders).has_value(), !c.tcp)
        << DescribeDatagrams();
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
  }
}

TEST_F(ServiceTest, StopsPromptlyWithConnectionsStillOpen) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  size_t idle = FdsOf(pid).size();
  // One client that has sent nothing and one that stopped half-way through its head.
  std::vector<int> clients;
  for (const std::string& sent : {std::string(), std::string("GET /bin/player/status.do HTTP/1.1\r\nHo")}) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    BoundWaits(fd, 10000);
    clients.push_back(fd);
    sockaddr_in address = Loopback(kServicePort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!sent.empty()) {
      ASSERT_EQ(send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return FdsOf(pid).size() >= idle + 2; }, kPatience))
      << "the connections were not taken:" << DescribeFds(FdsOf(pid));

  size_t before = Datagrams().size();
  auto asked = std::chrono::steady_clock::now();
  Stop(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kPatience);
  EXPECT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
  EXPECT_TRUE(FindDatagram(kLogPort, kStop, before).has_value()) << DescribeDatagrams();
  for (int fd : clients) {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    // Cut off, or answered in full before the host stopped.
    if (!got.empty()) {
      EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << Printable(got);
    }
    close(fd);
  }
}

TEST_F(ServiceTest, ConcurrentRequestsWhileReportsArrive) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  const std::set<std::string> statuses = {"closed",        "playing ",      "paused ",
                                          "playing a.flv", "paused a.flv",  "playing b.flv",
                                          "paused b.flv"};
  const std::set<std::string> currents = {"", "a.flv", "b.flv"};
  constexpr int kClients = 6;
  constexpr int kRounds = 40;
  std::vector<std::vector<std::string>> unexpected(kClients);
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        const char* path = i % 3 == 0 ? "/bin/player/status.do"
                           : i % 3 == 1 ? "/bin/player/current.do"
                                        : "/bin/player/stop.do";
        std::string body = Body(path);
        bool known = i % 3 == 0   ? statuses.count(body) > 0
                     : i % 3 == 1 ? currents.count(body) > 0
                                  : body == "STOP: 0\r\n";
        if (!known) unexpected[static_cast<size_t>(n)].push_back(std::string(path) + " " + Printable(body));
      }
    });
  }
  const char* const reports[] = {"playing", "!a.flv", "paused", "!b.flv", "playing", "!"};
  for (int i = 0; i < 300; ++i) Report(reports[i % 6]);
  for (auto& client : clients) client.join();
  for (int n = 0; n < kClients; ++n) EXPECT_TRUE(unexpected[static_cast<size_t>(n)].empty()) << Join(unexpected[static_cast<size_t>(n)]);
  // A burst may overflow the socket's queue, and UDP drops what does not fit; once it
  // has drained, reports are taken again (sent until one shows).
  EXPECT_TRUE(WaitUntil([&] {
    return SendReport("stopped") && Body("/bin/player/status.do") == "stopped";
  }, kPatience)) << Body("/bin/player/status.do");
  Stop(pid);
  EXPECT_EQ(Output(pid), "") << "nothing reported on stderr";
}

TEST_F(ServiceTest, RunsWithNobodyListeningToTheLogOrTheTrace) {
  log_.reset();
  trace_.reset();
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return MessengerBound(pid); }, kPatience)) << Output(pid);
  Report("playing");
  EXPECT_TRUE(WaitUntil([] { return Body("/bin/player/status.do") == "playing "; }, kPatience));
  Stop(pid);
  EXPECT_EQ(Output(pid), "");
}

TEST_F(ServiceTest, ReadsHomeXmlBesideTheProgram) {
  TUdpListener configured(0);
  ASSERT_TRUE(configured.Ok());
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(configured.Fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ASSERT_TRUE(shelltest::WriteFile(app_ + "/home.xml",
                                   "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>\r\n"
                                   "  <log protocol=\"UDP\" port=\"" + std::to_string(port) +
                                       "\" host=\"127.0.0.1\">{open}</log>\r\n</home>\r\n"));
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return MessengerBound(pid); }, kPatience)) << Output(pid);
  std::vector<TDatagram> got;
  ASSERT_TRUE(WaitUntil([&] {
    configured.Drain(got);
    return !got.empty();
  }, kPatience)) << "the event log goes where home.xml says";
  EXPECT_TRUE(Matches(got[0].Data, kListening)) << Printable(got[0].Data);
  Stop(pid);
  EXPECT_FALSE(FindDatagram(kLogPort, kAnyEvent).has_value()) << DescribeDatagrams();
}

TEST_F(ServiceTest, EveryDescriptorOfTheServiceIsCloseOnExec) {
  InstallFakePlayer();
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  EXPECT_EQ(Body("/bin/player/play.do?url=a.flv"), "OK\r\na.flv\r\n");
  ASSERT_EQ(WaitRecords(1).size(), 1u);
  Report("playing");
  // A connection that has sent nothing yet keeps a worker's socket open.
  size_t idle = FdsOf(pid).size();
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address = Loopback(kServicePort);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(WaitUntil([&] { return FdsOf(pid).size() > idle; }, kPatience));

  auto fds = FdsOf(pid);
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " -> " << target;
  }
  close(client);
  Stop(pid);
}

TEST_F(ServiceTest, NoDescriptorLeakAcrossAThousandRequests) {
  InstallFakePlayer();
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  TPlayerEndpointServer player(run_ + "/" + kClass);
  ASSERT_EQ(player.Listen(), TPlayerEndpointServer::TListenResult::Listening);

  const std::vector<std::string> requests = {
      "GET /bin/player/status.do HTTP/1.1\r\n\r\n",
      "GET /bin/player/current.do HTTP/1.1\r\n\r\n",
      "GET /bin/player/stop.do HTTP/1.1\r\n\r\n",          // the player answers
      "GET /bin/index.do HTTP/1.1\r\n\r\n",
      "GET /bin/player/ HTTP/1.1\r\n\r\n",
      "GET /bin HTTP/1.1\r\n\r\n",
      "POST /bin/player/play.do HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 9\r\n\r\nurl=a.flv",
      "BREW /bin/player/status.do HTTP/1.1\r\n\r\n",
      "GET /bin/player/play.do?url= HTTP/1.1\r\n\r\n",
      "HEAD /bin/player/status.do HTTP/1.1\r\n\r\n",
  };
  auto run = [&](int count, int first) {
    for (int i = first; i < first + count; ++i) {
      std::string request = requests[static_cast<size_t>(i) % requests.size()];
      if (i % 100 == 99) request = "GET /bin/player/play.do?url=leak-" + std::to_string(i) + ".flv HTTP/1.1\r\n\r\n";
      if (i % 200 == 50) player.Close();  // half the time nobody answers the commands
      if (i % 200 == 150) {
        ASSERT_EQ(player.Listen(), TPlayerEndpointServer::TListenResult::Listening);
      }
      auto answer = Exchange(request);
      ASSERT_TRUE(answer.has_value()) << i << ": " << Printable(request);
      player.Drain();
    }
  };
  // A worker lets go of its connection a moment after the client has read the end
  // of the answer, so descriptors are counted while the service is idle. Each worker of
  // the web server's pool (ten at most, made as load comes) has its own epoll set:
  // those are counted apart.
  auto epoll_sets = [](const std::map<int, std::string>& fds) {
    return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [](const auto& fd) {
      return fd.second == "anon_inode:[eventpoll]";
    }));
  };
  auto others = [&](const std::map<int, std::string>& fds) { return fds.size() - epoll_sets(fds); };
  const std::map<int, std::string> idle = FdsOf(pid);
  run(static_cast<int>(requests.size()), 0);  // every kind once, before counting
  ASSERT_TRUE(WaitUntil([&] { return others(FdsOf(pid)) == others(idle); }, kPatience))
      << "idle:" << DescribeFds(idle) << "\nafter one of each:" << DescribeFds(FdsOf(pid));
  std::map<int, std::string> before = FdsOf(pid);
  run(1000, 1);
  EXPECT_EQ(WaitRecords(10).size(), 10u) << "one player per play.do with a url";
  bool same = WaitUntil([&] { return others(FdsOf(pid)) == others(before); }, kPatience);
  EXPECT_TRUE(same) << "before:" << DescribeFds(before) << "\nafter:" << DescribeFds(FdsOf(pid));
  EXPECT_LE(epoll_sets(FdsOf(pid)), epoll_sets(idle) + 10) << DescribeFds(FdsOf(pid));
  EXPECT_TRUE(ZombieChildrenOf(pid).empty()) << Join(ZombieChildrenOf(pid));
  Stop(pid);
}

}  // namespace
}  // namespace castavel
