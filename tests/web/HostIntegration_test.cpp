// A real host on a loopback port: exact answers on the wire, sessions, limits of the
// request head and body, and stopping with requests in flight.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/HostTestSupport.h"

namespace castavel {
namespace {

using webtest::Exchange;
using webtest::HeaderOf;
using webtest::MaskClock;
using webtest::PresetHeaders;
using webtest::RunningHost;
using webtest::SplitAnswer;
using webtest::StatusLine;

// The cookie line that marks a request as leaving no session behind: a fresh, empty session is
// answered with tovi=0, as SessionValueComesBackWithItsCookie shows. Most expected answers in this
// file carry it right after the preset headers.
const std::string kDropCookie = "Set-Cookie: tovi=0; path=/;\r\n";

// Each case sends one raw request and compares the whole answer byte for byte. Content-Length
// counts the line end that WriteLine adds, so "OK\r\n" gives 4. The failing handler's partial
// output stays in front of the error text: "abc\r\n" (5) plus "ERROR: 505\r\n" (12) gives 17.
// "/anything/ok.do" reaching ok.do shows that the first segment is not matched against the prefix.
// HEAD on fail.do expects 200 with a two-byte body, so the handler's text is not in it.
TEST(HostWire, AnswersAsTheTableShows) {
  RunningHost host;
  // One row of the table. `what` only labels a failing row in the test output.
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // Date and Now masked
  } const cases[] = {
      {"handler writing OK", "GET /bin/ok.do HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + PresetHeaders() + kDropCookie + "Content-Length: 4\r\n\r\nOK\r\n"},
      {"any first segment", "GET /anything/ok.do HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + PresetHeaders() + kDropCookie + "Content-Length: 4\r\n\r\nOK\r\n"},
      {"bare prefix", "GET /bin HTTP/1.1\r\n\r\n",
       "HTTP/1.1 302 Moved Temporarily\r\n" + PresetHeaders() + "Location: /bin/index.do\r\n" + kDropCookie +
           "Content-Length: 0\r\n\r\n"},
      {"bare prefix with slash", "GET /bin/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 302 Moved Temporarily\r\n" + PresetHeaders() + "Location: /bin/index.do\r\n" + kDropCookie +
           "Content-Length: 0\r\n\r\n"},
      {"HEAD", "HEAD /bin/fail.do HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + PresetHeaders() + kDropCookie + "Content-Length: 2\r\n\r\n\r\n"},
      {"failing handler", "GET /bin/fail.do HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n" + PresetHeaders() + kDropCookie +
           "Content-Length: 17\r\n\r\nabc\r\nERROR: 505\r\n"},
      {"unknown method", "PUT /bin/ok.do HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n" + PresetHeaders() + kDropCookie +
           "Content-Length: 12\r\n\r\nERROR: 505\r\n"},
      {"lower-case method", "get /bin/ok.do HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n" + PresetHeaders() + kDropCookie +
           "Content-Length: 12\r\n\r\nERROR: 505\r\n"},
      {"request line without protocol", "GET /bin/ok.do\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + PresetHeaders() + kDropCookie +
           "Content-Length: 12\r\n\r\nERROR: 505\r\n"},
      {"garbage", "\x01\x02\x03\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + PresetHeaders() + kDropCookie +
           "Content-Length: 12\r\n\r\nERROR: 505\r\n"},
      {"text/html; charset=GBK", "GET /bin/gbk.do HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + PresetHeaders("text/html; charset=UTF-8") + kDropCookie +
           "Content-Length: 15\r\n\r\n" + webtest::kUtf8Text},
      {"image/png", "GET /bin/png.do HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + PresetHeaders("image/png") + kDropCookie + "Content-Length: 19\r\n\r\n" +
           webtest::kPngBytes},
  };
  // MaskClock turns the changing Date and Now values into fixed markers, so an exact string
  // comparison works across runs.
  for (const auto& c : cases) EXPECT_EQ(MaskClock(Exchange(host.port, c.request)), c.answer) << c.what;
}

// A text type gets its charset rewritten to UTF-8 and its body converted. The rows show that the
// main type is matched without regard to case, that a blank before ';' stops the rewrite, and that
// extra parameters are dropped. Non-text types and text/csv keep both the header and the bytes as
// the handler set them.
TEST(HostWire, TextTypesGetTheCharsetAndUtf8Bodies) {
  RunningHost host;
  struct Case {
    std::string type;  // percent-encoded for the query
    std::string content_type;
    // Chooses the expected body: the converted UTF-8 bytes, or the handler's original code page
    // 936 bytes left untouched.
    bool converted;
  } const cases[] = {
      {"text/html%3B+charset=GBK", "text/html; charset=UTF-8", true},
      {"TEXT/PLAIN", "TEXT/PLAIN; charset=UTF-8", true},
      {"text/html+%3Bcharset=x", "text/html ;charset=x", false},
      {"text/xml%3Bcharset=GB2312%3B+x=y", "text/xml; charset=UTF-8", true},
      {"text/javascript", "text/javascript; charset=UTF-8", true},
      {"application/octet-stream", "application/octet-stream", false},
      {"text/csv", "text/csv", false},
  };
  for (const auto& c : cases) {
    // The '+' and %3B in the query decode to a blank and ';' before TTypedItem passes the value to
    // SetContentType.
    std::string answer = host.Get("/bin/typed.do?t=" + c.type);
    const std::string& body = c.converted ? webtest::kUtf8Text : webtest::kGbkText;
    EXPECT_EQ(HeaderOf(answer, "Content-Type"), c.content_type) << c.type;
    // Content-Length must match the body actually sent, which changes size when it is converted.
    EXPECT_EQ(HeaderOf(answer, "Content-Length"), std::to_string(body.size())) << c.type;
    EXPECT_EQ(SplitAnswer(answer).body, body) << c.type;
  }
}

// Headers set by the handler are appended in call order after the preset ones. Setting "Server"
// replaces the preset value in place. The handler's Content-Length of 999 keeps its position but
// carries the real body size. The body shows the request cookies with blanks removed:
// "cookies=a=1;tovi=ABC;" is 21 bytes. tovi=ABC names no stored session, so tovi=0 still follows
// the handler's own cookie.
TEST(HostWire, HandlerHeadersKeepTheirOrderAndContentLengthItsPlace) {
  RunningHost host;
  const std::string body = "cookies=a=1;tovi=ABC;";
  EXPECT_EQ(MaskClock(host.Get("/bin/headers.do", "Cookie: a = 1; tovi = ABC\r\n")),
            "HTTP/1.1 200 OK\r\n"
            "Server: mine\r\n"
            "Date: <date>\r\n"
            "Now: <now>\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Cache-Control: private\r\n"
            "Connection: close\r\n"
            "X-First: 1\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "X-Second: 2\r\n"
            "Set-Cookie: a=1; path=/;\r\n"
            "Set-Cookie: tovi=0; path=/;\r\n"
            "\r\n" + body);
}

// With no bytes at all before the peer's half-close, the host still answers with a 400 instead of
// closing silently.
TEST(HostWire, EmptyHeadIsABadRequest) {
  RunningHost host;
  const std::string expected = "HTTP/1.1 400 Bad Request\r\n" + PresetHeaders() + kDropCookie +
                               "Content-Length: 12\r\n\r\nERROR: 505\r\n";
  // The peer closes its side without sending anything.
  EXPECT_EQ(MaskClock(Exchange(host.port, "", true)), expected);
}

// The host answers a head that never reaches its empty line, both when the peer goes idle and when
// it half-closes mid-line. Both answers are the same as for a complete request.
TEST(HostWire, HeadThatStopsWithoutEmptyLineIsStillAnswered) {
  RunningHost host;
  const std::string ok = "HTTP/1.1 200 OK\r\n" + PresetHeaders() + kDropCookie + "Content-Length: 4\r\n\r\nOK\r\n";
  // Idle for a second after the last line.
  EXPECT_EQ(MaskClock(Exchange(host.port, "GET /bin/ok.do HTTP/1.1\r\nHost: h\r\n")), ok);
  // The peer closes in the middle of a header line.
  EXPECT_EQ(MaskClock(Exchange(host.port, "GET /bin/ok.do HTTP/1.1\r\nHost: h", true)), ok);
}

TEST(HostWire, IndexPageListsTheTreeUnderThePrefix) {
  // Without the test items, only index.do and the player-like group sit under the root, so the
  // listing stays fixed.
  RunningHost host(false);
  // Each level of depth adds one "|&nbsp;". The commands appear in the order
  // TPlayerLikeGroup::Initialize registers them, and every href is prefixed with "/bin".
  const std::string listing =
      "      |- <a href=\"/bin/\">/</a><br />\r\n"
      "      |&nbsp;|- <a href=\"/bin/index.do\">index.do</a><br />\r\n"
      "      |&nbsp;|- <a href=\"/bin/player\">player</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/play.do\">play.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/stop.do\">stop.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/pause.do\">pause.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/status.do\">status.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/current.do\">current.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/close.do\">close.do</a><br />\r\n";
  const std::string page =
      "<!DOCTYPE html>\r\n"
      "<html lang=\"zh-CN\">\r\n"
      "  <head>\r\n"
      "    <meta charset=\"UTF-8\" />\r\n"
      "    <title>index.do</title>\r\n"
      "    <style type=\"text/css\">\r\n"
      "      html, body{text-align: left; font-family: \"Courier New\", Tahoma; font-size: 14px;}\r\n"
      "      h1 {font-size:24px;  height: 32px; line-height: 32px;}\r\n"
      "      .box_title{width: 780px; border-bottom: solid 2px gray;}\r\n"
      "      .box{padding: 10px; width: 780px; font-size: 14px; line-height: 21px;}\r\n"
      "      a{ color: #3366CC; text-decoration: none; }\r\n"
      "      a:link, a:visited{ color:  #3366CC; }\r\n"
      "      a:hover{ color: red; text-decoration: none; }\r\n"
      "    </style>\r\n"
      "  </head>\r\n"
      "  <body>\r\n"
      "    <h1 class=\"box_title\">&nbsp; Index Of \"/\"</h1>\r\n"
      "    <div class=\"box\">\r\n" +
      listing +
      "\r\n"
      "    </div>\r\n"
      "  </body>\r\n"
      "</html>\r\n"
      "\r\n";
  // Content-Length is taken from the page's own size, so a change to the page text cannot leave
  // the expected length stale.
  const std::string expected = "HTTP/1.1 200 OK\r\n" + PresetHeaders("text/html; charset=UTF-8") + kDropCookie +
                               "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
  EXPECT_EQ(MaskClock(host.Get("/bin/index.do")), expected);
  // A POST without a body to the index gets the same page as the GET.
  EXPECT_EQ(MaskClock(Exchange(host.port, "POST /bin/index.do HTTP/1.1\r\n\r\n")), expected);
}

// Which item answered: a command's own path, a page's title, or a redirect's target.
std::string Answerer(const std::string& raw) {
  // Reduces an answer to a short label, so the resolution table can name which item answered
  // without spelling out whole pages.
  webtest::Answer answer = SplitAnswer(raw);
  // The redirect is checked first because a 302 has an empty body, which would otherwise fall
  // through to the "? " label.
  if (StatusLine(raw) == "HTTP/1.1 302 Moved Temporarily") return "redirect " + HeaderOf(raw, "Location");
  // TCommandItem bodies start with "item "; only their first line, the item's Path, is kept.
  if (answer.body.rfind("item ", 0) == 0) return answer.body.substr(0, answer.body.find("\r\n"));
  std::smatch title;
  // Pages are told apart by their title, such as "index.do", "player" or "/".
  if (std::regex_search(answer.body, title, std::regex("<title>(.*)</title>"))) return "page " + title[1].str();
  // An unrecognised answer keeps the raw text, so a failing row shows what actually came back.
  return "? " + raw;
}

// The rows show how lookup works. Text after a matched command is ignored, and so is the query. An
// unknown name under a group falls back to the group's page. Names are case-sensitive, so "Player"
// lands on the root page "/". An empty segment also gives the root page. Percent escapes are
// decoded before lookup. Command paths read "//player/…" because that is TCommandItem's Path.
TEST(HostWire, ResolutionTable) {
  RunningHost host(false);
  struct Case {
    std::string path, answerer;
  } const cases[] = {
      {"/bin", "redirect /bin/index.do"},
      {"/bin/", "redirect /bin/index.do"},
      {"/bin/index.do", "page index.do"},
      {"/x/index.do", "page index.do"},
      {"/abc/index.do", "page index.do"},
      {"/bin/player/play.do", "item //player/play.do"},
      {"/anything/player/status.do", "item //player/status.do"},
      {"/bin/player/play.do/more", "item //player/play.do"},
      {"/bin/player", "page player"},
      {"/bin/player/", "page player"},
      {"/bin/player/nothing.do", "page player"},
      {"/bin/Player/play.do", "page /"},
      {"/", "page /"},
      {"/x", "page /"},
      {"/bin/nothing", "page /"},
      {"/bin//player", "page /"},
      {"/bin/player/play.do?url=x", "item //player/play.do"},
      {"/bin/pl%61yer/st%61tus.do", "item //player/status.do"},
  };
  // Every path is fetched with GET on a fresh connection.
  for (const auto& c : cases) EXPECT_EQ(Answerer(host.Get(c.path)), c.answerer) << c.path;
}

TEST(HostWire, FormPostReachesTheHandler) {
  RunningHost host;
  // The announced length of 7 matches "a=1&b=2" exactly, so the whole body is read.
  std::string answer = Exchange(host.port,
                                "POST /bin/echo.do HTTP/1.1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 7\r\n\r\n"
                                "a=1&b=2");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  // The echo shows the form fields, each ending in '&'. The boundary is empty for a non-multipart
  // type, and the raw body is kept alongside the parsed fields.
  EXPECT_EQ(SplitAnswer(answer).body, "form=a=1&b=2&\r\nboundary=\r\nbody=a=1&b=2\r\n");
}

// The multipart body is split into items at the boundary taken from Content-Type. The urlencoded
// form stays empty. The file item's data keeps its inner CR LF ("12\r\n34"), and the raw body is
// still handed over whole.
TEST(HostWire, MultipartPostReachesTheHandler) {
  RunningHost host;
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "12\r\n34\r\n"
      "--XyZ--\r\n";
  // The length is computed from the body, so the announced size always matches what is sent.
  std::string answer = Exchange(host.port,
                                "POST /bin/echo.do HTTP/1.1\r\n"
                                "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(SplitAnswer(answer).body,
            "form=\r\n"
            "boundary=XyZ\r\n"
            "item title [] [] hello\r\n"
            "item file [a.bin] [application/octet-stream] 12\r\n34\r\n"
            "body=" + body + "\r\n");
}

// Each request is half-closed after sending, so a short body ends at the peer's close rather than
// at a timeout. Only a Content-Length header spelled with exactly this case and holding a plain
// non-negative number makes the host read a body.
TEST(HostWire, BodyIsReadUpToContentLengthOnly) {
  RunningHost host;
  struct Case {
    const char* what;
    std::string head_extra, sent, body_seen;
  } const cases[] = {
      {"more bytes than announced", "Content-Length: 3\r\n", "a=1&b=2", "a=1"},
      {"fewer bytes, then the peer closes", "Content-Length: 50\r\n", "a=1", "a=1"},
      {"no length: nothing read", "", "a=1", ""},
      {"length not a number", "Content-Length: 3x\r\n", "a=1", ""},
      {"negative length", "Content-Length: -3\r\n", "a=1", ""},
      {"lower-case name not recognised", "content-length: 3\r\n", "a=1", ""},
  };
  for (const auto& c : cases) {
    std::string answer =
        Exchange(host.port, "POST /bin/echo.do HTTP/1.1\r\n" + c.head_extra + "\r\n" + c.sent, true);
    std::string body = SplitAnswer(answer).body;
    // Only the part from "body=" on is compared, because the form and boundary lines come first in
    // the echo.
    EXPECT_EQ(body.substr(body.find("body=")), "body=" + c.body_seen + "\r\n") << c.what;
  }
}

TEST(HostWire, BodyOverTheLimitIsNotRead) {
  RunningHost host;
  const std::string too_large = "HTTP/1.1 413 Content Too Large\r\n" + PresetHeaders() + kDropCookie +
                                "Content-Length: 12\r\n\r\nERROR: 413\r\n";
  // 16777217 is one byte past 16 MiB. The second value is larger than any 64-bit integer, and it
  // must also be refused rather than read as a wrapped number.
  for (const char* length : {"16777217", "99999999999999999999999"}) {
    std::string answer = Exchange(host.port, "POST /bin/echo.do HTTP/1.1\r\nContent-Length: " +
                                                 std::string(length) + "\r\n\r\nabc");
    EXPECT_EQ(MaskClock(answer), too_large) << length;
  }
  // Exactly the limit is still read whole. The request is built before connecting: the
  // host waits only a second for the first line (copying 16 MiB under a sanitizer on a
  // busy machine can take longer).
  const std::string request =
      "POST /bin/ok.do HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + std::string(16 * 1024 * 1024, 'x');
  int fd = webtest::ConnectTo(host.port);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(webtest::SendAll(fd, request));
  // The answer is read only after the whole request has been sent; ok.do does not echo the body,
  // so only the status line and "OK\r\n" are checked.
  std::string answer = webtest::ReadUntilClosed(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(SplitAnswer(answer).body, "OK\r\n");
}

// A client that keeps sending the body it announced after the refusal must get the
// answer and an orderly end, not a reset: many clients drop what they have not read
// yet when a reset arrives.
TEST(HostWire, RefusedBodyEndsWithoutAReset) {
  RunningHost host;
  const std::string too_large = "HTTP/1.1 413 Content Too Large\r\n" + PresetHeaders() + kDropCookie +
                                "Content-Length: 12\r\n\r\nERROR: 413\r\n";
  int fd = webtest::ConnectTo(host.port);
  ASSERT_NE(fd, -1);
  // The request announces 32 MiB, twice the limit, but only 64 KiB follow at first, so the refusal
  // comes while the client is still sending.
  ASSERT_TRUE(webtest::SendAll(fd, "POST /bin/echo.do HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n" +
                                       std::string(64 * 1024, 'x')));
  // The host has answered and ended its side; the client is not done sending yet.
  pollfd p{fd, POLLRDHUP, 0};
  // POLLRDHUP fires when the host's FIN arrives, meaning the host has answered and ended its side
  // of the connection.
  ASSERT_EQ(::poll(&p, 1, webtest::kPatienceMs), 1);
  // The second send succeeds only if the host did not reset the connection after closing.
  EXPECT_TRUE(webtest::SendAll(fd, std::string(64 * 1024, 'y')))
      << "the host reset the connection: " << std::strerror(errno);
  std::string answer;
  char buffer[8192];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  // errno is saved before close() can overwrite it.
  const int last_error = n < 0 ? errno : 0;
  ::close(fd);
  EXPECT_EQ(MaskClock(answer), too_large);
  // A final recv of 0 means an orderly end; a negative result means the connection was reset.
  EXPECT_EQ(n, 0) << "the connection ended with " << std::strerror(last_error);
}

// A body dripping in a byte at a time, each far within the per-piece wait, is cut off at
// the body's overall bound and the request goes on with what came. Undisturbed, the
// drip would last 100 s.
TEST(HostWire, DrippingBodyIsCutOffAtTheOverallBound) {
  // The body bound has to be set through before_listen, because it may only be set before Listen.
  RunningHost host(true, [](THome& home) { home.BodyDeadlineMs = 1000; });
  int fd = webtest::ConnectTo(host.port);
  ASSERT_NE(fd, -1);
  // Only one byte of the announced 1000 is sent, so the body stays incomplete.
  ASSERT_TRUE(webtest::SendAll(fd, "POST /bin/echo.do HTTP/1.1\r\nContent-Length: 1000\r\n\r\na"));
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(30);
  pollfd p{fd, POLLIN, 0};
  // Each 100 ms without an answer sends one more byte. The loop stops when an answer arrives, a
  // send fails, or 30 s have passed.
  while (::poll(&p, 1, 100) == 0 && std::chrono::steady_clock::now() < give_up)
    if (!webtest::SendAll(fd, "b")) break;
  const auto answered_after = std::chrono::steady_clock::now() - start;
  std::string answer = webtest::ReadUntilClosed(fd);
  ::close(fd);
  EXPECT_LT(answered_after, std::chrono::seconds(15)) << "the drip went on past the bound";
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  std::string body = SplitAnswer(answer).body;
  // The pattern allows at most 999 body bytes, so it only matches when the body was cut short at
  // the bound.
  EXPECT_TRUE(std::regex_search(body, std::regex("body=ab{0,998}\r\n"))) << body;
}

TEST(HostWire, HeadOverTheLimitIsRefused) {
  RunningHost host;
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n" + PresetHeaders() +
                                kDropCookie + "Content-Length: 12\r\n\r\nERROR: 431\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n" + PresetHeaders() + kDropCookie + "Content-Length: 4\r\n\r\nOK\r\n";
  const std::string line = "GET /bin/ok.do HTTP/1.1\r\n";
  // A head of exactly n bytes: every line with its CR LF, without the closing empty line.
  auto one_long_header = [&](size_t n) { return line + "X-Fill: " + std::string(n - line.size() - 10, 'a') + "\r\n"; };
  // Adds 20-byte headers while they fit, then pads the rest with a "Y: " line that has 5 bytes of
  // overhead.
  auto many_headers = [&](size_t n) {
    std::string head = line;
    while (head.size() + 20 <= n) head += "X-Many: 0123456789\r\n";
    return head + "Y: " + std::string(n - head.size() - 5, 'b') + "\r\n";
  };
  struct Case {
    const char* what;
    std::string head;
    size_t size;
    // The reference points at ok or too_large, both of which outlive the table.
    const std::string& answer;
  } const cases[] = {
      {"one header, 64 KiB", one_long_header(65536), 65536, ok},
      {"one header, one byte more", one_long_header(65537), 65537, too_large},
      {"many headers, 64 KiB", many_headers(65536), 65536, ok},
      {"many headers, one byte more", many_headers(65537), 65537, too_large},
      {"a request line alone past the limit", "GET /" + std::string(70000, 'p') + " HTTP/1.1\r\n", 70016,
       too_large},
  };
  for (const auto& c : cases) {
    // Checks that the builders produce exactly the intended size, so the boundary being tested is
    // the real one.
    ASSERT_EQ(c.head.size(), c.size) << c.what;
    // The closing empty line is added here and is not counted in the size.
    EXPECT_EQ(MaskClock(Exchange(host.port, c.head + "\r\n")), c.answer) << c.what;
  }
}

// The head trickles in a byte every 100 ms, far inside the idle wait between bytes,
// and never ends: it is refused at the head's overall bound.
TEST(HostWire, HeadThatTakesTooLongIsRefused) {
  // The head bound is set through before_listen, because it may only be set before Listen.
  RunningHost host(true, [](THome& home) { home.HeadDeadlineMs = 1000; });
  int fd = webtest::ConnectTo(host.port);
  ASSERT_NE(fd, -1);
  // The header line is left open, so the head never ends unless the host cuts it off.
  ASSERT_TRUE(webtest::SendAll(fd, "GET /bin/ok.do HTTP/1.1\r\nX-Slow: "));
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(30);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 100) == 0 && std::chrono::steady_clock::now() < give_up)
    if (!webtest::SendAll(fd, "a")) break;
  const auto answered_after = std::chrono::steady_clock::now() - start;
  std::string answer = webtest::ReadUntilClosed(fd);
  ::close(fd);
  // The answer must come well before 8 s, far short of the 30 s the trickle could go on.
  EXPECT_LT(answered_after, std::chrono::seconds(8)) << "the trickle went on past the bound";
  EXPECT_EQ(MaskClock(answer), "HTTP/1.1 408 Request Timeout\r\n" + PresetHeaders() + kDropCookie +
                                   "Content-Length: 12\r\n\r\nERROR: 408\r\n");
}

TEST(HostWire, SessionValueComesBackWithItsCookie) {
  RunningHost host;
  // The first request brings no session, yet storing a value makes the host create one and send
  // its id in the cookie.
  std::string first = host.Get("/bin/remember.do?c=red");
  std::string cookie = HeaderOf(first, "Set-Cookie");
  std::smatch id;
  // The id is 32 capital letters. It is captured so the later requests can bring it back.
  ASSERT_TRUE(std::regex_match(cookie, id, std::regex("tovi=([A-Z]{32}); path=/;"))) << first;
  EXPECT_EQ(SplitAnswer(first).body, "session=");
  // The stored values begin with the id under the cookie name, followed by each value the handler
  // set.
  EXPECT_EQ(host.home->Session->Get(id[1].str()).Values, "tovi=" + id[1].str() + ";color=red;");

  // The next request with the cookie sees the stored values and keeps the session.
  std::string second = host.Get("/bin/remember.do", "Cookie: a = 1; tovi = " + id[1].str() + "\r\n");
  EXPECT_EQ(SplitAnswer(second).body, "session=tovi=" + id[1].str() + ";color=red;");
  EXPECT_EQ(HeaderOf(second, "Set-Cookie"), "tovi=" + id[1].str() + "; path=/;");
  // The query parameter "sid" reaches the same session.
  std::string third = host.Get("/bin/remember.do?sid=" + id[1].str());
  EXPECT_EQ(SplitAnswer(third).body, "session=tovi=" + id[1].str() + ";color=red;");

  // A request without the id gets a fresh, empty session that is dropped again.
  std::string other = host.Get("/bin/remember.do");
  EXPECT_EQ(SplitAnswer(other).body, "session=");
  EXPECT_EQ(HeaderOf(other, "Set-Cookie"), "tovi=0; path=/;");
  EXPECT_EQ(host.home->Session->Count(), 1);

  // After a stop no session survives.
  host.home->Stop();
  // Listening again on port "0" lets the OS pick a new port, so the port stored in host must be
  // refreshed before the next request.
  host.home->Listen("0");
  host.port = host.home->Server->BoundPort();
  std::string after = host.Get("/bin/remember.do", "Cookie: tovi=" + id[1].str() + "\r\n");
  EXPECT_EQ(SplitAnswer(after).body, "session=");
  EXPECT_EQ(HeaderOf(after, "Set-Cookie"), "tovi=0; path=/;");
}

// The session table keeps a value as the handler stored it; the next request sees
// the stored values with every blank removed, as it sees its cookies.
TEST(HostWire, StoredSessionValueLosesItsBlanks) {
  RunningHost host;
  // Both '+' and %20 decode to a blank and %09 to a tab, giving " dark  red and\tblue".
  std::string first = host.Get("/bin/remember.do?c=+dark+%20red+and%09blue");
  std::smatch id;
  std::string cookie = HeaderOf(first, "Set-Cookie");
  ASSERT_TRUE(std::regex_match(cookie, id, std::regex("tovi=([A-Z]{32}); path=/;"))) << first;
  EXPECT_EQ(host.home->Session->Get(id[1].str()).Values,
            "tovi=" + id[1].str() + ";color= dark  red and\tblue;");

  std::string second = host.Get("/bin/remember.do", "Cookie: tovi=" + id[1].str() + "\r\n");
  EXPECT_EQ(SplitAnswer(second).body, "session=tovi=" + id[1].str() + ";color=darkredand\tblue;")
      << "only blanks go; a tab stays";
}

TEST(HostWire, FailedWriteIsLogged) {
  RunningHost host;
  std::mutex mutex;
  std::vector<std::string> texts;
  // Set while no worker runs; listening again starts them afresh.
  host.home->Stop();
  host.home->OnLog = [&](THome&, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(text);
  };
  host.home->Listen("0");
  host.port = host.home->Server->BoundPort();
  // The gate is shared by every test, so it is reset before this test counts its entrants.
  webtest::TheSlowGate().Reset();
  // The client is gone (reset) while the handler still runs.
  int fd = webtest::ConnectTo(host.port);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(webtest::SendAll(fd, "GET /bin/slow.do HTTP/1.1\r\n\r\n"));
  // Waits until the handler is holding the request, so the reset reaches a connection that is
  // still being served.
  ASSERT_TRUE(webtest::TheSlowGate().WaitEntered(1));
  // A linger time of zero makes close() send a reset instead of an orderly end.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(webtest::TheSlowGate().mutex);
    // Opening the gate lets the handler finish at once, so the host writes its answer to the
    // connection that was reset.
    webtest::TheSlowGate().open = true;
  }
  webtest::TheSlowGate().changed.notify_all();
  host.home->Stop();  // waits for the connection cycle to end
  std::lock_guard<std::mutex> lock(mutex);
  // The log text names the path whose answer could not be written.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "[Linux_Error] /bin/slow.do"), texts.end());
}

// Ten requests in flight when the host goes: five in a slow handler, five with a head
// that has not ended. Run under the sanitizers this shows that nothing is freed under
// a running connection cycle.
TEST(HostWire, StopAndDestroyWithTenRequestsInFlight) {
  // Both orders are run, so the teardown in the destructor is tested alone as well as after an
  // explicit Stop.
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stop, then destroy" : "destroy only");
    webtest::TheSlowGate().Reset();
    auto host = std::make_unique<RunningHost>();
    // A short grace keeps the ten pending connections from holding up the teardown.
    host->home->Server->SetShutdownGrace(std::chrono::milliseconds(100));
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) {
      int fd = webtest::ConnectTo(host->port);
      ASSERT_NE(fd, -1);
      // Each slow request carries its own sid, so the five do not share a session.
      ASSERT_TRUE(webtest::SendAll(fd, "GET /bin/slow.do?sid=S" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
      clients.push_back(fd);
    }
    // All five must be inside the handler before the unfinished heads are sent.
    ASSERT_TRUE(webtest::TheSlowGate().WaitEntered(5));
    for (int i = 0; i < 5; ++i) {
      int fd = webtest::ConnectTo(host->port);
      ASSERT_NE(fd, -1);
      // The head is left without an end, so these connections are still reading when the host
      // goes.
      ASSERT_TRUE(webtest::SendAll(fd, "GET /bin/ok.do HTTP/1.1\r\nHost: unfinish"));
      clients.push_back(fd);
    }
    if (stop_first) host->home->Stop();
    host.reset();
    // Every connection has been answered or closed; none is left hanging.
    for (int fd : clients) {
      std::string answer = webtest::ReadUntilClosed(fd);
      // A connection may be closed without any answer. When an answer did come, it must at least
      // start with a status line.
      if (!answer.empty()) {
        EXPECT_EQ(StatusLine(answer).substr(0, 9), "HTTP/1.1 ") << answer;
      }
      ::close(fd);
    }
  }
}

TEST(HostWire, ConcurrentClientsAllGetTheirAnswers) {
  RunningHost host;
  std::vector<std::thread> threads;
  // Ten workers and a listen queue of five: twelve clients are all taken at once.
  std::vector<std::string> answers(12);
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = host.Get("/bin/remember.do?c=k" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(StatusLine(answers[i]), "HTTP/1.1 200 OK") << i;
    // Each request gives its own color, so each one must leave a session of its own behind.
    EXPECT_TRUE(std::regex_match(HeaderOf(answers[i], "Set-Cookie"), std::regex("tovi=[A-Z]{32}; path=/;")));
  }
  // Twelve distinct sessions prove that no two requests were merged or lost.
  EXPECT_EQ(host.home->Session->Count(), static_cast<int>(answers.size()));
}

}  // namespace
}  // namespace castavel
