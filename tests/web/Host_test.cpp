// The web host itself: home.xml, the event log, listening and stopping, and the
// answer-building helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/web/HostTestSupport.h"

namespace castavel {
namespace {

using webtest::IdleHost;
using webtest::TempDir;
using webtest::UdpCatcher;

// Matches the datagram sent on a successful Listen: a bracketed local timestamp, "[ServerEvent]
// Listening On 0" and one CR LF. The "0" is the port text passed to Listen, even though the server
// then reports a real bound port above zero.
const std::regex kListening(
    "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] \\[ServerEvent\\] Listening On 0\r\n");
// Matches the datagram sent by Stop. It has the same timestamp shape and ends in a single CR LF,
// while the text given to OnLog ends in two.
const std::regex kStop("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] \\[ServerEvent\\] STOP\\.\r\n");
// The 19-character "yyyy-MM-dd HH:nn:ss" shape, used for Server.StartAt and for FormatNow.
const std::regex kLocalTime("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");

// Passes one byte less than the buffer to gethostname, so the zeroed last byte still ends the
// string if the name is cut short. The default home.xml puts this name in <domain>.
std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Constructing THome over an empty directory writes the default home.xml and makes linux/home and
// linux/dbase. Both passes expect the path with a slash, so a directory given without its trailing
// "/" comes out the same.
TEST(Host, FirstStartWritesTheDefaultConfiguration) {
  // With and without the trailing "/" of the directory.
  for (bool slash : {true, false}) {
    TempDir dir;
    std::string given = dir.PathWithSlash();
    // The false pass drops the trailing "/" that PathWithSlash added.
    if (!slash) given.pop_back();
    THome home(given);
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
        "<home>\r\n"
        "  <server>\r\n"
        "    <domain>" + HostName() + "</domain>\r\n"
        "    <port>80</port>\r\n"
        "    <index>/x/index.do</index>\r\n"
        "  </server>\r\n"
        "  <linux>\r\n"
        "    <quellan>" + dir.PathWithSlash() + "linux</quellan>\r\n"
        "    <directorys>\r\n"
        "      <item>doc</item>\r\n"
        "      <item>picture</item>\r\n"
        "      <item>music</item>\r\n"
        "      <item>movie</item>\r\n"
        "      <item>html</item>\r\n"
        "      <item>css</item>\r\n"
        "      <item>bank</item>\r\n"
        "    </directorys>\r\n"
        "    <mount>\r\n"
        "      <item name=\"disk-c\">C:\\</item>\r\n"
        "      <item name=\"disk-d\">D:\\</item>\r\n"
        "    </mount>\r\n"
        "  </linux>\r\n"
        "  <log protocol=\"UDP\" port=\"1980\" host=\"127.0.0.1\">{open}</log>\r\n"
        "</home>\r\n";
    // The streamed flag tells which of the two passes failed.
    EXPECT_EQ(dir.Read("home.xml"), expected) << "slash " << slash;
    EXPECT_EQ(home.ConfigFileName(), dir.PathWithSlash() + "home.xml");
    // The log target and the data path match the values in the file that was just written.
    EXPECT_EQ(home.EventLog->RemoteHost(), "127.0.0.1");
    EXPECT_EQ(home.EventLog->RemotePort(), "1980");
    EXPECT_EQ(home.Linux->DataPath, dir.PathWithSlash() + "linux");
    EXPECT_TRUE(std::filesystem::is_directory(dir.PathWithSlash() + "linux/home"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.PathWithSlash() + "linux/dbase"));
  }
}

// A freshly built host has UTF-8 on, no callbacks set, the server not listening but the event log
// active, the "/x" prefix, an index page and no sessions.
TEST(Host, ConstructionSetsTheFixedState) {
  IdleHost idle;
  THome& home = *idle.home;
  EXPECT_EQ(home.TextTypes,
            (std::vector<std::string>{"text/html", "text/css", "text/javascript", "text/plain", "text/xml"}));
  EXPECT_TRUE(home.Utf8);
  EXPECT_EQ(home.Charset, "UTF-8");
  EXPECT_FALSE(home.OnLog);
  EXPECT_FALSE(home.OnServerError);
  EXPECT_FALSE(home.OnListen);
  EXPECT_FALSE(home.Server->Active());
  EXPECT_TRUE(home.EventLog->Active());
  // Prefix keeps its trailing "/" and PrefixBare drops it, both taken from the default index
  // "/x/index.do".
  EXPECT_EQ(home.Linux->Prefix, "/x/");
  EXPECT_EQ(home.Linux->PrefixBare, "/x");
  // The cast checks that the root's "index.do" child is a TLinuxHome, not just that some child
  // exists.
  EXPECT_NE(dynamic_cast<TLinuxHome*>(home.Linux->Root->FindChild("index.do")), nullptr);
  EXPECT_EQ(home.Session->Count(), 0);
}

TEST(Host, LogTargetComesFromTheLogElement) {
  struct Case {
    const char* what;
    std::string body;  // inside <home>
    std::string host, port;
  } const cases[] = {
      {"host and port", "<log protocol=\"UDP\" port=\"2000\" host=\"127.0.0.1\">{open}</log>", "127.0.0.1", "2000"},
      {"no log element", "<server><port>80</port></server>", "127.0.0.1", "1980"},
      {"missing port stays empty", "<log host=\"127.0.0.2\"></log>", "127.0.0.2", ""},
      {"missing host stays empty", "<log port=\"2001\"></log>", "", "2001"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The file exists before construction, so the host reads it instead of writing the defaults.
    dir.Write("home.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>" + c.body + "</home>\r\n");
    THome home(dir.PathWithSlash());
    EXPECT_EQ(home.EventLog->RemoteHost(), c.host) << c.what;
    EXPECT_EQ(home.EventLog->RemotePort(), c.port) << c.what;
    // None of these bodies has a <linux><quellan>, so no data path is set.
    EXPECT_EQ(home.Linux->DataPath, "") << c.what;
    // An existing file is never rewritten.
    EXPECT_EQ(dir.Read("home.xml"), "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>" + c.body + "</home>\r\n");
  }
}

// When the configuration directory cannot be created, construction still completes. It keeps the
// default log target, has no data path, still registers index.do and leaves the blocking file as
// it was.
TEST(Host, UnwritableDirectoryFallsBackToDefaults) {
  TempDir dir;
  dir.Write("plain-file", "x");
  // A directory below a plain file can be neither made nor written.
  THome home(dir.PathWithSlash() + "plain-file/sub/");
  EXPECT_EQ(home.EventLog->RemoteHost(), "127.0.0.1");
  EXPECT_EQ(home.EventLog->RemotePort(), "1980");
  EXPECT_EQ(home.Linux->DataPath, "");
  EXPECT_NE(home.Linux->Root->FindChild("index.do"), nullptr);
  EXPECT_EQ(dir.Read("plain-file"), "x");
}

TEST(Host, ListenAndStopSendTheirEventLogLines) {
  IdleHost idle;
  THome& home = *idle.home;
  home.Linux->SetValue("Server.StartAt", "built");
  home.Server->SetLocalHost("127.0.0.1");
  home.Listen("0");
  ASSERT_TRUE(home.Server->Active());
  EXPECT_GT(home.Server->BoundPort(), 0);
  // Next returns the next datagram caught from the host's event log, or nothing when none arrives.
  std::optional<std::string> listening = idle.log.Next();
  ASSERT_TRUE(listening);
  EXPECT_TRUE(std::regex_match(*listening, kListening)) << *listening;
  EXPECT_TRUE(std::regex_match(home.Linux->Values.Value("Server.StartAt"), kLocalTime))
      << home.Linux->Values.Value("Server.StartAt");
  // The first Stop ends listening, and the second one runs on an idle server.
  home.Stop();
  EXPECT_FALSE(home.Server->Active());
  std::optional<std::string> stop = idle.log.Next();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::regex_match(*stop, kStop)) << *stop;
  // Stop works in every state and always sends its line.
  home.Stop();
  stop = idle.log.Next();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::regex_match(*stop, kStop)) << *stop;
}

// Stop sends its event line even when Listen was never called.
TEST(Host, StopWithoutListeningStillSendsItsLine) {
  IdleHost idle;
  idle.home->Stop();
  std::optional<std::string> stop = idle.log.Next();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::regex_match(*stop, kStop)) << *stop;
}

// Four texts reach OnLog in this order: the text set by OnListen, the listening line, the stop
// line and the tree's message. The vector is only touched under the mutex, so OnLog may run on any
// thread.
TEST(Host, LogTextsReachOnLogWithTheirLineEnds) {
  IdleHost idle;
  THome& home = *idle.home;
  std::mutex mutex;
  std::vector<std::string> texts;
  home.OnLog = [&](THome& sender, const std::string& text) {
    EXPECT_EQ(&sender, &home);
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(text);
  };
  // OnListen is called with kind 1 and may rewrite the text, and whatever it leaves there becomes
  // the first text given to OnLog.
  home.OnListen = [&](THome& sender, int kind, std::string& text) {
    EXPECT_EQ(&sender, &home);
    EXPECT_EQ(kind, 1);
    text = "about to listen";
  };
  home.Server->SetLocalHost("127.0.0.1");
  home.Listen("0");
  home.Stop();
  // Calling the tree's OnMessage directly shows that a UTF-16 message reaches OnLog as narrow code
  // page 936 bytes.
  home.Linux->OnMessage(*home.Linux, u"\u4F60");  // the tree's messages are logged in code page 936
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "about to listen");
  EXPECT_TRUE(std::regex_match(texts[1], kListening)) << texts[1];
  // The OnLog copy of the stop line carries an extra CR LF that the datagram matched by kStop does
  // not have.
  EXPECT_TRUE(std::regex_match(texts[2], std::regex("\\[[-0-9 :]{19}\\] \\[ServerEvent\\] STOP\\.\r\n\r\n")))
      << texts[2];
  EXPECT_EQ(texts[3], "\xC4\xE3");
}

// Binding and listening a socket on a loopback port holds that port, so the host's Listen on the
// same number fails.
TEST(Host, PortInUseLeavesTheHostIdleAndLogsNothing) {
  // Another socket holds a loopback port the OS picked.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = webtest::Loopback(0);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 4), 0);
  const int busy = webtest::LocalPortOf(blocker);

  IdleHost idle;
  THome& home = *idle.home;
  std::vector<int> errors;
  home.OnServerError = [&](THome&, int code) { errors.push_back(code); };
  home.Linux->SetValue("Server.StartAt", "built");
  home.Server->SetLocalHost("127.0.0.1");
  // A failed Listen leaves the server inactive and Server.StartAt untouched. It reports EADDRINUSE
  // to OnServerError exactly once and sends no datagram.
  home.Listen(std::to_string(busy));
  EXPECT_FALSE(home.Server->Active());
  EXPECT_EQ(home.Linux->Values.Value("Server.StartAt"), "built");
  EXPECT_EQ(errors, std::vector<int>{EADDRINUSE});
  // Nothing was sent for the failed listen: the first datagram is the stop line.
  home.Stop();
  std::optional<std::string> first = idle.log.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, kStop)) << *first;
  ::close(blocker);

  // The host stays usable: listening again works.
  home.Listen("0");
  EXPECT_TRUE(home.Server->Active());
  std::optional<std::string> listening = idle.log.Next();
  ASSERT_TRUE(listening);
  EXPECT_TRUE(std::regex_match(*listening, kListening)) << *listening;
}

// Each text is the code, a blank and a phrase. Codes in the host's own table use its wording, such
// as "Moved Temporarily", "None Acceptable" and "Unless True". Other codes, zero and negatives
// included, get the standard phrase when there is one, or else "Unknown".
TEST(Host, StatusTextKeepsEveryCodeItsOwnNumber) {
  struct Case {
    int code;
    const char* text;
  } const cases[] = {
      {100, "100 Continue"},
      {101, "101 Switching Protocols"},
      {200, "200 OK"},
      {201, "201 Created"},
      {202, "202 Accepted"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {205, "205 Reset Content"},
      {206, "206 Partial Content"},
      {300, "300 Multiple Choices"},
      {301, "301 Moved Permanently"},
      {302, "302 Moved Temporarily"},
      {303, "303 See Other"},
      {304, "304 Not Modified"},
      {305, "305 Use Proxy"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {402, "402 Payment Required"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {406, "406 None Acceptable"},
      {407, "407 Proxy Authentication Required"},
      {408, "408 Request Timeout"},
      {409, "409 Conflict"},
      {410, "410 Gone"},
      {411, "411 Length Required"},
      {412, "412 Unless True"},
      {500, "500 Internal Server Error"},
      {501, "501 Not Implemented"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      // Not in the host's own table: the standard phrase, or "Unknown".
      {505, "505 HTTP Version Not Supported"},
      {307, "307 Temporary Redirect"},
      {413, "413 Content Too Large"},
      {431, "431 Request Header Fields Too Large"},
      {299, "299 Unknown"},
      {0, "0 Unknown"},
      {-1, "-1 Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(THome::StatusText(c.code), c.text) << c.code;
}

// The fixed times cover the epoch, a leap day and a last second. The no-argument form uses the
// current time, so only its shape is checked.
TEST(Host, HttpDateIsRfc1123InUtc) {
  struct Case {
    std::time_t when;
    const char* text;
  } const cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1389317400, "Fri, 10 Jan 2014 01:30:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1703980799, "Sat, 30 Dec 2023 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(THome::HttpDate(c.when), c.text) << c.when;
  EXPECT_TRUE(std::regex_match(THome::HttpDate(),
                               std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")));
}

// ExtractBoundary returns everything after "boundary=", quotes and later parameters included. It
// matches only the lower-case spelling and returns "" when the key is absent or has nothing after
// it.
TEST(Host, ExtractBoundaryTakesTheRestUnchanged) {
  struct Case {
    std::string type, boundary;
  } const cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"multipart/form-data; boundary=\"q q\"; charset=x", "\"q q\"; charset=x"},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; Boundary=X", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(THome::ExtractBoundary(c.type), c.boundary) << c.type;
}

// EncodeWide turns each UTF-16 unit into its narrow byte sequence, leaves ASCII as it is and gives
// "" for "".
TEST(Host, EncodeWideAndFormatNow) {
  EXPECT_EQ(THome::EncodeWide(u"a\u4F60\u597D"), "a\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(THome::EncodeWide(u""), "");
  EXPECT_TRUE(std::regex_match(THome::FormatNow("yyyy-MM-dd HH:nn:ss"), kLocalTime));
}

}  // namespace
}  // namespace castavel
