// The real service tells its standard error what happens (the event log, the failures
// a user must see, nothing per request) and handles home.xml with care: a dangling
// link creates nothing, an oversized or broken file is left alone and the built-in
// defaults are used. Each test process has its own network namespace.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ServiceUnderTest.h"
#include "tests/support/TestFiles.h"

namespace castavel {
namespace {

using testsupport::TServiceOptions;
using testsupport::TServiceUnderTest;

// Player names the program copied in as the player. The empty default leaves none in place, which
// the missing-player test relies on.
TServiceOptions Options(const char* player = "") {
  TServiceOptions options;
  options.Program = CASTAVEL_PATH;
  options.Player = player;
  return options;
}

// Counts newline characters, so a text without a final newline counts one line fewer than it
// shows.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ServiceSaysTest : public ::testing::Test {
 protected:
  // When this skips the test, a subclass's SetUp still goes on after the call, which is why
  // HomeXmlTest checks IsSkipped.
  void SetUp() override { CASTAVEL_REQUIRE_NET_NAMESPACE(); }

  // Waits until the copy's stderr holds `part`.
  testing::AssertionResult WaitStderr(TServiceUnderTest& service, pid_t pid, const std::string& part) {
    // Polls until the part appears. On timeout the failure carries the whole stderr so far.
    if (testsupport::WaitUntil([&] { return Contains(service.Stderr(pid), part); }))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no \"" << part << "\" on stderr: " << service.Stderr(pid);
  }
};

TEST_F(ServiceSaysTest, EventLogLinesGoToStderrAndRequestsAddNothing) {
  TServiceUnderTest service(Options(FAKE_LUMIVEX_PATH));
  ASSERT_TRUE(service.Prepare());
  pid_t pid = service.Start();
  ASSERT_TRUE(service.WaitListening(pid));
  // regex_match needs the whole stderr to be this one line: a bracketed timestamp, the event, and
  // a single LF. Any extra output keeps the wait from succeeding.
  const std::regex listening(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[ServerEvent\] Listening On 9527\n)");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::regex_match(service.Stderr(pid), listening); }))
      << service.Stderr(pid);
  // A status, the index, an unknown path and a command are requested, and their bodies are
  // ignored. Only their effect on stderr is checked.
  for (const char* target : {"/bin/player/status.do", "/bin/index.do", "/bin/nothing", "/bin/player/stop.do"})
    service.Body(target);
  EXPECT_TRUE(service.SendReport("playing"));
  // The trailing blank is the status followed by an empty item. Seeing it means the report was
  // handled before the line count is taken.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return service.Body("/bin/player/status.do") == "playing "; }));
  EXPECT_EQ(Lines(service.Stderr(pid)), 1u) << service.Stderr(pid);

  EXPECT_TRUE(service.Stop(pid).Clean());
  // regex_search with $ needs the STOP line to be the last thing written.
  EXPECT_TRUE(std::regex_search(service.Stderr(pid), std::regex(R"(\] \[ServerEvent\] STOP\.\n$)")))
      << service.Stderr(pid);
}

TEST_F(ServiceSaysTest, PortsTakenAreNamedWithTheReason) {
  struct Case {
    const char* name;
    int type;
    std::string line;
  } const cases[] = {
      {"TCP 9527 listened on by another program", SOCK_STREAM,
       "castavel: cannot listen on TCP port 9527: Address already in use\n"},
      {"UDP 9527 bound by another program", SOCK_DGRAM,
       "castavel: cannot bind UDP port 9527 for the player's reports: Address already in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The socket is bound to INADDR_ANY, so it conflicts with the service whether the service
    // binds loopback or any address.
    int taken = socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
    // Connections of earlier tests may linger in TIME_WAIT on 9527.
    int on = 1;
    ASSERT_EQ(setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address = testsupport::Loopback(9527);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Only TCP needs listen(). A bound UDP socket already holds the port.
    if (c.type == SOCK_STREAM) {
      ASSERT_EQ(listen(taken, 1), 0);
    }

    TServiceUnderTest service(Options(FAKE_LUMIVEX_PATH));
    ASSERT_TRUE(service.Prepare());
    pid_t pid = service.Start();
    // The line names the protocol, the port, what the port is for and the system's reason text.
    EXPECT_TRUE(WaitStderr(service, pid, c.line));
    // It goes on running with what it has, and stops cleanly.
    EXPECT_TRUE(testsupport::Alive(pid));
    EXPECT_TRUE(service.Stop(pid).Clean()) << service.Output(pid);
    // find equals rfind only when the line occurs once, or not at all, and WaitStderr has already
    // ruled out not at all.
    EXPECT_EQ(service.Stderr(pid).find(c.line), service.Stderr(pid).rfind(c.line)) << "said once";
    // Closed only after the service has stopped, so the next case finds the port free to take
    // again.
    close(taken);
  }
}

TEST_F(ServiceSaysTest, AMissingPlayerIsNamed) {
  TServiceUnderTest service(Options());  // no bin/Lumivex
  ASSERT_TRUE(service.Prepare());
  pid_t pid = service.Start();
  ASSERT_TRUE(service.WaitListening(pid));
  // play.do answers OK with the decoded url even though the player cannot start. The reason then
  // goes to stderr with the full path and the system's text.
  EXPECT_EQ(service.Body("/bin/player/play.do?url=%2Fmedia%2Fa.wav"), "OK\r\n/media/a.wav\r\n");
  EXPECT_TRUE(WaitStderr(service, pid,
                         "castavel: cannot start the player " + service.BinDir() +
                             "/Lumivex: No such file or directory\n"));
}

TEST_F(ServiceSaysTest, ASecondCopySaysAlreadyRunningAndExitsZero) {
  TServiceUnderTest service(Options(FAKE_LUMIVEX_PATH));
  ASSERT_TRUE(service.Prepare());
  pid_t first = service.Start();
  ASSERT_TRUE(service.WaitListening(first));
  // Started while the first copy listens. It must exit with status zero, print exactly one line
  // and leave the first copy running.
  pid_t second = service.Start();
  testsupport::TExit exit = service.WaitExit(second);
  EXPECT_TRUE(exit.Clean()) << exit.Describe();
  EXPECT_EQ(service.Stderr(second), "castavel: already running\n");
  EXPECT_TRUE(testsupport::Alive(first));
}

// ---- home.xml ----

// What a start made of home.xml: the event log's first line arrives on UDP 1980 only
// when the built-in defaults (or the default file) are used.
class HomeXmlTest : public ServiceSaysTest {
 protected:
  void SetUp() override {
    ServiceSaysTest::SetUp();
    // A skip in the base SetUp returns only from that call, so this check stops the fixture from
    // preparing a service.
    if (IsSkipped()) return;
    service_ = std::make_unique<TServiceUnderTest>(Options(FAKE_LUMIVEX_PATH));
    ASSERT_TRUE(service_->Prepare());
  }

  // Starts the copy and waits until it listens and its event log reached 1980.
  pid_t StartOnDefaults() {
    // Only datagrams after this index count, so a Listening line from an earlier start in the same
    // test does not satisfy the wait.
    size_t from = service_->Datagrams().size();
    pid_t pid = service_->Start();
    EXPECT_TRUE(service_->WaitListening(pid));
    // On UDP the event-log line ends in CRLF, unlike the LF on stderr. Its arrival at the default
    // port shows that no other log destination was loaded.
    EXPECT_TRUE(service_->WaitDatagram(testsupport::kEventLogPort, R"(.*Listening On 9527\r\n)", from))
        << service_->DescribeDatagrams();
    return pid;
  }

  std::unique_ptr<TServiceUnderTest> service_;
};

TEST_F(HomeXmlTest, ADanglingLinkCreatesNothing) {
  // Neither the target nor its elsewhere directory exists, so the link dangles.
  std::string target = service_->Root() + "/elsewhere/home.xml";
  ASSERT_EQ(symlink(target.c_str(), service_->HomeXmlPath().c_str()), 0);
  pid_t pid = StartOnDefaults();
  // The missing directory was not created, so the service neither made the link's target nor wrote
  // through the link.
  EXPECT_FALSE(testsupport::Exists(service_->Root() + "/elsewhere"));
  struct stat info {};
  // lstat examines the link itself; stat would follow it and fail on the missing target.
  ASSERT_EQ(lstat(service_->HomeXmlPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
  EXPECT_TRUE(WaitStderr(*service_, pid,
                         "castavel: cannot read " + service_->HomeXmlPath() +
                             "; built-in defaults used: No such file or directory\n"));
}

TEST_F(HomeXmlTest, AFileOverOneMebibyteIsLeftAloneAndDefaultsAreUsed) {
  // Well-formed, and when loaded it would send the event log elsewhere.
  std::string xml = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>\r\n"
                    "  <log protocol=\"UDP\" port=\"2000\" host=\"127.0.0.1\">{open}</log>\r\n";
  while (xml.size() <= 1024 * 1024) xml += "  <pad>0123456789abcdef0123456789abcdef</pad>\r\n";
  // The padding stops at the first size above 1048576 bytes. The closing tag keeps the file
  // well-formed, so only its size can keep it from loading, and loading it would have moved the
  // event log to port 2000.
  xml += "</home>\r\n";
  ASSERT_TRUE(testsupport::WriteFile(service_->HomeXmlPath(), xml));
  pid_t pid = StartOnDefaults();
  EXPECT_TRUE(WaitStderr(*service_, pid,
                         "castavel: " + service_->HomeXmlPath() +
                             " is larger than 1048576 bytes and was not loaded; built-in defaults used\n"));
  EXPECT_TRUE(service_->Stop(pid).Clean());
  // Compared byte for byte after the stop, so any rewrite on start or on exit is caught.
  EXPECT_EQ(testsupport::ReadFile(service_->HomeXmlPath()), xml) << "the file was changed";
}

TEST_F(HomeXmlTest, ABrokenFileGetsOneLineAndIsLeftAlone) {
  struct Case {
    const char* name;
    // The text expected after "castavel: " and the path, including the final newline.
    std::string line;  // after "castavel: " + the path
  } const cases[] = {
      {"not well-formed", " is not well-formed XML; built-in defaults used\n"},
      {"a folder", " is not a regular file; built-in defaults used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One closing tag too many, then a tag: the one thing the forgiving parser refuses.
    std::string broken = "<home><log port=\"2000\" host=\"127.0.0.1\"/></home></home><after/>";
    // The folder case puts a directory where home.xml goes, which the service must refuse for not
    // being a regular file.
    if (std::string(c.name) == "a folder")
      ASSERT_EQ(mkdir(service_->HomeXmlPath().c_str(), 0755), 0);
    else
      ASSERT_TRUE(testsupport::WriteFile(service_->HomeXmlPath(), broken));
    pid_t pid = StartOnDefaults();
    EXPECT_TRUE(WaitStderr(*service_, pid, "castavel: " + service_->HomeXmlPath() + c.line));
    EXPECT_TRUE(service_->Stop(pid).Clean());
    // Each case removes what it made, so the next one starts with no home.xml. rmdir fails on a
    // non-empty directory, so it also shows that nothing was written inside the folder.
    if (std::string(c.name) == "a folder") {
      EXPECT_EQ(rmdir(service_->HomeXmlPath().c_str()), 0);
    } else {
      EXPECT_EQ(testsupport::ReadFile(service_->HomeXmlPath()), broken);
      EXPECT_EQ(unlink(service_->HomeXmlPath().c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace castavel
