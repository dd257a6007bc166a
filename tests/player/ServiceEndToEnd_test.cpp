// The real service and the real player (null outputs) together: a copy of
// bin/castavel in a temporary directory with bin/Lumivex beside it
// (tests/support/ServiceUnderTest.h), driven over HTTP on 127.0.0.1:9527 the way a
// phone drives it, inside this test's own network namespace.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TestMedia.h"
#include "platform/PlayerEndpoint.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ServiceUnderTest.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestText.h"

namespace castavel {
namespace {

using testsupport::Exists;
using testsupport::HttpBody;
using testsupport::PercentEncode;
using testsupport::WaitGone;
using testsupport::WaitUntil;

// Same endpoint key the service and the player share.
constexpr char kClass[] = "TfmVideoPlayer_20132014";
constexpr std::chrono::milliseconds kStateWait{8000};

using playertest::WriteWav;

// Points the service under test at the built service and the built player.
testsupport::TServiceOptions WithRealPlayer() {
  testsupport::TServiceOptions options;
  options.Program = CASTAVEL_PATH;
  options.Player = LUMIVEX_PATH;
  return options;
}

class ServiceEndToEndTest : public ::testing::Test {
 protected:
  // Prepare must run before Root and RuntimeDir are used, the runtime guard before the service
  // starts, and WaitListening before the first HTTP request.
  void SetUp() override {
    if (std::string(LUMIVEX_PATH).empty())
      GTEST_SKIP() << "libmpv-dev is not installed, so bin/Lumivex was not built "
                      "(scripts/deps.sh installs it)";
    ASSERT_FALSE(std::string(CASTAVEL_PATH).empty()) << "the service is not built";
    CASTAVEL_REQUIRE_NET_NAMESPACE();
    ASSERT_TRUE(service_.Prepare());
    media_ = service_.Root() + "/media";
    ASSERT_TRUE(::mkdir(media_.c_str(), 0755) == 0);
    endpoint_ = service_.RuntimeDir() + "/" + kClass;
    // FindPlayerWindow here looks where the service and its player meet.
    runtime_ = std::make_unique<testsupport::TEnvGuard>("XDG_RUNTIME_DIR", service_.RuntimeDir());
    service_pid_ = service_.Start();
    ASSERT_GT(service_pid_, 0);
    ASSERT_TRUE(service_.WaitListening(service_pid_));
  }

  // The service must stop cleanly. The player it started is detached and may outlive it, so the
  // one found at the endpoint is handed to KillAtEnd. runtime_ is null when SetUp ended early, and
  // then no lookup runs.
  void TearDown() override {
    if (service_pid_ > 0) {
      testsupport::TExit exit = service_.Stop(service_pid_);
      EXPECT_TRUE(exit.Clean()) << exit.Describe() << "; output: " << service_.Output(service_pid_);
    }
    // The players are detached from the service: each one seen is ended.
    if (runtime_)
      if (uint32_t pid = FindPlayerWindow(kClass)) service_.KillAtEnd(static_cast<pid_t>(pid));
  }

  // Asks `path` until it answers `expected`, within the bound.
  bool WaitFor(const std::string& path, const std::string& expected,
               std::chrono::milliseconds timeout = kStateWait) {
    // Every answer is kept in last_answer_, so a timed-out wait can show what the service last
    // said.
    return WaitUntil([&] { return (last_answer_ = HttpBody(path)) == expected; }, timeout);
  }

  // The number after "<label>: " in a command's answer, as a process id.
  pid_t Command(const std::string& name, const std::string& label) {
    std::string body = HttpBody("/bin/player/" + name);
    std::string prefix = label + ": ";
    EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
    // A body shorter than 2 compares as "" and fails, rather than calling substr with an
    // out-of-range position.
    EXPECT_EQ(body.size() >= 2 ? body.substr(body.size() - 2) : "", "\r\n") << body;
    pid_t pid = static_cast<pid_t>(std::strtoul(body.c_str() + prefix.size(), nullptr, 10));
    if (pid > 0) service_.KillAtEnd(pid);
    return pid;
  }

  // Percent-encoding keeps spaces, "&" and non-ASCII bytes of the url intact in the query string.
  std::string Play(const std::string& url) { return HttpBody("/bin/player/play.do?url=" + PercentEncode(url)); }
  std::string Get(const std::string& path) { return HttpBody(path); }

  std::string Media(const std::string& name, double seconds) {
    std::string path = media_ + "/" + name;
    WriteWav(path, seconds);
    return path;
  }

  testsupport::TServiceUnderTest service_{WithRealPlayer()};
  std::unique_ptr<testsupport::TEnvGuard> runtime_;
  std::string media_, endpoint_;
  pid_t service_pid_ = -1;
  std::string last_answer_;
};

TEST_F(ServiceEndToEndTest, PlaysPausesSwitchesStopsAndCloses) {
  std::string first = Media("first.wav", 3);
  std::string second = Media("second.wav", 3);
  // With no player yet, status reads "closed" and stop.do names pid 0.
  EXPECT_EQ(Get("/bin/player/status.do"), "closed");
  EXPECT_EQ(Get("/bin/player/stop.do"), "STOP: 0\r\n");

  EXPECT_EQ(Play(first), "OK\r\n" + first + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + first)) << last_answer_;

  pid_t pid = Command("pause.do", "PAUSE");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "paused " + first)) << last_answer_;
  // Pausing again reaches the same player and toggles it back to playing.
  EXPECT_EQ(Command("pause.do", "PAUSE"), pid);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + first)) << last_answer_;

  // A second play.do while playing changes what plays, in the same player.
  EXPECT_EQ(Play(second), "OK\r\n" + second + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/current.do", second)) << last_answer_;
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + second)) << last_answer_;
  // After switching urls, stop goes to the same pid that paused.
  EXPECT_EQ(Command("stop.do", "STOP"), pid);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "stopped")) << last_answer_;

  EXPECT_EQ(Command("close.do", "CLOSE"), pid);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "closed")) << last_answer_;
  EXPECT_TRUE(WaitGone(pid, std::chrono::seconds(5))) << "the player process is gone";
  EXPECT_FALSE(Exists(endpoint_)) << "the endpoint file is removed";
  // Once the player is gone, close.do again answers pid 0.
  EXPECT_EQ(Get("/bin/player/close.do"), "CLOSE: 0\r\n");
}

TEST_F(ServiceEndToEndTest, TheEndOfTheFileReportsStopped) {
  std::string wav = Media("short.wav", 1);
  Play(wav);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + wav)) << last_answer_;
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "stopped")) << last_answer_;
  // A player whose file ended still answers commands.
  EXPECT_GT(Command("stop.do", "STOP"), 0) << "the player stays";
}

TEST_F(ServiceEndToEndTest, AUrlLikeAnOptionPlaysNothing) {
  // "--help" reaches the player as a url: status turns "error", current.do keeps it, and the
  // player stays.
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
  // The player must not have started any process for the option-like url.
  EXPECT_TRUE(testsupport::ChildrenOf(pid).empty())
      << "the player started something:" << testsupport::Join(testsupport::ChildrenOf(pid));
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
  ASSERT_TRUE(WaitGone(killed, std::chrono::seconds(5)));
  // The killed player's socket file remains, yet stop.do must answer 0 and the next play must
  // start a new player with a different pid.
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
