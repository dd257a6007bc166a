// The real castavel end to end (tests/support/ServiceUnderTest.h): a copy of the built
// program runs from a temporary directory (home.xml lands beside it) with its own
// runtime directory, inside this test's own network namespace; the test listens on UDP
// 127.0.0.1:1980 (event log) and :19800 (process trace), speaks HTTP to 127.0.0.1:9527,
// reports on UDP 9527 like the player does, and puts a recording stand-in at bin/Lumivex.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ServiceUnderTest.h"
#include "tests/support/TestText.h"

namespace castavel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using shelltest::ReadFile;
using testsupport::Alive;
using testsupport::BoundWaits;
using testsupport::DescribeFds;
using testsupport::FdsOf;
using testsupport::HttpBody;
using testsupport::HttpExchange;
using testsupport::HttpGet;
using testsupport::Join;
using testsupport::kEventLogPort;
using testsupport::kServicePort;
using testsupport::kTracePort;
using testsupport::Loopback;
using testsupport::PercentEncode;
using testsupport::Printable;
using testsupport::TDatagram;
using testsupport::TUdpListener;
using testsupport::UdpPortsOf;
using testsupport::WaitUntil;
using testsupport::ZombieChildrenOf;

// Bounds each wait on the service; no single wait may take longer than this.
constexpr auto kPatience = 10s;  // any single wait on the service
// The player endpoint is the file of this name in the runtime directory.
constexpr char kClass[] = "TfmVideoPlayer_20132014";

// Used with regex_match, so each pattern must cover a whole datagram, including its closing CRLF.
const char* const kListening =
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ServerEvent\] Listening On 9527\r\n)";
const char* const kStop = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ServerEvent\] STOP\.\r\n)";
// Matches any event-log datagram: a bracketed timestamp of 19 digits, dashes, blanks and colons,
// the event tag, then anything, newlines included.
const char* const kAnyEvent = R"(\[[-0-9 :]{19}\] \[ServerEvent\] [\s\S]*)";
const char* const kTraceStart = R"(<!>\r\n)";
const char* const kTraceStop = R"(\[castavel\] stop @ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\r\n)";

bool Matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Decodes pairs of hex digits. A lone trailing digit is dropped, so "41420" gives "AB".
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A socket bound to 127.0.0.1:port (listening for TCP), or -1 when the port is taken.
int BindLoopback(int type, int port) {
  // SOCK_CLOEXEC keeps the socket out of any program the test process might start.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Only TCP gets SO_REUSEADDR, to get past TIME_WAIT. On UDP it could let the service share the
  // port, and the port would no longer count as taken.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  // On any failure the socket is closed before returning -1, so no descriptor is left over.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the stand-in player wrote about its start.
struct TFakeRecord {
  // Filled from lines of the form "key value". A key that never appears keeps its default of 0 or
  // empty.
  pid_t Pid = 0;
  pid_t Sid = 0;
  std::string Cwd;
  int Argc = 0;
  std::vector<std::string> Args;
  std::map<int, std::string> Fds;  // descriptor -> link target
};

// Handles one line per pass. A last line without a newline is still read, a line without a blank
// gets an empty value, and unknown keys are skipped. Arguments arrive hex-encoded, so one holding
// a newline survives the line format. "fd 2 /dev/null" gives Fds[2] = "/dev/null".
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


// The service under test with the recording stand-in's records in <root>/records.
class ServiceTest : public ::testing::Test {
 protected:
  // mkdir fails when records already exists, so each test starts with an empty records directory.
  void SetUp() override {
    CASTAVEL_REQUIRE_NET_NAMESPACE();
    ASSERT_TRUE(service_.Prepare());
    app_ = service_.AppDir();
    run_ = service_.RuntimeDir();
    work_ = service_.WorkDir();
    records_ = service_.Root() + "/records";
    ASSERT_EQ(mkdir(records_.c_str(), 0755), 0);
  }

  // The players WaitRecords has handed over no longer have record files, so TearDown needs both
  // done_records_ and the records still on disk.
  void TearDown() override {
    // Stand-in players are not our children (the service detaches them); they are
    // known by the pid in their records.
    std::vector<TFakeRecord> players = done_records_;
    for (const auto& record : Records()) players.push_back(record);
    for (const auto& record : players) service_.KillAtEnd(record.Pid);
  }

  // Installs the recording stand-in as bin/Lumivex.
  void InstallFakePlayer() {
    // Mode 0755 so the service can execute the copy.
    ASSERT_TRUE(testsupport::CopyFile(FAKE_LUMIVEX_PATH, app_ + "/bin/Lumivex", 0755)) << FAKE_LUMIVEX_PATH;
  }

  pid_t Start(std::vector<std::string> extra_env = {}) {
    extra_env.insert(extra_env.begin(), "CASTAVEL_FAKE_RECORDS=" + records_);
    return service_.Start(extra_env);
  }

  std::string Output(pid_t pid) { return service_.Output(pid); }
  // What the copy wrote besides its event-log lines, which also go to stderr.
  std::string OutputBesidesEventLog(pid_t pid) { return service_.OutputBesidesEventLog(pid); }

  // An ASSERT here returns only from this helper. The calling test goes on after a failed wait.
  void ExpectCleanExit(pid_t pid) {
    testsupport::TExit exit = service_.WaitExit(pid);
    ASSERT_TRUE(exit.Reaped) << "castavel " << pid << " still runs";
    EXPECT_TRUE(exit.Clean()) << exit.Describe() << "; output: " << Output(pid);
  }

  void Stop(pid_t pid, int sig = SIGTERM) {
    testsupport::TExit exit = service_.Stop(pid, sig);
    ASSERT_TRUE(exit.Reaped) << "castavel " << pid << " still runs after signal " << sig;
    EXPECT_TRUE(exit.Clean()) << exit.Describe() << "; output: " << Output(pid);
  }

  const std::vector<TDatagram>& Datagrams() { return service_.Datagrams(); }
  // An empty set of senders means any source port; otherwise only datagrams from those ports
  // match.
  std::optional<size_t> FindDatagram(int to, const char* pattern, size_t from = 0,
                                     const std::set<int>& senders = {}) {
    return service_.FindDatagram(to, pattern, from, senders);
  }
  bool WaitDatagram(int to, const char* pattern, size_t from = 0) {
    return service_.WaitDatagram(to, pattern, from);
  }
  std::string DescribeDatagrams() { return service_.DescribeDatagrams(); }

  // Holding UDP 9527 means the copy has its report socket.
  bool MessengerBound(pid_t pid) { return UdpPortsOf(pid).count(kServicePort) > 0; }

  // Waits until the copy serves HTTP on 9527 (its "Listening On" event) and takes
  // reports on UDP 9527 (the last step before its event loop runs).
  void WaitReady(pid_t pid, size_t datagrams_before = 0) {
    // Only datagrams after datagrams_before count, so a Listening line from an earlier copy does
    // not pass.
    ASSERT_TRUE(WaitDatagram(kEventLogPort, kListening, datagrams_before))
        << "no \"Listening On 9527\"; alive: " << Alive(pid) << DescribeDatagrams()
        << "\noutput: " << Output(pid);
    ASSERT_TRUE(service_.WaitListening(pid));
  }

  bool SendReport(const std::string& data) { return service_.SendReport(data); }
  void Report(const std::string& data) { ASSERT_TRUE(SendReport(data)); }

  // Reads every file ending in ".rec". The size check skips a file named only ".rec".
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
    // The wait's outcome is ignored and whatever records exist are returned, so callers check the
    // count. Unlinking each file by its pid means the next call sees only newer starts.
    WaitUntil([&] { return Records().size() >= count; }, kPatience);
    auto records = Records();
    for (const auto& record : records) {
      done_records_.push_back(record);
      unlink((records_ + "/" + std::to_string(record.Pid) + ".rec").c_str());
    }
    return records;
  }

  // Built with the program's path. Prepare in SetUp must succeed before any other call.
  testsupport::TServiceUnderTest service_{CASTAVEL_PATH};
  std::string app_, run_, work_, records_;
  std::vector<TFakeRecord> done_records_;
};

TEST_F(ServiceTest, TraceAndEventLogInOrderFromStartToSignal) {
  // Each signal gets a fresh copy, and each copy must stop cleanly with the full sequence of
  // datagrams.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Index of the first datagram this copy can have sent.
    size_t before = Datagrams().size();
    pid_t pid = Start();
    ASSERT_GT(pid, 0);
    WaitReady(pid, before);
    EXPECT_TRUE(shelltest::Exists(app_ + "/home.xml")) << "home.xml is written beside the program";
    EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed");
    // Datagrams of this copy only: its trace and event-log sockets are known while it runs.
    std::set<int> ports = UdpPortsOf(pid);

    // The ports are read before the stop, while the copy still holds them.
    Stop(pid, sig);
    ASSERT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
    std::vector<TDatagram> all = Datagrams();
    std::vector<TDatagram> ours;
    // Only datagrams from this copy's ports are kept, so a late datagram from an earlier copy
    // cannot land in the list.
    for (size_t i = before; i < all.size(); ++i)
      if (ports.count(all[i].From) > 0) ours.push_back(all[i]);
    // Four datagrams in this exact order: trace start, Listening, STOP, trace stop.
    const std::vector<std::pair<int, const char*>> expected = {
        {kTracePort, kTraceStart}, {kEventLogPort, kListening}, {kEventLogPort, kStop}, {kTracePort, kTraceStop}};
    ASSERT_EQ(ours.size(), expected.size()) << DescribeDatagrams();
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ours[i].To, expected[i].first) << i << DescribeDatagrams();
      EXPECT_TRUE(Matches(ours[i].Data, expected[i].second))
          << i << ": " << Printable(ours[i].Data) << DescribeDatagrams();
    }
    EXPECT_EQ(OutputBesidesEventLog(pid), "") << "the service writes nothing but its event log";
  }
}

TEST_F(ServiceTest, StatusAndCurrentFollowRealReports) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  auto answer = HttpGet("/bin/player/status.do");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Status, 200);
  EXPECT_NE(answer->Head.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos)
      << answer->Head;
  EXPECT_EQ(answer->Body, "closed");

  // The code page 936 bytes of the name. Empty would mean the conversion failed, which the next
  // assertion rules out.
  const std::string gbk_item = Utf8ToAnsiOrEmpty("电影 01.flv");
  ASSERT_FALSE(gbk_item.empty());
  struct TStep {
    const char* name;
    std::vector<std::string> reports;  // sent back to back
    std::string status, current;       // UTF-8, as answered
  };
  // Only exactly "playing" and "paused" are answered as status, blank, item. "Playing", "stopped"
  // and "closed" come back exactly as sent. A report starting with "!" sets the item and an empty
  // datagram is ignored.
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
      // Both answers must match in the same poll, so a state half-way between two reports does not
      // pass.
      return HttpBody("/bin/player/status.do") == step.status &&
             HttpBody("/bin/player/current.do") == step.current;
    }, kPatience);
    EXPECT_TRUE(shown) << "status.do: " << Printable(HttpBody("/bin/player/status.do"))
                       << " current.do: " << Printable(HttpBody("/bin/player/current.do"));
  }
  Stop(pid);
}

TEST_F(ServiceTest, PlayStartsThePlayerWithTheUrlAsItsOnlyArgument) {
  InstallFakePlayer();
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  // If a shell interpreted this text, it would create files named pwned1 to pwned7. The line break
  // tests an argument that spans two lines.
  const std::string shell_trap =
      "a.flv;touch pwned1 $(touch pwned2) `touch pwned3` 'q' \"d\" | touch pwned4 & touch pwned5 "
      "* ? ~ > pwned6 < /dev/null \\ !x #y\ntouch pwned7";
  struct TCase {
    const char* name;
    std::string query;  // as sent
    std::string url;    // UTF-8, as the player must see it
  };
  // The query is percent-decoded, with + and %20 both becoming a blank, before the url reaches the
  // player as UTF-8.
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
    auto answer = HttpGet("/bin/player/play.do?" + c.query);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Printable(answer->Body), Printable("OK\r\n" + c.url + "\r\n"));
    auto records = WaitRecords(1);
    ASSERT_EQ(records.size(), 1u) << "one start per request";
    const TFakeRecord& player = records[0];
    // A count of 2 is the program's own name plus the url, so the url reaches the player as one
    // untouched argument.
    EXPECT_EQ(player.Argc, 2);
    ASSERT_EQ(player.Args.size(), 1u);
    EXPECT_EQ(Printable(player.Args[0]), Printable(c.url));
    EXPECT_EQ(player.Cwd, work_) << "the service's current directory";
    // The player's session differs from both the service's and the test's, so it was started in a
    // session of its own.
    EXPECT_NE(player.Sid, getsid(pid)) << "a session of its own, not the service's";
    EXPECT_NE(player.Sid, getsid(0));
    // stderr is the service's own, so the player's reasons land where the service's do.
    std::map<int, std::string> expected_fds = {{0, "/dev/null"}, {1, "/dev/null"}, {2, FdsOf(pid)[2]}};
    EXPECT_EQ(player.Fds, expected_fds) << "inherited:" << DescribeFds(player.Fds);
  }
  // Nothing was run by a shell: no file the trap would have made exists anywhere.
  for (const std::string& dir : {work_, app_, app_ + "/bin", service_.Root(), records_})
    for (int i = 1; i <= 7; ++i)
      EXPECT_FALSE(shelltest::Exists(dir + "/pwned" + std::to_string(i))) << dir << " pwned" << i;

  // An absent url, an empty url, and one that decodes to the byte 0xFF all get this answer and
  // start no player.
  for (const char* query : {"", "?url=", "?url=%FF"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(HttpBody(std::string("/bin/player/play.do") + query), "[url] is null.\r\n");
  }
  // The players have exited and the service has no zombie child.
  for (const auto& player : done_records_)
    EXPECT_TRUE(WaitUntil([&] { return !Alive(player.Pid); }, kPatience)) << player.Pid;
  // The players have gone and the service holds no unreaped child.
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildrenOf(pid).empty(); }, kPatience))
      << Join(ZombieChildrenOf(pid));
  EXPECT_TRUE(Records().empty()) << "no start without a url";
  Stop(pid);
}

TEST_F(ServiceTest, PlayWithoutAPlayerProgramStillAnswersOk) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  EXPECT_EQ(HttpBody("/bin/player/play.do?url=a.flv"), "OK\r\na.flv\r\n");
  EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed") << "the service still serves";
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
  // Each path's expected answer label and the text FormatPlayerMessage makes of the one message
  // the player must receive.
  const std::vector<TCase> cases = {
      {"/bin/player/stop.do", "STOP", "3038 1 1\n"},
      {"/bin/player/pause.do", "PAUSE", "3038 1 0\n"},
      {"/bin/player/close.do", "CLOSE", "3038 0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // With no endpoint to reach, each answer carries 0 where a pid would go.
    EXPECT_EQ(HttpBody(c.path), std::string(c.label) + ": 0\r\n") << "no player runs";
  }

  // This test process plays the player: the service finds it by its pid.
  TPlayerEndpointServer player(run_ + "/" + kClass);
  // The test process itself listens at the endpoint, so the answers below must name getpid().
  ASSERT_EQ(player.Listen(), TPlayerEndpointServer::TListenResult::Listening);
  std::vector<std::string> records;
  // Every message is stored in its formatted form so the test can compare it as text.
  player.OnRecord = [&records](const TPlayerRecord& record) {
    records.push_back(FormatPlayerMessage(record.Message, record.WParam, record.LParam));
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    records.clear();
    // A POST with an empty body and a plain GET must each deliver exactly one message.
    auto answer = HttpExchange(std::string("POST ") + c.path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Body, std::string(c.label) + ": " + std::to_string(getpid()) + "\r\n");
    // Drain handles what is queued on the endpoint, so OnRecord has run before records is
    // compared.
    player.Drain();
    EXPECT_EQ(records, std::vector<std::string>{c.record});
    records.clear();
    EXPECT_EQ(HttpBody(c.path), std::string(c.label) + ": " + std::to_string(getpid()) + "\r\n");
    player.Drain();
    EXPECT_EQ(records, std::vector<std::string>{c.record});
  }

  // Once the endpoint is closed, the answers fall back to 0.
  player.Close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HttpBody(c.path), std::string(c.label) + ": 0\r\n") << "the player has gone";
  }
  Stop(pid);
}

TEST_F(ServiceTest, SecondCopyExitsAtOnceWhileTheFirstServes) {
  pid_t first = Start();
  ASSERT_GT(first, 0);
  WaitReady(first);
  Report("playing");
  // The first copy reaches "playing " before the second starts, so any disturbance would show in
  // its status.
  ASSERT_TRUE(WaitUntil([] { return HttpBody("/bin/player/status.do") == "playing "; }, kPatience));

  size_t before = Datagrams().size();
  pid_t second = Start();
  ASSERT_GT(second, 0);
  ExpectCleanExit(second);
  // Its whole output is this one line.
  EXPECT_EQ(Output(second), "castavel: already running\n") << "the second copy says only that";
  // It still sends its own trace lines, and nothing to the event log.
  ASSERT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
  // The second copy still writes its trace start and stop, while the event log gets nothing from
  // it.
  EXPECT_TRUE(FindDatagram(kTracePort, kTraceStart, before).has_value()) << DescribeDatagrams();
  EXPECT_FALSE(FindDatagram(kEventLogPort, kAnyEvent, before).has_value()) << DescribeDatagrams();

  EXPECT_TRUE(Alive(first));
  EXPECT_EQ(HttpBody("/bin/player/status.do"), "playing ") << "the first copy is undisturbed";
  Report("!after.flv");
  EXPECT_TRUE(WaitUntil([] { return HttpBody("/bin/player/current.do") == "after.flv"; }, kPatience));
  Stop(first);
}

TEST_F(ServiceTest, StartsNormallyAfterTheRunningCopyWasKilled) {
  InstallFakePlayer();
  // The player outlives the killed service; it must hold nothing of it.
  pid_t first = Start({"CASTAVEL_FAKE_LINGER_MS=30000"});
  ASSERT_GT(first, 0);
  WaitReady(first);
  EXPECT_EQ(HttpBody("/bin/player/play.do?url=a.flv"), "OK\r\na.flv\r\n");
  auto records = WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  pid_t player = records[0].Pid;
  ASSERT_TRUE(Alive(player));
  Report("playing");
  ASSERT_TRUE(WaitUntil([] { return HttpBody("/bin/player/status.do") == "playing "; }, kPatience));

  // SIGKILL allows no cleanup, so the next start must succeed despite whatever the killed copy
  // left behind.
  testsupport::TExit killed = service_.Stop(first, SIGKILL);
  ASSERT_EQ(killed.Signal(), SIGKILL) << killed.Describe();
  ASSERT_TRUE(Alive(player)) << "the player lives on";

  size_t before = Datagrams().size();
  pid_t second = Start();
  ASSERT_GT(second, 0);
  WaitReady(second, before);
  // The new copy does not inherit the old state: "closed" although the last report said playing.
  EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed") << "a fresh state";
  Report("paused");
  EXPECT_TRUE(WaitUntil([] { return HttpBody("/bin/player/status.do") == "paused "; }, kPatience));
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
    // BindLoopback returns -1 when the port is already held, and the two assertions confirm the
    // test holds exactly the ports the case names.
    int tcp = c.tcp ? BindLoopback(SOCK_STREAM, kServicePort) : -1;
    int udp = c.udp ? BindLoopback(SOCK_DGRAM, kServicePort) : -1;
    ASSERT_EQ(c.tcp, tcp >= 0);
    ASSERT_EQ(c.udp, udp >= 0);
    size_t before = Datagrams().size();
    pid_t pid = Start();
    ASSERT_GT(pid, 0);
    // Readiness shows differently per case. With TCP free, the Listening line shows it; with only
    // TCP taken, the report socket shows it; with both taken, only the idle wait below applies.
    if (!c.tcp) {
      ASSERT_TRUE(WaitDatagram(kEventLogPort, kListening, before)) << DescribeDatagrams();
    } else if (!c.udp) {
      ASSERT_TRUE(WaitUntil([&] { return MessengerBound(pid); }, kPatience)) << Output(pid);
    }
    // The copy has reached its wait for events and is still alive, so a taken port does not make
    // it exit.
    ASSERT_TRUE(WaitUntil([&] { return testsupport::SleepsInPoll(pid); }, kPatience))
        << "alive: " << Alive(pid) << " output: " << Output(pid);
    EXPECT_TRUE(Alive(pid));
    if (c.udp && !c.tcp) {
      // The reports go to whoever holds the port; the service keeps its state.
      Report("playing");
      // With UDP taken, the report goes to the test's own socket and the status stays "closed".
      EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed");
    }
    // Read before the stop, since the ports vanish once the copy exits.
    std::set<int> senders = UdpPortsOf(pid);
    Stop(pid);
    ASSERT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
    EXPECT_TRUE(FindDatagram(kTracePort, kTraceStop, before, senders).has_value()) << DescribeDatagrams();
    EXPECT_TRUE(FindDatagram(kEventLogPort, kStop, before, senders).has_value()) << DescribeDatagrams();
    // A Listening line is expected exactly when TCP was free.
    EXPECT_EQ(FindDatagram(kEventLogPort, kListening, before, senders).has_value(), !c.tcp)
        << DescribeDatagrams();
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
  }
}

TEST_F(ServiceTest, StopsPromptlyWithConnectionsStillOpen) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  // One client that has sent nothing and one that stopped half-way through its head.
  std::vector<int> clients;
  // One connection sends nothing and one stops part-way through its head. Each keeps a worker
  // waiting on the socket.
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
  // A connection counts as taken once its local port shows among the service's peers on 9527.
  auto taken = [&] {
    std::set<int> peers = testsupport::TcpPeerPortsOf(pid, kServicePort);
    return std::all_of(clients.begin(), clients.end(),
                       [&](int fd) { return peers.count(testsupport::LocalPortOf(fd)) > 0; });
  };
  ASSERT_TRUE(WaitUntil(taken, kPatience)) << "the connections were not taken:" << DescribeFds(FdsOf(pid));

  size_t before = Datagrams().size();
  // The stop, open connections included, must finish within kPatience.
  auto asked = std::chrono::steady_clock::now();
  Stop(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kPatience);
  EXPECT_TRUE(WaitDatagram(kTracePort, kTraceStop, before)) << DescribeDatagrams();
  EXPECT_TRUE(FindDatagram(kEventLogPort, kStop, before).has_value()) << DescribeDatagrams();
  for (int fd : clients) {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    // Cut off, or answered in full before the host stopped.
    if (!got.empty()) {
      // A client that got bytes must have got an answer from its first byte on, never a partial
      // head or stray data.
      EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << Printable(got);
    }
    close(fd);
  }
}

TEST_F(ServiceTest, ConcurrentRequestsWhileReportsArrive) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  // Every status the report cycle below can produce. Any other answer means a request saw a state
  // no report sequence makes.
  const std::set<std::string> statuses = {"closed",        "playing ",      "paused ",
                                          "playing a.flv", "paused a.flv",  "playing b.flv",
                                          "paused b.flv"};
  const std::set<std::string> currents = {"", "a.flv", "b.flv"};
  // Six clients with 40 rounds each make 240 requests, running while the 300 reports below are
  // sent.
  constexpr int kClients = 6;
  constexpr int kRounds = 40;
  std::vector<std::vector<std::string>> unexpected(kClients);
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        // Requests rotate through status, current and stop by i mod 3.
        const char* path = i % 3 == 0 ? "/bin/player/status.do"
                           : i % 3 == 1 ? "/bin/player/current.do"
                                        : "/bin/player/stop.do";
        std::string body = HttpBody(path);
        // stop.do answers "STOP: 0" because no player endpoint exists in this test.
        bool known = i % 3 == 0   ? statuses.count(body) > 0
                     : i % 3 == 1 ? currents.count(body) > 0
                                  : body == "STOP: 0\r\n";
        // Each thread writes only its own vector, so the threads need no lock.
        if (!known) unexpected[static_cast<size_t>(n)].push_back(std::string(path) + " " + Printable(body));
      }
    });
  }
  const char* const reports[] = {"playing", "!a.flv", "paused", "!b.flv", "playing", "!"};
  // Sends 300 reports, cycling through the six, 50 times each.
  for (int i = 0; i < 300; ++i) Report(reports[i % 6]);
  for (auto& client : clients) client.join();
  for (int n = 0; n < kClients; ++n) EXPECT_TRUE(unexpected[static_cast<size_t>(n)].empty()) << Join(unexpected[static_cast<size_t>(n)]);
  // A burst may overflow the socket's queue, and UDP drops what does not fit; once it
  // has drained, reports are taken again (sent until one shows).
  EXPECT_TRUE(WaitUntil([&] {
    // The report is sent again on every poll, so a report dropped after the burst cannot make the
    // wait fail.
    return SendReport("stopped") && HttpBody("/bin/player/status.do") == "stopped";
  }, kPatience)) << HttpBody("/bin/player/status.do");
  Stop(pid);
  EXPECT_EQ(OutputBesidesEventLog(pid), "") << "nothing but the event log on stderr, no line per request";
}

TEST_F(ServiceTest, RunsWithNobodyListeningToTheLogOrTheTrace) {
  // The test stops listening on the log and trace ports, so the copy's datagrams there reach no
  // one.
  service_.CloseListeners();
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  // Without a log to watch, the report socket shows that the copy is ready.
  ASSERT_TRUE(WaitUntil([&] { return MessengerBound(pid); }, kPatience)) << Output(pid);
  Report("playing");
  EXPECT_TRUE(WaitUntil([] { return HttpBody("/bin/player/status.do") == "playing "; }, kPatience));
  Stop(pid);
  EXPECT_EQ(OutputBesidesEventLog(pid), "");
}

TEST_F(ServiceTest, ReadsHomeXmlBesideTheProgram) {
  // Port 0 lets the kernel pick a free port, and getsockname then reads which one it picked.
  TUdpListener configured(0);
  ASSERT_TRUE(configured.Ok());
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(configured.Fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // The log element points the event log at that port on loopback.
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
  // The first datagram at the configured port is the Listening line, sent to the destination
  // home.xml gives.
  EXPECT_TRUE(Matches(got[0].Data, kListening)) << Printable(got[0].Data);
  Stop(pid);
  // Checked over the whole test: the default port received no event at all.
  EXPECT_FALSE(FindDatagram(kEventLogPort, kAnyEvent).has_value()) << DescribeDatagrams();
}

// A home.xml that is there but not well-formed is the user's: the service starts with
// the defaults (event log to 127.0.0.1:1980), says nothing, and never rewrites it.
TEST_F(ServiceTest, HomeXmlThatIsNotWellFormedIsKeptAndTheDefaultsApply) {
  struct TCase {
    const char* name;
    std::string text;
  };
  // None of these texts is a well-formed document, yet each must leave the service starting on its
  // defaults with nothing reported.
  const std::vector<TCase> cases = {
      {"empty", ""},
      {"not XML at all", "port=2000 host=127.0.0.1\r\n\x01\x02\xff\0tail"s},
      {"cut off before the log element",
       "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>\r\n  <server>\r\n    <port>80"},
      {"unclosed and stray tags", "<home><server><port>80</home></server></log><<>>&amp"},
      {"a declaration alone", "<?xml version=\"1.0\" encoding=\"GB2312\"?>"},
  };
  const std::string home_xml = app_ + "/home.xml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0644 gives each case an ordinary readable file.
    ASSERT_TRUE(shelltest::WriteFile(home_xml, c.text, 0644));
    size_t before = Datagrams().size();
    pid_t pid = Start();
    ASSERT_GT(pid, 0);
    WaitReady(pid, before);
    EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed");
    Stop(pid);
    // Printable forms are compared so that control bytes and NUL show in a failure message.
    EXPECT_EQ(Printable(ReadFile(home_xml)), Printable(c.text)) << "home.xml was rewritten";
    // The forgiving parser takes all of these: nothing besides the event log.
    EXPECT_EQ(OutputBesidesEventLog(pid), "") << "nothing is reported";
  }
}

TEST_F(ServiceTest, EveryDescriptorOfTheServiceIsCloseOnExec) {
  InstallFakePlayer();
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitReady(pid);
  EXPECT_EQ(HttpBody("/bin/player/play.do?url=a.flv"), "OK\r\na.flv\r\n");
  ASSERT_EQ(WaitRecords(1).size(), 1u);
  Report("playing");
  // A connection that has sent nothing yet keeps a worker's socket open. Counting
  // descriptors would not show it: the main thread opens and closes its own meanwhile.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address = Loopback(kServicePort);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int client_port = testsupport::LocalPortOf(client);
  // Waits until the service has accepted the connection, so the worker's socket exists when the
  // descriptors are checked.
  EXPECT_TRUE(WaitUntil([&] { return testsupport::TcpPeerPortsOf(pid, kServicePort).count(client_port) > 0; },
                        kPatience));

  // Lists the service's descriptors without close-on-exec; there must be none.
  EXPECT_TRUE(testsupport::InheritableFdsOf(pid).empty())
      << "without close-on-exec:" << Join(testsupport::InheritableFdsOf(pid));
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

  // One request of each kind, including an unknown method, HEAD, a form POST and a play with an
  // empty url.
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
      // In run(1000, 1), i mod 100 is 99 for 99, 199 and so on up to 999: ten plays, each with its
      // own url, which is what WaitRecords(10) expects.
      if (i % 100 == 99) request = "GET /bin/player/play.do?url=leak-" + std::to_string(i) + ".flv HTTP/1.1\r\n\r\n";
      // Closed at 50 and reopened at 150 in each block of 200, so the commands in between find no
      // endpoint.
      if (i % 200 == 50) player.Close();  // half the time nobody answers the commands
      if (i % 200 == 150) {
        ASSERT_EQ(player.Listen(), TPlayerEndpointServer::TListenResult::Listening);
      }
      auto answer = HttpExchange(request);
      ASSERT_TRUE(answer.has_value()) << i << ": " << Printable(request);
      // Messages are drained after every request, so they do not pile up on the endpoint.
      player.Drain();
    }
  };
  // A worker lets go of its connection a moment after the client has read the end
  // of the answer, so descriptors are counted while the service is idle. Each worker of
  // the web server's pool (ten at most, made as load comes) has its own epoll set:
  // those are counted apart.
  auto epoll_sets = [](const std::map<int, std::string>& fds) {
    // Eventpoll descriptors are counted on their own; a growing worker pool adds these without
    // leaking.
    return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [](const auto& fd) {
      return fd.second == "anon_inode:[eventpoll]";
    }));
  };
  auto others = [&](const std::map<int, std::string>& fds) { return fds.size() - epoll_sets(fds); };
  // Taken before any request, as the baseline for the first comparison.
  const std::map<int, std::string> idle = FdsOf(pid);
  // One of each kind runs first, so descriptors opened on first use are already present when the
  // baseline is taken.
  run(static_cast<int>(requests.size()), 0);  // every kind once, before counting
  ASSERT_TRUE(WaitUntil([&] { return others(FdsOf(pid)) == others(idle); }, kPatience))
      << "idle:" << DescribeFds(idle) << "\nafter one of each:" << DescribeFds(FdsOf(pid));
  std::map<int, std::string> before = FdsOf(pid);
  run(1000, 1);
  // Collecting the records also removes their files, and TearDown later stops these players by
  // pid.
  EXPECT_EQ(WaitRecords(10).size(), 10u) << "one player per play.do with a url";
  bool same = WaitUntil([&] { return others(FdsOf(pid)) == others(before); }, kPatience);
  EXPECT_TRUE(same) << "before:" << DescribeFds(before) << "\nafter:" << DescribeFds(FdsOf(pid));
  // At most ten epoll sets more than when idle: one for each worker the pool may have made.
  EXPECT_LE(epoll_sets(FdsOf(pid)), epoll_sets(idle) + 10) << DescribeFds(FdsOf(pid));
  EXPECT_TRUE(ZombieChildrenOf(pid).empty()) << Join(ZombieChildrenOf(pid));
  Stop(pid);
}

}  // namespace
}  // namespace castavel
