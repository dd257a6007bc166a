// The real bin/Lumivex with null outputs, driven through its endpoint like the
// service drives it, its reports read on UDP 127.0.0.1:9527.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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
#include "platform/TextCodec.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace castavel {
namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RemoveTree;

constexpr char kClass[] = "TfmVideoPlayer_20132014";
constexpr int kReportWaitMs = 8000;
constexpr int kExitWaitMs = 8000;

void WriteWav(const std::string& path, double seconds) {
  const uint32_t rate = 8000;
  const uint32_t samples = static_cast<uint32_t>(rate * seconds);
  const uint32_t data_bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate))));
}

// Child processes of pid (all its threads), from /proc.
std::string ChildrenOf(pid_t pid) {
  std::string children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      children += ReadFile(tasks + "/" + entry->d_name + "/children");
    }
    closedir(d);
  }
  return children;
}

class LumivexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(LUMIVEX_PATH).empty())
      GTEST_SKIP() << "libmpv-dev is not installed, so bin/Lumivex was not built "
                      "(scripts/deps.sh installs it)";
    ASSERT_EQ(access(LUMIVEX_PATH, X_OK), 0) << LUMIVEX_PATH << " is missing";

    char pattern[] = "/tmp/castavel-lumivex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtime_ = root_ + "/run";
    media_ = root_ + "/media";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(media_.c_str(), 0755), 0);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    endpoint_ = runtime_ + "/" + kClass;

    reports_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testsupport::Loopback(9527);
    ASSERT_EQ(bind(reports_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "UDP 127.0.0.1:9527 is taken (a running service?): " << std::strerror(errno);
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (reports_fd_ >= 0) close(reports_fd_);
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    if (!root_.empty()) RemoveTree(root_);
  }

  std::string Media(const std::string& name, double seconds) {
    std::string path = media_ + "/" + name;
    WriteWav(path, seconds);
    return path;
  }

  // Starts the player with exactly one argument; its stdout and stderr go to
  // <root>/out-<n> and <root>/err-<n>.
  pid_t Start(const std::string& url) {
    int n = static_cast<int>(started_.size());
    std::string out = root_ + "/out-" + std::to_string(n);
    std::string err = root_ + "/err-" + std::to_string(n);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      for (const char* drop : {"XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "LUMIVEX_NULL_OUTPUT="})
        if (entry.rfind(drop, 0) == 0) entry.clear();
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_);
    env.push_back("LUMIVEX_NULL_OUTPUT=1");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = LUMIVEX_PATH;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(result, 0) << std::strerror(result);
    if (result == 0) started_.push_back(pid);
    return pid;
  }

  std::string Output(int n) { return ReadFile(root_ + "/out-" + std::to_string(n)); }
  std::string Errors(int n) { return ReadFile(root_ + "/err-" + std::to_string(n)); }

  // Waits for the report text (8-bit on the wire) after the last one
  // waited for; every report read is kept in reports_.
  bool WaitReport(const std::string& utf8, int timeout_ms = kReportWaitMs) {
    std::string wanted = Utf8ToAnsiOrEmpty(utf8);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (; cursor_ < reports_.size(); ++cursor_) {
        if (reports_[cursor_] == wanted) {
          ++cursor_;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p {reports_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buffer[70000];
      ssize_t n = recv(reports_fd_, buffer, sizeof buffer, 0);
      if (n >= 0) reports_.emplace_back(buffer, n);
    }
  }

  // Reports read so far from index `from` on, for failure messages and checks.
  std::string ReportsFrom(std::size_t from) const {
    std::string all;
    for (std::size_t i = from; i < reports_.size(); ++i) all += "[" + reports_[i] + "]";
    return all;
  }

  // Reaps pid within the bound; its wait status, or -1 when it is still running.
  int WaitExit(pid_t pid, int timeout_ms = kExitWaitMs) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd p {pidfd, POLLIN, 0};
      poll(&p, 1, timeout_ms);
      close(pidfd);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    std::erase(started_, pid);
    return status;
  }

  void ExpectExitedWith(pid_t pid, int code) {
    int status = WaitExit(pid);
    ASSERT_NE(status, -1) << "process " << pid << " still runs";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), code);
  }

  void Post(uint32_t wparam, uint32_t lparam) {
    PostPlayerMessage(kClass, FindPlayerWindow(kClass), 3038, wparam, lparam);
  }

  std::optional<std::string> saved_runtime_;
  std::string root_, runtime_, media_, endpoint_;
  int reports_fd_ = -1;
  std::vector<pid_t> started_;
  std::vector<std::string> reports_;
  std::size_t cursor_ = 0;
};

TEST_F(LumivexTest, PlaysPausesResumesStopsAndCloses) {
  std::string wav = Media("a.wav", 3);
  pid_t pid = Start(wav);
  ASSERT_TRUE(WaitReport("!" + wav)) << ReportsFrom(0) << Errors(0);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid));

  Post(1, 0);
  ASSERT_TRUE(WaitReport("paused")) << ReportsFrom(0);
  Post(1, 0);
  ASSERT_TRUE(WaitReport("playing")) << "pause again resumes: " << ReportsFrom(0);
  Post(1, 1);
  ASSERT_TRUE(WaitReport("stopped")) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid)) << "stop keeps the player";

  Post(0, 0);
  ASSERT_TRUE(WaitReport("closed")) << ReportsFrom(0);
  ExpectExitedWith(pid, 0);
  EXPECT_FALSE(Exists(endpoint_)) << "the endpoint file is removed";
  EXPECT_EQ(FindPlayerWindow(kClass), 0u);
  EXPECT_EQ(Output(0), "");
}

TEST_F(LumivexTest, ReportsStoppedAtTheEndAndRepeatsTheState) {
  std::string wav = Media("short.wav", 1);
  pid_t pid = Start(wav);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0) << Errors(0);
  ASSERT_TRUE(WaitReport("stopped")) << "end of the file: " << ReportsFrom(0);
  // Without any command, the current item and the state come again.
  ASSERT_TRUE(WaitReport("!" + wav, 4000)) << ReportsFrom(0);
  ASSERT_TRUE(WaitReport("stopped", 4000)) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid)) << "the player stays";
}

TEST_F(LumivexTest, ASecondStartHandsItsUrlToTheRunningPlayer) {
  std::string first = Media("first.wav", 3);
  std::string second = Media("second.wav", 3);
  pid_t pid = Start(first);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0) << Errors(0);
  std::size_t before = reports_.size();

  pid_t handing = Start(second);
  ExpectExitedWith(handing, 0);
  ASSERT_TRUE(WaitReport("!" + second)) << ReportsFrom(0) << Errors(1);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid)) << "same player";
  EXPECT_EQ(ReportsFrom(before).find("[stopped]"), std::string::npos)
      << "no stopped while switching: " << ReportsFrom(before);
  ASSERT_TRUE(WaitReport("playing", 4000)) << ReportsFrom(0);
  EXPECT_EQ(Output(1), "");
  EXPECT_EQ(Errors(1), "");
}

TEST_F(LumivexTest, AUrlLikeAnOptionPlaysNothingAndRunsNothing) {
  pid_t pid = Start("--help");
  ASSERT_TRUE(WaitReport("!--help")) << ReportsFrom(0) << Errors(0);
  ASSERT_TRUE(WaitReport("error")) << ReportsFrom(0) << Errors(0);
  EXPECT_EQ(ReportsFrom(0).find("playing"), std::string::npos) << ReportsFrom(0);
  EXPECT_EQ(Errors(0).rfind("Lumivex: cannot play --help: ", 0), 0u) << Errors(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid)) << "still answering";
  EXPECT_EQ(ChildrenOf(pid), "");
  EXPECT_EQ(Output(0), "") << "no help text";

  // Handed over while something plays: that stops, the player stays.
  std::string wav = Media("a.wav", 3);
  ExpectExitedWith(Start(wav), 0);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0);
  ExpectExitedWith(Start("--help"), 0);
  ASSERT_TRUE(WaitReport("error")) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid));
  EXPECT_EQ(ChildrenOf(pid), "");
  Post(1, 0);  // pause with nothing loaded changes nothing
  Post(0, 0);
  ASSERT_TRUE(WaitReport("closed")) << ReportsFrom(0);
  ExpectExitedWith(pid, 0);
}

TEST_F(LumivexTest, TerminationSignalsReportClosed) {
  std::string wav = Media("a.wav", 3);
  for (int signal_number : {SIGTERM, SIGINT}) {
    pid_t pid = Start(wav);
    ASSERT_TRUE(WaitReport("playing")) << strsignal(signal_number) << ReportsFrom(0);
    kill(pid, signal_number);
    ASSERT_TRUE(WaitReport("closed")) << strsignal(signal_number) << ReportsFrom(0);
    ExpectExitedWith(pid, 0);
    EXPECT_FALSE(Exists(endpoint_)) << strsignal(signal_number);
  }
}

TEST_F(LumivexTest, AKilledPlayersEndpointIsTakenOver) {
  std::string wav = Media("a.wav", 3);
  pid_t killed = Start(wav);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0) << Errors(0);
  kill(killed, SIGKILL);
  ASSERT_NE(WaitExit(killed), -1);
  ASSERT_TRUE(Exists(endpoint_)) << "a killed player leaves its socket file";
  EXPECT_EQ(FindPlayerWindow(kClass), 0u);

  std::string next = Media("next.wav", 3);
  pid_t pid = Start(next);
  ASSERT_TRUE(WaitReport("!" + next)) << ReportsFrom(0) << Errors(1);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid));
}

TEST_F(LumivexTest, ReportsTheUrlInCodePage936) {
  std::string wav = Media("\xe8\xa7\x86\xe9\xa2\x91.wav", 3);  // 视频.wav
  Start(wav);
  ASSERT_TRUE(WaitReport("!" + wav)) << ReportsFrom(0) << Errors(0);
  std::string wire = reports_[cursor_ - 1];
  EXPECT_NE(wire.find("\xca\xd3\xc6\xb5.wav"), std::string::npos) << wire;
}

TEST_F(LumivexTest, GivesUpOnAnEndpointThatNeverAnswers) {
  // Something holds the endpoint but never takes a record: a hung player.
  int hung = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(hung, 8), 0);
  pid_t pid = Start(Media("a.wav", 1));
  int status = WaitExit(pid, 20000);
  close(hung);
  ASSERT_NE(status, -1) << "the start hangs";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(Errors(0).find(kClass), std::string::npos) << Errors(0);
}

TEST_F(LumivexTest, WantsExactlyOneArgument) {
  std::string program = LUMIVEX_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  started_.push_back(pid);
  ExpectExitedWith(pid, 2);
  EXPECT_FALSE(Exists(endpoint_));
}

}  // namespace
}  // namespace castavel
