// The main form's logic and the player command group in-process: the report handler,
// the six commands dispatched through a host's route tree (nothing listens), the
// splash timer and the tray menu's actions.
#include "shell/UMain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/PlayerEndpoint.h"
#include "platform/TextCodec.h"
#include "ShellTestSupport.h"
#include "tests/support/TestText.h"

namespace castavel {
namespace {

using shelltest::TEnvGuard;
using shelltest::TempDir;
using testsupport::Printable;

// Expected code page 936 texts are built with the same conversion the player code uses, so the
// cases compare bytes and do not depend on how this source file is encoded.
std::string Gbk(const std::string& utf8) { return Utf8ToAnsiOrEmpty(utf8); }

// Copies out only what the tests check, so the TResponse can end inside Request.
struct TAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// A host in a temporary directory with the player group under "/bin", as the main
// form builds it, but without listening: requests go straight to the route tree.
class PlayerCommandsTest : public ::testing::Test {
 protected:
  // Order matters: the runtime directory must exist and XDG_RUNTIME_DIR must name it before any
  // command looks for the player endpoint, whose path the endpoint tests build from runtime_.
  // mkdir fails if the directory already exists, which a fresh TempDir rules out.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    runtime_ = dir_.Path() + "/run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    runtime_guard_ = std::make_unique<TEnvGuard>("XDG_RUNTIME_DIR", runtime_);
    // The player state lives for the whole process; every test starts from scratch.
    ClearPlayerState();
    // The state is cleared before the home is built and the group registered, because
    // SetUpSetsClosedAndTheProgramBesideTheService finds "closed" and the player program set after
    // SetUp, and both empty after a clear.
    home_ = std::make_unique<THome>(dir_.Path() + "/");
    RegisterItem<TLinuxItem_Player>(*home_->Linux->Root, kPlayerGroupName);
    home_->Linux->SetPrefix(kRoutePrefix);
  }

  // The home goes first, the reverse of SetUp, and the clear after it leaves no player state for
  // the next test in the process.
  void TearDown() override {
    home_.reset();
    ClearPlayerState();
  }

  // kind: 0 GET, 1 POST. `query` is still percent-encoded, as on the wire.
  TAnswer Request(const std::string& path, const std::string& query = {}, int kind = 0,
                  const std::string& form = {}) {
    // query and form are stored as separate raw texts; PlayAnswers shows that a POST whose url
    // sits only in the form still answers "[url] is null.".
    TRequest request(*home_);
    request.SetPath(path);
    request.QueryParams.SetText(query);
    request.FormParams.SetText(form);
    TResponse response;
    // The request never passes through a socket, so no port is bound and nothing listens.
    home_->Linux->Dispatch(static_cast<uint8_t>(kind), request, response);
    TAnswer answer;
    answer.Status = response.Status;
    // PlayAnswers expects this to stay empty, as the player handlers add no Content-Type of their
    // own.
    answer.ContentType = response.GetHeader("Content-Type");
    answer.Body = response.GetBodyText();
    return answer;
  }

  // Both helpers use GET; StatusAndCurrentHaveNoLineEnd covers POST.
  std::string Status() { return Request("/bin/player/status.do").Body; }
  std::string Current() { return Request("/bin/player/current.do").Body; }

  // Feeds a datagram straight to the form's report handler as if it came from host:40000. host is
  // plain text here, so cases can pass things that are not addresses, such as "localhost".
  void Report(const std::string& data, const std::string& host = "127.0.0.1") {
    form_.PlayerReport(messenger_, TSenderItem{host, "40000", data});
  }

  // dir_ is declared first so it is destroyed last, after the home built inside it.
  TempDir dir_;
  std::string runtime_;
  // Puts XDG_RUNTIME_DIR back when the fixture is destroyed.
  std::unique_ptr<TEnvGuard> runtime_guard_;
  std::unique_ptr<THome> home_;
  // Members start in declaration order, so loop_ exists before form_ is built on it.
  TEventLoop loop_;
  TfmIndex form_{loop_, ""};
  // Only passed to PlayerReport as the receiving side; no test sends anything through it.
  TSender messenger_{kMessengerDefaultPort};
};

// One scenario: reports fed in order, then the exact bodies expected from status.do and
// current.do.
struct TReportCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> reports;  // sender host, data
  std::string status;   // status.do
  std::string current;  // current.do
};

TEST_F(PlayerCommandsTest, StatusAndCurrentFollowTheReports) {
  // The length argument keeps the embedded NUL; without it the literal would stop at the NUL.
  // "paused" (6) + NUL (1) + "junk" (4) = 11, "!b.flv\0c.flv" is 6+1+5 = 12, and the NUL plus
  // "playing" is 1+7 = 8.
  const std::string nul_status("paused\0junk", 11);
  const std::string nul_item("!b.flv\0c.flv", 12);
  const std::string leading_nul("\0playing", 8);
  const std::vector<TReportCase> cases = {
      {"before any report", {}, "closed", ""},
      {"playing and an item", {{"127.0.0.1", "playing"}, {"127.0.0.1", "!movie.flv"}},
       "playing movie.flv", "movie.flv"},
      {"item first, then playing", {{"127.0.0.1", "!movie.flv"}, {"127.0.0.1", "playing"}},
       "playing movie.flv", "movie.flv"},
      {"paused without an item", {{"127.0.0.1", "paused"}}, "paused ", ""},
      {"other letter case is another text", {{"127.0.0.1", "Playing"}, {"127.0.0.1", "!a.flv"}},
       "Playing", "a.flv"},
      {"any other status as it came", {{"127.0.0.1", "!a.flv"}, {"127.0.0.1", "stopped"}},
       "stopped", "a.flv"},
      {"\"!\" alone empties the item",
       {{"127.0.0.1", "playing"}, {"127.0.0.1", "!a.flv"}, {"127.0.0.1", "!"}}, "playing ", ""},
      {"empty datagram changes nothing",
       {{"127.0.0.1", "playing"}, {"127.0.0.1", "!a.flv"}, {"127.0.0.1", ""}},
       "playing a.flv", "a.flv"},
      {"only an empty datagram", {{"0.0.0.0", ""}}, "closed", ""},
      {"status cut at NUL", {{"127.0.0.1", "!a.flv"}, {"127.0.0.1", nul_status}}, "paused a.flv",
       "a.flv"},
      {"item cut at NUL", {{"127.0.0.1", "playing"}, {"127.0.0.1", nul_item}}, "playing b.flv",
       "b.flv"},
      {"NUL first gives an empty status", {{"127.0.0.1", "playing"}, {"127.0.0.1", leading_nul}},
       "", ""},
      {"two reports joined by a sender are one status",
       {{"127.0.0.1", "playing!a.flv"}}, "playing!a.flv", ""},
      {"code page 936 item", {{"127.0.0.1", "playing"}, {"127.0.0.1", "!" + Gbk("电影 01.flv")}},
       "playing " + Gbk("电影 01.flv"), Gbk("电影 01.flv")},
      {"any loopback address counts", {{"127.0.0.2", "playing"}, {"127.255.0.1", "!x.flv"}},
       "playing x.flv", "x.flv"},
      {"a LAN sender is dropped", {{"192.168.1.20", "playing"}, {"192.168.1.20", "!evil.flv"}},
       "closed", ""},
      {"a LAN sender cannot change a loopback report",
       {{"127.0.0.1", "paused"}, {"10.0.0.7", "playing"}, {"10.0.0.7", "!"}}, "paused ", ""},
      {"the any address is not loopback", {{"0.0.0.0", "playing"}}, "closed", ""},
      {"a host that is not an address is dropped", {{"localhost", "playing"}}, "closed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case repeats SetUp's steps, so every scenario starts from "closed" with no item.
    ClearPlayerState();
    home_.reset();
    home_ = std::make_unique<THome>(dir_.Path() + "/");
    RegisterItem<TLinuxItem_Player>(*home_->Linux->Root, kPlayerGroupName);
    home_->Linux->SetPrefix(kRoutePrefix);
    for (const auto& [host, data] : c.reports) Report(data, host);
    EXPECT_EQ(Printable(Status()), Printable(c.status));
    EXPECT_EQ(Printable(Current()), Printable(c.current));
    // The combined getter must agree with the two separate ones for every case.
    auto [status, current] = PlayerStatusAndCurrent();
    EXPECT_EQ(PlayerStatus(), status);
    EXPECT_EQ(PlayerCurrent(), current);
  }
}

TEST_F(PlayerCommandsTest, SetUpSetsClosedAndTheProgramBesideTheService) {
  EXPECT_EQ(PlayerStatus(), "closed");
  EXPECT_EQ(PlayerCurrent(), "");
  EXPECT_EQ(PlayerExe(), WideToAnsi(AppPath()) + "bin/Lumivex");
  // A clear empties the status rather than restoring "closed"; only registering the group sets
  // that.
  ClearPlayerState();
  EXPECT_EQ(PlayerStatus(), "");
  EXPECT_EQ(PlayerExe(), "");
}

// The cases show every answer is 200. The url name matches in any letter case and the first of two
// wins. The value is percent-decoded with "+" as a blank, so "url=%2Fvideos%2Fa.flv" gives
// "OK\r\n/videos/a.flv\r\n". UTF-8 is converted to code page 936, and invalid UTF-8 such as %FF%FE
// counts as a missing url.
TEST_F(PlayerCommandsTest, PlayAnswers) {
  // No bin/Lumivex lies beside the test program: play.do answers OK all the same.
  struct TCase {
    const char* name;
    int kind;
    std::string query, form, body;
  };
  const std::vector<TCase> cases = {
      {"no url", 0, "", "", "[url] is null.\r\n"},
      {"empty url", 0, "url=", "", "[url] is null.\r\n"},
      {"other parameters only", 0, "file=a.flv", "", "[url] is null.\r\n"},
      {"invalid UTF-8 decodes to nothing", 0, "url=%FF%FE", "", "[url] is null.\r\n"},
      {"percent-encoded path", 0, "url=%2Fvideos%2Fa.flv", "", "OK\r\n/videos/a.flv\r\n"},
      {"plus is a blank", 0, "url=a+b.flv", "", "OK\r\na b.flv\r\n"},
      {"name in any letter case", 0, "URL=a.flv", "", "OK\r\na.flv\r\n"},
      {"first of two", 0, "url=a.flv&url=b.flv", "", "OK\r\na.flv\r\n"},
      {"UTF-8 becomes code page 936", 0, "url=%E7%94%B5%E5%BD%B1.flv", "",
       "OK\r\n" + Gbk("电影.flv") + "\r\n"},
      {"POST reads the query", 1, "url=a.flv", "", "OK\r\na.flv\r\n"},
      {"POST with the url in the body only", 1, "", "url=a.flv", "[url] is null.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAnswer answer = Request("/bin/player/play.do", c.query, c.kind, c.form);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(Printable(answer.Body), Printable(c.body));
    EXPECT_EQ(answer.ContentType, "") << "the host's preset type stays";
  }
}

TEST_F(PlayerCommandsTest, CommandsAnswerZeroWithoutAPlayer) {
  const std::string endpoint = runtime_ + "/" + kPlayerWindowClass;
  // Each command must answer 0 both when no socket file exists and when one exists but nobody
  // listens.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "socket file of a dead player" : "no endpoint");
    if (stale) {
      // Bound and closed without removing the file: nobody answers there.
      TPlayerEndpointServer dead(endpoint);
      ASSERT_EQ(dead.Listen(), TPlayerEndpointServer::TListenResult::Listening);
      ASSERT_EQ(rename(endpoint.c_str(), (endpoint + ".keep").c_str()), 0);
      dead.Close();
      ASSERT_EQ(rename((endpoint + ".keep").c_str(), endpoint.c_str()), 0);
    }
    for (int kind : {0, 1}) {
      EXPECT_EQ(Request("/bin/player/stop.do", "", kind).Body, "STOP: 0\r\n");
      EXPECT_EQ(Request("/bin/player/pause.do", "", kind).Body, "PAUSE: 0\r\n");
      EXPECT_EQ(Request("/bin/player/close.do", "", kind).Body, "CLOSE: 0\r\n");
    }
  }
}

TEST_F(PlayerCommandsTest, CommandsReachTheEndpointWithTheirRecords) {
  // The test process listens on the endpoint path itself, so a command's answer carries this
  // process's pid.
  TPlayerEndpointServer player(runtime_ + "/" + kPlayerWindowClass);
  ASSERT_EQ(player.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  std::vector<std::string> records;
  player.OnRecord = [&records](const TPlayerRecord& record) {
    records.push_back(FormatPlayerMessage(record.Message, record.WParam, record.LParam));
    return false;
  };
  const std::string pid = std::to_string(getpid());
  struct TCase {
    const char* path;
    std::string body, record;
  };
  const std::vector<TCase> cases = {
      {"/bin/player/stop.do", "STOP: " + pid + "\r\n", "3038 1 1\n"},
      {"/bin/player/pause.do", "PAUSE: " + pid + "\r\n", "3038 1 0\n"},
      {"/bin/player/close.do", "CLOSE: " + pid + "\r\n", "3038 0 0\n"},
  };
  for (const auto& c : cases) {
    for (int kind : {0, 1}) {
      SCOPED_TRACE(std::string(c.path) + (kind == 0 ? " GET" : " POST"));
      // Cleared each time, so exactly one record per request is checked, GET and POST alike.
      records.clear();
      EXPECT_EQ(Request(c.path, "", kind).Body, c.body);
      // The connections wait in the backlog; the player reads them now.
      player.Drain();
      EXPECT_EQ(records, std::vector<std::string>{c.record});
    }
  }
}

// Anything that is not an exact command path gets the group's HTML listing, including the group
// path with or without "/" and command names in another letter case. So command names are matched
// by case, unlike the url parameter name, and the url query is ignored here.
TEST_F(PlayerCommandsTest, OtherPathsUnderTheGroupGetItsListing) {
  for (const char* path : {"/bin/player/", "/bin/player", "/bin/player/PLAY.DO",
                           "/bin/player/Status.do"}) {
    SCOPED_TRACE(path);
    TAnswer answer = Request(path, "url=a.flv");
    EXPECT_EQ(answer.Status, 200);
    // rfind from position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(answer.Body.rfind("<!DOCTYPE html>", 0), 0u) << answer.Body;
    for (const char* name : {"play.do", "stop.do", "pause.do", "status.do", "current.do", "close.do"})
      EXPECT_NE(answer.Body.find(std::string(">") + name + "</a>"), std::string::npos) << name;
  }
}

// Unlike play.do and the other commands, these bodies carry no trailing "\r\n".
TEST_F(PlayerCommandsTest, StatusAndCurrentHaveNoLineEnd) {
  Report("playing");
  Report("!a.flv");
  for (int kind : {0, 1}) {
    EXPECT_EQ(Request("/bin/player/status.do", "", kind).Body, "playing a.flv");
    EXPECT_EQ(Request("/bin/player/current.do", "", kind).Body, "a.flv");
  }
}

// ---- the form's handlers that need no network ----

TEST(MainFormTest, SplashHidesOnceAndExitCloses) {
  // The first form has no hooks set, so hiding and exit must not depend on OnHide or OnClose.
  TEventLoop loop;
  TfmIndex form(loop);
  int hidden = 0;
  int closed = 0;
  EXPECT_TRUE(form.Visible);
  form.tmHideTimer();  // no hooks yet: nothing to call
  EXPECT_FALSE(form.Visible);
  form.nuiExitClick();

  // A second timer call must leave the form hidden and must not call OnHide again.
  TfmIndex second(loop);
  second.OnHide = [&hidden] { ++hidden; };
  second.OnClose = [&closed] { ++closed; };
  second.tmHideTimer();
  second.tmHideTimer();
  EXPECT_FALSE(second.Visible);
  EXPECT_EQ(hidden, 1) << "the splash never comes back";
  second.nuiExitClick();
  EXPECT_EQ(closed, 1);
}

TEST(MainFormTest, StatusItemOpensTheIndexPage) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string opened = dir.Path() + "/opened";
  // A stand-in for the desktop's opener, found on PATH.
  ASSERT_TRUE(shelltest::WriteFile(dir.Path() + "/xdg-open",
                                   "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + opened +
                                       ".tmp\" && mv \"" + opened + ".tmp\" \"" + opened + "\"\n",
                                   0755));
  {
    // Scoped so PATH is restored before the part without an opener.
    TEnvGuard path("PATH", dir.Path() + ":/usr/bin:/bin");
    TEventLoop loop;
    TfmIndex form(loop);
    form.nuiStatusClick();
  }
  // The opener may finish after the form and loop are gone, so the check polls for the file
  // instead of reading it at once.
  ASSERT_TRUE(shelltest::WaitUntil([&] { return shelltest::Exists(opened); }))
      << "xdg-open was not started";
  // Exactly one argument: the index page's address.
  EXPECT_EQ(shelltest::ReadFile(opened), "1|http://127.0.0.1:9527/bin/index.do");

  // Without an opener nothing happens, and nothing fails.
  TEnvGuard path("PATH", dir.Path() + "/nothing-here");
  // Only the absence of a crash is checked: no opener is on PATH and nothing is waited for.
  TEventLoop loop;
  TfmIndex form(loop);
  form.nuiStatusClick();
}

}  // namespace
}  // namespace castavel
