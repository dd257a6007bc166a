// The real service and the real player (null outputs) together: a copy of
// bin/castavel in a temporary directory with bin/Lumivex beside it, driven over
// HTTP on 127.0.0.1:9527 the way a phone drives it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlayerEndpoint.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestText.h"

extern char** environ;

namespace castavel {
namespace {

using testsupport::ConnectTo;
using testsupport::CopyFile;
using testsupport::Exists;
using testsupport::LocalPortOf;
using testsupport::Loopback;
using testsupport::PercentEncode;
using testsupport::PortFree;
using testsupport::ReadFile;
using testsupport::RemoveTree;
using testsupport::SendAll;

constexpr char kClass[] = "TfmVideoPlayer_20132014";
constexpr int kStateWaitMs = 8000;

void WriteWav(const std::string& path, double seconds) {
  const uint32_t rate = 8000;
  const uint32_t samples = static_cast<uint32_t>(rate * seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate))));
}

// Waits (bounded) until a process that is not our child is gone.
bool WaitGone(pid_t pid, int timeout_ms) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd p {pidfd, POLLIN, 0};
  bool gone = poll(&p, 1, timeout_ms) == 1;
  close(pidfd);
  return gone;
}

class ServiceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(LUMIVEX_PATH).empty())
      GTEST_SKIP() << "libmpv-dev is not installed, so bin/Lumivex was not built "
                      "(scripts/deps.sh installs it)";
    ASSERT_FALSE(std::string(CASTAVEL_PATH).empty()) << "the service is not built";
    ASSERT_TRUE(PortFree(SOCK_STREAM, 9527) && PortFree(SOCK_DGRAM, 9527))
        << "port 9527 is taken by another process; these tests need it to themselves";

    char pattern[] = "/tmp/castavel-service-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    app_ = root_ + "/app";
    runtime_ = root_ + "/run";
    media_ = root_ + "/media";
    for (const std::string& dir : {app_, app_ + "/bin", media_}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_TRUE(CopyFile(CASTAVEL_PATH, app_ + "/castavel", 0755));
    ASSERT_EQ(symlink(LUMIVEX_PATH, (app_ + "/bin/Lumivex").c_str()), 0);
    endpoint_ = runtime_ + "/" + kClass;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);

    // The event log comes to a port of ours; its "Listening On" line says the
    // service is ready.
    log_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ASSERT_EQ(bind(log_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::ofstream(app_ + "/home.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<home>\n  <log protocol=\"UDP\" port=\""
        << LocalPortOf(log_fd_) << "\" host=\"127.0.0.1\">{open}</log>\n</home>\n";

    StartService();
  }

  void TearDown() override {
    if (service_ > 0) {
      kill(service_, SIGTERM);
      if (!WaitGone(service_, 5000)) kill(service_, SIGKILL);
      waitpid(service_, nullptr, 0);
    }
    // The players are detached from the service: end each one seen.
    if (uint32_t pid = FindPlayerWindow(kClass)) players_.push_back(static_cast<pid_t>(pid));
    for (pid_t pid : players_) {
      if (kill(pid, SIGKILL) == 0) WaitGone(pid, 5000);
    }
    if (log_fd_ >= 0) close(log_fd_);
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    if (!root_.empty()) RemoveTree(root_);
  }

  void StartService() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      for (const char* drop : {"XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "LUMIVEX_NULL_OUTPUT="})
        if (entry.rfind(drop, 0) == 0) entry.clear();
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_);
    env.push_back("LUMIVEX_NULL_OUTPUT=1");  // reaches the player through the service
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = app_ + "/castavel";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, app_.c_str());
    int result = posix_spawn(&service_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(result, 0) << std::strerror(result);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "the service did not report listening";
      pollfd p {log_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buffer[512];
      ssize_t n = recv(log_fd_, buffer, sizeof buffer, 0);
      if (n > 0 && std::string(buffer, n).find("Listening On 9527") != std::string::npos) break;
    }
  }

  // The body of the answer to GET path, "<no answer>" when none came in time.
  std::string Get(const std::string& path) {
    int fd = ConnectTo(9527);
    std::string answer;
    if (fd >= 0) {
      SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
          answer.clear();
          break;
        }
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, n);
      }
      close(fd);
    }
    std::size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "<no answer>" : answer.substr(body + 4);
  }

  // Asks status.do (and current.do) until it answers `expected`, within the bound.
  bool WaitFor(const std::string& path, const std::string& expected, int timeout_ms = kStateWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      last_answer_ = Get(path);
      if (last_answer_ == expected) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Nothing to wait on across the two processes but the clock: a short pause.
      pollfd none {-1, 0, 0};
      poll(&none, 1, 50);
    }
  }

  // The number after "<label>: " in a command's answer, as a process id.
  pid_t Command(const std::string& name, const std::string& label) {
    std::string body = Get("/bin/player/" + name);
    std::string prefix = label + ": ";
    EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
    EXPECT_EQ(body.size() >= 2 ? body.substr(body.size() - 2) : "", "\r\n") << body;
    pid_t pid = static_cast<pid_t>(std::strtoul(body.c_str() + prefix.size(), nullptr, 10));
    if (pid > 0) players_.push_back(pid);
    return pid;
  }

  std::string Play(const std::string& url) { return Get("/bin/player/play.do?url=" + PercentEncode(url)); }

  std::string Media(const std::string& name, double seconds) {
    std::string path = media_ + "/" + name;
    WriteWav(path, seconds);
    return path;
  }

  std::optional<std::string> saved_runtime_;
  std::string root_, app_, runtime_, media_, endpoint_;
  int log_fd_ = -1;
  pid_t service_ = -1;
  std::vector<pid_t> players_;
  std::string last_answer_;
};

TEST_F(ServiceEndToEndTest, PlaysPausesSwitchesStopsAndCloses) {
  std::string first = Media("first.wav", 3);
  std::string second = Media("second.wav", 3);
  EXPECT_EQ(Get("/bin/player/status.do"), "closed");
  EXPECT_EQ(Get("/bin/player/stop.do"), "STOP: 0\r\n");

  EXPECT_EQ(Play(first), "OK\r\n" + first + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + first)) << last_answer_;

  pid_t pid = Command("pause.do", "PAUSE");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "paused " + first)) << last_answer_;
  EXPECT_EQ(Command("pause.do", "PAUSE"), pid);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + first)) << last_answer_;

  // A second play.do while playing changes what plays, in the same player.
  EXPECT_EQ(Play(second), "OK\r\n" + second + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/current.do", second)) << last_answer_;
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + second)) << last_answer_;
  EXPECT_EQ(Command("stop.do", "STOP"), pid);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "stopped")) << last_answer_;

  EXPECT_EQ(Command("close.do", "CLOSE"), pid);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "closed")) << last_answer_;
  EXPECT_TRUE(WaitGone(pid, 5000)) << "the player process is gone";
  EXPECT_FALSE(Exists(endpoint_)) << "the endpoint file is removed";
  EXPECT_EQ(Get("/bin/player/close.do"), "CLOSE: 0\r\n");
}

TEST_F(ServiceEndToEndTest, TheEndOfTheFileReportsStopped) {
  std::string wav = Media("short.wav", 1);
  Play(wav);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + wav)) << last_answer_;
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "stopped")) << last_answer_;
  EXPECT_GT(Command("stop.do", "STOP"), 0) << "the player stays";
}

TEST_F(ServiceEndToEndTest, AUrlLikeAnOptionPlaysNothing) {
  EXPECT_EQ(Play("--help"), "OK\r\n--help\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "error")) << last_answer_;
  EXPECT_EQ(Get("/bin/player/current.do"), "--help");
  pid_t pid = Command("stop.do", "STOP");
  EXPECT_GT(pid, 0) << "the player keeps answering";

  // Handed to a player that plays something: that stops, nothing else plays.
  std::string wav = Media("a.wav", 3);
  Play(wav);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + wav)) << last_answer_;
  Play("--help");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "error")) << last_answer_;
  EXPECT_EQ(Get("/bin/player/current.do"), "--help");
  EXPECT_EQ(Command("stop.do", "STOP"), pid);
  std::string children = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  EXPECT_EQ(children, "") << "the player started something";
}

TEST_F(ServiceEndToEndTest, AKilledPlayerIsReplacedByTheNextPlay) {
  std::string first = Media("first.wav", 3);
  std::string second = Media("second.wav", 3);
  Play(first);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + first)) << last_answer_;
  pid_t killed = Command("stop.do", "STOP");
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "stopped")) << last_answer_;
  kill(killed, SIGKILL);
  ASSERT_TRUE(WaitGone(killed, 5000));
  ASSERT_TRUE(Exists(endpoint_)) << "a killed player leaves its socket file";
  EXPECT_EQ(Get("/bin/player/stop.do"), "STOP: 0\r\n");

  Play(second);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + second)) << last_answer_;
  pid_t next = Command("pause.do", "PAUSE");
  EXPECT_GT(next, 0);
  EXPECT_NE(next, killed);
}

}  // namespace
}  // namespace castavel
