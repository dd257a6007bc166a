// The real bin/Lumivex with null outputs, driven through its endpoint like the
// service drives it, its reports read on UDP 127.0.0.1:9527 inside this test's own
// network namespace.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestMedia.h"
#include "platform/PlayerEndpoint.h"
#include "platform/TextCodec.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/TestFiles.h"

namespace castavel {
namespace {

using testsupport::ChildrenOf;
using testsupport::Exists;
using testsupport::Join;
using testsupport::ReadFile;

// Names the player's endpoint file under the runtime directory (see endpoint_) and is the key
// FindPlayerWindow and PostPlayerMessage look up.
constexpr char kClass[] = "TfmVideoPlayer_20132014";
// Default bound for WaitReport; waits for a repeated report pass 4000 instead.
constexpr int kReportWaitMs = 8000;
constexpr std::chrono::milliseconds kExitWait{8000};

using playertest::WriteWav;

class LumivexTest : public ::testing::Test {
 protected:
  // Order matters: the runtime directory and XDG_RUNTIME_DIR must exist before endpoint_ is
  // derived, and the report socket must be bound before any player starts, since a UDP datagram
  // sent to an unbound port is dropped.
  void SetUp() override {
    if (std::string(LUMIVEX_PATH).empty())
      GTEST_SKIP() << "libmpv-dev is not installed, so bin/Lumivex was not built "
                      "(scripts/deps.sh installs it)";
    ASSERT_EQ(access(LUMIVEX_PATH, X_OK), 0) << LUMIVEX_PATH << " is missing";
    // The fixed port 9527 below can only be bound because each test process has its own network
    // namespace, checked here first.
    CASTAVEL_REQUIRE_NET_NAMESPACE();

    dir_ = std::make_unique<testsupport::TempDir>("castavel-lumivex");
    runtime_ = dir_->File("run");
    media_ = dir_->File("media");
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(media_.c_str(), 0755), 0);
    // Gives this test process the same runtime directory Start hands the players, so
    // FindPlayerWindow and PostPlayerMessage here resolve the same endpoint.
    runtime_guard_ = std::make_unique<testsupport::TEnvGuard>("XDG_RUNTIME_DIR", runtime_);
    endpoint_ = runtime_ + "/" + kClass;

    reports_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testsupport::Loopback(9527);
    ASSERT_EQ(bind(reports_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "UDP 127.0.0.1:9527: " << std::strerror(errno);
  }

  // Every player not yet reaped through WaitExit is killed and reaped, so no child outlives its
  // test. SIGKILL skips the player's own cleanup.
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (reports_fd_ >= 0) close(reports_fd_);
  }

  // The returned absolute path serves both as the url to start with and as the text expected after
  // "!" in reports.
  std::string Media(const std::string& name, double seconds) {
    std::string path = media_ + "/" + name;
    WriteWav(path, seconds);
    return path;
  }

  // Starts the player with exactly the arguments given (one, normally); its stdout and
  // stderr go to <dir>/out-<n> and <dir>/err-<n>.
  pid_t Start(const std::vector<std::string>& args) {
    // n counts every start from 0, even a failed one, so Output(n) and Errors(n) stay in step with
    // the order of Start calls.
    int n = static_cast<int>(spawned_++);
    testsupport::TSpawn launch;
    launch.Program = LUMIVEX_PATH;
    launch.Args = args;
    // The child gets this test's runtime directory, so its endpoint lands at endpoint_, and
    // LUMIVEX_NULL_OUTPUT=1. DISPLAY and WAYLAND_DISPLAY are in the list to drop.
    launch.Env = testsupport::EnvironmentWithout(
        {"XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "LUMIVEX_NULL_OUTPUT="},
        {"XDG_RUNTIME_DIR=" + runtime_, "LUMIVEX_NULL_OUTPUT=1"});
    launch.StdoutPath = dir_->File("out-" + std::to_string(n));
    launch.StderrPath = dir_->File("err-" + std::to_string(n));
    std::string error;
    pid_t pid = testsupport::Spawn(launch, &error);
    // EXPECT rather than ASSERT lets the function still return the pid. A failed spawn is not put
    // in started_, so TearDown never signals it.
    EXPECT_GT(pid, 0) << error;
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  pid_t Start(const std::string& url) { return Start(std::vector<std::string>{url}); }

  std::string Output(int n) { return dir_->Read("out-" + std::to_string(n)); }
  std::string Errors(int n) { return dir_->Read("err-" + std::to_string(n)); }

  // Waits for the report text (8-bit on the wire) after the last one
  // waited for; every report read is kept in reports_.
  bool WaitReport(const std::string& utf8, int timeout_ms = kReportWaitMs) {
    // The wanted text is converted to its wire form once, so it is compared byte for byte with the
    // raw datagrams.
    std::string wanted = Utf8ToAnsiOrEmpty(utf8);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Each round first scans the unread reports from cursor_, then waits for one more datagram. A
    // scan that finds nothing still leaves cursor_ at the end, so skipped reports are consumed.
    // With ["!a", "playing", "paused"] and cursor_ 0, waiting for "playing" leaves cursor_ at 2; a
    // second wait for "playing" ignores index 1 and needs a new datagram.
    for (;;) {
      for (; cursor_ < reports_.size(); ++cursor_) {
        if (reports_[cursor_] == wanted) {
          ++cursor_;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The deadline is checked on every round, so a poll that ends early, by timeout or
      // interruption, just retries with the time left.
      if (left.count() <= 0) return false;
      pollfd p {reports_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      // Larger than the largest IPv4 UDP payload, so no datagram is cut short.
      char buffer[70000];
      ssize_t n = recv(reports_fd_, buffer, sizeof buffer, 0);
      // A failed recv adds nothing and the loop goes round again.
      if (n >= 0) reports_.emplace_back(buffer, n);
    }
  }

  // Reports read so far from index `from` on, for failure messages and checks.
  std::string ReportsFrom(std::size_t from) const {
    std::string all;
    // Brackets mark each report's bounds, so "[stopped]" matches only a whole report, never a part
    // of one.
    for (std::size_t i = from; i < reports_.size(); ++i) all += "[" + reports_[i] + "]";
    return all;
  }

  // Reaps pid within the bound.
  testsupport::TExit WaitExit(pid_t pid, std::chrono::milliseconds timeout = kExitWait) {
    testsupport::TExit exit = testsupport::WaitExit(pid, timeout);
    // Once reaped, the pid leaves started_, so TearDown will not signal a pid the system may have
    // reused.
    if (exit.Reaped) std::erase(started_, pid);
    return exit;
  }

  // The ASSERT here only returns from this helper; the calling test goes on.
  void ExpectExitedWith(pid_t pid, int code) {
    testsupport::TExit exit = WaitExit(pid);
    ASSERT_TRUE(exit.Reaped) << "process " << pid << " still runs";
    EXPECT_EQ(exit.Code(), code) << exit.Describe();
  }

  // From the tests: (1, 0) toggles pause, (1, 1) stops and (0, 0) closes the player found through
  // kClass.
  void Post(uint32_t wparam, uint32_t lparam) {
    PostPlayerMessage(kClass, FindPlayerWindow(kClass), 3038, wparam, lparam);
  }

  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<testsupport::TEnvGuard> runtime_guard_;
  std::string runtime_, media_, endpoint_;
  int reports_fd_ = -1;
  // Starts so far, including failed ones; the next start's output file index.
  size_t spawned_ = 0;
  std::vector<pid_t> started_;
  std::vector<std::string> reports_;
  // Index of the first report WaitReport has not yet examined.
  std::size_t cursor_ = 0;
};

TEST_F(LumivexTest, PlaysPausesResumesStopsAndCloses) {
  std::string wav = Media("a.wav", 3);
  pid_t pid = Start(wav);
  ASSERT_TRUE(WaitReport("!" + wav)) << ReportsFrom(0) << Errors(0);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0);
  // FindPlayerWindow is expected to yield the pid of the player owning the endpoint.
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid));

  Post(1, 0);
  ASSERT_TRUE(WaitReport("paused")) << ReportsFrom(0);
  Post(1, 0);
  ASSERT_TRUE(WaitReport("playing")) << "pause again resumes: " << ReportsFrom(0);
  Post(1, 1);
  ASSERT_TRUE(WaitReport("stopped")) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid)) << "stop keeps the player";

  // A close must end the process with code 0, remove the endpoint, leave FindPlayerWindow at 0 and
  // have written nothing to stdout.
  Post(0, 0);
  ASSERT_TRUE(WaitReport("closed")) << ReportsFrom(0);
  ExpectExitedWith(pid, 0);
  EXPECT_FALSE(Exists(endpoint_)) << "the endpoint file is removed";
  EXPECT_EQ(FindPlayerWindow(kClass), 0u);
  EXPECT_EQ(Output(0), "");
}

// A 1-second file ends well inside the wait, so "stopped" comes without any command. The repeats
// are bounded at 4 seconds each.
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
  // Marks where the hand-over starts; only reports read after this index are searched for
  // "[stopped]".
  std::size_t before = reports_.size();

  pid_t handing = Start(second);
  // A start that finds a running player hands its url over and exits 0 itself.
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
  // The url looks like an option; the player must treat it as a url, report "error", start no
  // child process and print no help.
  pid_t pid = Start("--help");
  ASSERT_TRUE(WaitReport("!--help")) << ReportsFrom(0) << Errors(0);
  ASSERT_TRUE(WaitReport("error")) << ReportsFrom(0) << Errors(0);
  EXPECT_EQ(ReportsFrom(0).find("playing"), std::string::npos) << ReportsFrom(0);
  // rfind with position 0 tests that stderr begins with this prefix.
  EXPECT_EQ(Errors(0).rfind("Lumivex: cannot play --help: ", 0), 0u) << Errors(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid)) << "still answering";
  EXPECT_TRUE(ChildrenOf(pid).empty()) << Join(ChildrenOf(pid));
  EXPECT_EQ(Output(0), "") << "no help text";

  // Handed over while something plays: that stops, the player stays.
  std::string wav = Media("a.wav", 3);
  // The running player takes this url, so the second start only hands it over.
  ExpectExitedWith(Start(wav), 0);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0);
  ExpectExitedWith(Start("--help"), 0);
  ASSERT_TRUE(WaitReport("error")) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid));
  EXPECT_TRUE(ChildrenOf(pid).empty()) << Join(ChildrenOf(pid));
  Post(1, 0);  // pause with nothing loaded changes nothing
  Post(0, 0);
  ASSERT_TRUE(WaitReport("closed")) << ReportsFrom(0);
  ExpectExitedWith(pid, 0);
}

TEST_F(LumivexTest, TerminationSignalsReportClosed) {
  std::string wav = Media("a.wav", 3);
  // Each round must leave no endpoint file behind, or the next round's Start would hand its url to
  // a dead endpoint instead of becoming the player.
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
  ASSERT_TRUE(WaitExit(killed).Reaped);
  // SIGKILL skips the player's cleanup, yet FindPlayerWindow must still report no player, and the
  // next start must take the stale endpoint over.
  ASSERT_TRUE(Exists(endpoint_)) << "a killed player leaves its socket file";
  EXPECT_EQ(FindPlayerWindow(kClass), 0u);

  std::string next = Media("next.wav", 3);
  pid_t pid = Start(next);
  // Errors(1): the second Start has index 1.
  ASSERT_TRUE(WaitReport("!" + next)) << ReportsFrom(0) << Errors(1);
  ASSERT_TRUE(WaitReport("playing")) << ReportsFrom(0);
  EXPECT_EQ(FindPlayerWindow(kClass), static_cast<uint32_t>(pid));
}

TEST_F(LumivexTest, ReportsTheUrlInCodePage936) {
  std::string wav = Media("\xe8\xa7\x86\xe9\xa2\x91.wav", 3);  // 视频.wav
  Start(wav);
  ASSERT_TRUE(WaitReport("!" + wav)) << ReportsFrom(0) << Errors(0);
  // WaitReport leaves cursor_ one past the match, so this is the matched datagram's raw bytes.
  std::string wire = reports_[cursor_ - 1];
  EXPECT_NE(wire.find("\xca\xd3\xc6\xb5.wav"), std::string::npos) << wire;
}

TEST_F(LumivexTest, GivesUpOnAnEndpointThatNeverAnswers) {
  // Something holds the endpoint but never takes a record: a hung player.
  int hung = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Copying at most sizeof - 1 bytes into the zeroed address keeps sun_path terminated.
  std::strncpy(address.sun_path, endpoint_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(hung, 8), 0);
  pid_t pid = Start(Media("a.wav", 1));
  // 20 s bounds the start; it must give up with exit code 1 and name kClass on stderr.
  testsupport::TExit exit = WaitExit(pid, std::chrono::seconds(20));
  close(hung);
  ASSERT_TRUE(exit.Reaped) << "the start hangs";
  EXPECT_EQ(exit.Code(), 1) << exit.Describe();
  EXPECT_NE(Errors(0).find(kClass), std::string::npos) << Errors(0);
}

TEST_F(LumivexTest, WantsExactlyOneArgument) {
  // Zero and two arguments must both exit with code 2 and leave no endpoint.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a.wav", "b.wav"}}) {
    SCOPED_TRACE(args.size());
    pid_t pid = Start(args);
    ASSERT_GT(pid, 0);
    ExpectExitedWith(pid, 2);
  }
  EXPECT_FALSE(Exists(endpoint_));
}

}  // namespace
}  // namespace castavel
