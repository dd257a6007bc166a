// The real service with the real player (null outputs): what status.do and current.do
// tell a phone when urls hold characters beyond GBK, when a url cannot be played, and
// when the player dies. Each test process has its own network namespace, so the fixed
// ports are the test's own.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/PlayerEndpoint.h"
#include "tests/player/TestMedia.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ServiceUnderTest.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestText.h"

namespace castavel {
namespace {

using testsupport::PercentEncode;

constexpr char kClass[] = "TfmVideoPlayer_20132014";

class ServiceReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CASTAVEL_REQUIRE_NET_NAMESPACE();
    if (std::string(LUMIVEX_PATH).empty())
      GTEST_SKIP() << "libmpv-dev is not installed, so bin/Lumivex was not built";
    testsupport::TServiceOptions options;
    options.Program = CASTAVEL_PATH;
    options.Player = LUMIVEX_PATH;
    service_ = std::make_unique<testsupport::TServiceUnderTest>(options);
    ASSERT_TRUE(service_->Prepare());
    media_ = service_->Root() + "/media";
    ASSERT_EQ(mkdir(media_.c_str(), 0755), 0);
    // The player's endpoint lives there; FindPlayerWindow looks there too.
    runtime_ = std::make_unique<testsupport::TEnvGuard>("XDG_RUNTIME_DIR", service_->RuntimeDir());
    pid_ = service_->Start();
    ASSERT_TRUE(service_->WaitListening(pid_)) << service_->Output(pid_);
  }

  void TearDown() override {
    // Players are detached from the service; the namespace's end takes them too.
    if (service_) {
      if (uint32_t player = FindPlayerWindow(kClass)) {
        service_->KillAtEnd(static_cast<pid_t>(player));
      }
    }
  }

  std::string Media(const std::string& name, double seconds = 60) {
    std::string path = media_ + "/" + name;
    playertest::WriteWav(path, seconds);
    EXPECT_TRUE(testsupport::Exists(path)) << path;
    return path;
  }

  std::string Play(const std::string& url) {
    return service_->Body("/bin/player/play.do?url=" + PercentEncode(url));
  }

  // Asks `path` until it answers `expected`.
  testing::AssertionResult WaitFor(const std::string& path, const std::string& expected) {
    std::string last;
    if (testsupport::WaitUntil([&] { return (last = service_->Body(path)) == expected; }))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << path << " answered \"" << last << "\", not \""
                                       << expected << "\"\n" << service_->Output(pid_);
  }

  std::unique_ptr<testsupport::TServiceUnderTest> service_;
  std::unique_ptr<testsupport::TEnvGuard> runtime_;
  std::string media_;
  pid_t pid_ = -1;
};

TEST_F(ServiceReportsTest, UrlsBeyondGbkReachThePlayerAndComeBackIntact) {
  // The player opens each file only under its exact name, so "playing" proves that
  // the url reached it intact.
  for (const char* name : {"emoji\xF0\x9F\x98\x80.wav", "\xED\x95\x9C\xEA\xB5\xAD.wav",
                           "\xE7\x94\xB5\xE5\xBD\xB1 01.wav"}) {
    SCOPED_TRACE(name);
    std::string url = Media(name);
    EXPECT_EQ(Play(url), "OK\r\n" + url + "\r\n");
    EXPECT_TRUE(WaitFor("/bin/player/status.do", "playing " + url));
    EXPECT_EQ(service_->Body("/bin/player/current.do"), url);
  }
}

TEST_F(ServiceReportsTest, UrlsThePlayerCannotPlayReadErrorAndTheNextGoodOnePlays) {
  std::string empty_folder = media_ + "/empty";
  ASSERT_EQ(mkdir(empty_folder.c_str(), 0755), 0);
  // A bound TCP socket that does not listen: connecting to it is refused.
  int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = testsupport::Loopback(0);
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::LocalPortOf(refusing)) +
                        "/film.wav";
  std::string text_file = media_ + "/notes.wav";
  ASSERT_TRUE(testsupport::WriteFile(text_file, "just some text, not a sound\n"));

  struct Case {
    const char* name;
    std::string url;
  } const cases[] = {
      {"missing file", media_ + "/missing.wav"},
      {"folder without media", empty_folder},
      {"refused address", refused},
      {"text file", text_file},
  };
  std::string good = Media("good.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Play(c.url), "OK\r\n" + c.url + "\r\n");
    EXPECT_TRUE(WaitFor("/bin/player/current.do", c.url));
    EXPECT_TRUE(WaitFor("/bin/player/status.do", "error"));
    // The player says why on the standard error it shares with the service.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      return service_->Stderr(pid_).find("Lumivex: cannot play " + c.url + ": ") != std::string::npos;
    })) << service_->Stderr(pid_);
    EXPECT_EQ(Play(good), "OK\r\n" + good + "\r\n");
    EXPECT_TRUE(WaitFor("/bin/player/status.do", "playing " + good));
  }
  close(refusing);
}

TEST_F(ServiceReportsTest, AKilledPlayerReadsClosed) {
  std::string url = Media("long.wav");
  Play(url);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + url));
  pid_t player = static_cast<pid_t>(FindPlayerWindow(kClass));
  ASSERT_GT(player, 0);

  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(player, SIGKILL), 0);
  EXPECT_TRUE(WaitFor("/bin/player/status.do", "closed"));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    killed_at);
  RecordProperty("closed_after_ms", static_cast<int>(took.count()));
  EXPECT_EQ(service_->Body("/bin/player/current.do"), url) << "the last item stays";
}

// Stopping the service leaves the player playing; the next copy finds it at its
// endpoint, takes its state from its reports and watches it like one it started.
TEST_F(ServiceReportsTest, ARestartedServicePicksUpThePlayingPlayer) {
  std::string url = Media("long.wav");
  Play(url);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + url));
  pid_t player = static_cast<pid_t>(FindPlayerWindow(kClass));
  ASSERT_GT(player, 0);

  EXPECT_TRUE(service_->Stop(pid_).Clean()) << service_->Output(pid_);
  EXPECT_TRUE(testsupport::Alive(player)) << "stopping the service ended the player";
  pid_ = service_->Start();
  ASSERT_TRUE(service_->WaitListening(pid_)) << service_->Output(pid_);
  EXPECT_TRUE(WaitFor("/bin/player/status.do", "playing " + url));

  ASSERT_EQ(kill(player, SIGKILL), 0);
  EXPECT_TRUE(WaitFor("/bin/player/status.do", "closed"));
}

}  // namespace
}  // namespace castavel
