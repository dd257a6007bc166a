// Shared pieces of the web host tests: a scratch directory for home.xml, a UDP
// catcher for the event log, raw loopback clients with bounded waits, answer
// parsing, and a handful of route items that make the host's paths visible.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"
#include "tests/support/TestFiles.h"
#include "web/Vantoril.h"

namespace castavel::webtest {

using testsupport::ConnectTo;
using testsupport::kPatienceMs;
using testsupport::LocalPortOf;
using testsupport::Loopback;
using testsupport::ReadUntilClosed;
using testsupport::SendAll;
using testsupport::TempDir;

// A UDP socket on 127.0.0.1 and a port the OS picks; catches event-log datagrams.
class UdpCatcher {
 public:
  UdpCatcher() {
    fd_ = SocketOpen(AF_INET, SOCK_DGRAM, 0);
    SocketBind(fd_, Loopback(0));
    port_ = LocalPortOf(fd_);
  }
  ~UdpCatcher() { SocketClose(fd_); }
  UdpCatcher(const UdpCatcher&) = delete;
  UdpCatcher& operator=(const UdpCatcher&) = delete;

  int Port() const { return port_; }
  // The next datagram, or nullopt when none came within `ms`.
  std::optional<std::string> Next(int ms = kPatienceMs) {
    if (testsupport::PollReadable(fd_, ms) <= 0) return std::nullopt;
    char buffer[65536];
    int n = SocketReceive(fd_, buffer, sizeof buffer, 0, true);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A configuration that sends the event log to `log_port` on loopback and keeps the
// data directories inside `dir`.
inline std::string HomeXml(const TempDir& dir, int log_port) {
  return "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
         "<home>\r\n"
         "  <linux>\r\n"
         "    <quellan>" + dir.PathWithSlash() + "linux</quellan>\r\n"
         "  </linux>\r\n"
         "  <log protocol=\"UDP\" port=\"" + std::to_string(log_port) +
         "\" host=\"127.0.0.1\">{open}</log>\r\n"
         "</home>\r\n";
}

// One request on a new connection: sends `request`, half-closes when asked (so the
// host sees the end of the head at once), and returns the whole answer.
inline std::string Exchange(int port, std::string_view request, bool half_close = false) {
  int fd = ConnectTo(port);
  if (fd == -1) return "<connect failed>";
  SendAll(fd, request);
  if (half_close) SocketShutdown(fd, SHUT_WR);
  std::string answer = ReadUntilClosed(fd);
  SocketClose(fd);
  return answer;
}

// The answer with the values of its Date and Now lines replaced by "<date>" and
// "<now>" once they match their patterns; a value that does not match stays, so
// the comparison shows it.
inline std::string MaskClock(const std::string& answer) {
  static const std::regex date(
      "\r\nDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9] GMT\r\n");
  static const std::regex now(
      "\r\nNow: [0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01]) "
      "([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]\r\n");
  std::string masked = std::regex_replace(answer, date, "\r\nDate: <date>\r\n",
                                          std::regex_constants::format_first_only);
  return std::regex_replace(masked, now, "\r\nNow: <now>\r\n",
                            std::regex_constants::format_first_only);
}

// The answer split at the first empty line.
struct Answer {
  std::string head;  // status line and headers, each followed by CR LF
  std::string body;
};

inline Answer SplitAnswer(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, {}};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

inline std::string StatusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// The value of the first header line `name: value` of an answer; "" when absent.
inline std::string HeaderOf(const std::string& raw, const std::string& name) {
  std::string head = SplitAnswer(raw).head;
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// The fixed part of every answer: the six preset headers with masked clock values.
inline std::string PresetHeaders(const std::string& content_type = "text/plain; charset=UTF-8") {
  return "Server: quellan.webserver/1.0\r\n"
         "Date: <date>\r\n"
         "Now: <now>\r\n"
         "Content-Type: " + content_type + "\r\n"
         "Cache-Control: private\r\n"
         "Connection: close\r\n";
}

// ---- Route items that show what the host did ----

// Writes "OK" and a line end.
class TOkItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override { response.WriteLine("OK"); }
};

// Writes "abc" and a line end, then fails.
class TFailItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override {
    response.WriteLine("abc");
    throw std::runtime_error("handler failed");
  }
};

// Chinese text "你好，世界" in code page 936, sent as text/html; charset=GBK.
inline const std::string kGbkText = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";
inline const std::string kUtf8Text =
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";

class TGbkItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override {
    response.SetContentType("text/html; charset=GBK");
    response.Write(kGbkText);
  }
};

// Bytes that any conversion would change: a zero, CR LF, GBK lead bytes, 0xFF.
inline const std::string kPngBytes = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\xC4\xE3\xFF", 19);

class TPngItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override {
    response.SetContentType("image/png");
    response.Write(kPngBytes);
  }
};

// Stores "color" from the parameter "c" in the session when given; answers with the
// session values the request brought.
class TRememberItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest& request, TResponse& response) override {
    std::string color = request.GetParam("c");
    if (!color.empty()) response.SessionValues.SetValue("color", color);
    response.Write("session=" + request.SessionValues.Text());
  }
};

// Answers with what the host handed over: the form fields, the posted items and the
// body size.
class TEchoItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest& request, TResponse& response) override {
    response.WriteLine("form=" + request.FormParams.Text());
    response.WriteLine("boundary=" + request.Boundary);
    for (const auto& item : request.PostItems)
      response.WriteLine("item " + item->Name + " [" + item->FileName + "] [" + item->ContentType +
                         "] " + item->Data);
    response.WriteLine("body=" + request.Body.Bytes());
  }
};

// Sets the content type given in the parameter "t" and writes Chinese code page 936 text.
class TTypedItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest& request, TResponse& response) override {
    response.SetContentType(request.GetParam("t"));
    response.Write(kGbkText);
  }
};

// Adds headers and a cookie of its own and replaces a preset header, then answers with
// the cookies the request brought.
class THeadersItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest& request, TResponse& response) override {
    response.SetHeader("X-First", "1");
    response.SetHeader("Content-Length", "999");
    response.SetHeader("Server", "mine");
    response.SetHeader("X-Second", "2");
    response.SetCookie("a", "1");
    response.Write("cookies=" + request.Cookies.Text());
  }
};

// A gate that slow handlers report to and wait on.
struct SlowGate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    entered = 0;
    open = false;
  }
  bool WaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                            [&] { return entered >= count; });
  }
};

inline SlowGate& TheSlowGate() {
  static SlowGate gate;
  return gate;
}

// Reports that it runs, then holds the request for a while (at most 400 ms) unless
// the gate opens.
class TSlowItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override {
    SlowGate& gate = TheSlowGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    ++gate.entered;
    gate.changed.notify_all();
    gate.changed.wait_for(lock, std::chrono::milliseconds(400), [&] { return gate.open; });
    response.WriteLine("slow");
  }
};

// A command of the player-like group: answers with its own path.
class TCommandItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override { response.WriteLine("item " + Path); }
};

// A group shaped like the service's player group: six commands registered from Initialize.
class TPlayerLikeGroup : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void Initialize() override {
    TLinuxItem::Initialize();
    for (const char* name : {"play.do", "stop.do", "pause.do", "status.do", "current.do", "close.do"})
      RegisterItem<TCommandItem>(*this, name);
  }
};

// A host in its own directory that logs to its own UDP catcher and does not listen.
struct IdleHost {
  IdleHost() {
    dir.Write("home.xml", HomeXml(dir, log.Port()));
    home = std::make_unique<THome>(dir.PathWithSlash());
  }

  TempDir dir;
  UdpCatcher log;
  std::unique_ptr<THome> home;
};

// A host in its own directory, logging to its own UDP catcher, with the player-like
// group (and, unless asked otherwise, the test items) under the root and the prefix
// "/bin", listening on a loopback port the OS picks. `before_listen` sets what may only
// be set before Listen (the deadlines).
class RunningHost {
 public:
  explicit RunningHost(bool with_test_items = true,
                       const std::function<void(THome&)>& before_listen = {}) {
    dir.Write("home.xml", HomeXml(dir, log.Port()));
    home = std::make_unique<THome>(dir.PathWithSlash());
    TLinuxItem& root = *home->Linux->Root;
    RegisterItem<TPlayerLikeGroup>(root, "player");
    if (with_test_items) RegisterTestItems(root);
    home->Linux->SetPrefix("/bin");
    home->Server->SetLocalHost("127.0.0.1");
    if (before_listen) before_listen(*home);
    home->Listen("0");
    port = home->Server->BoundPort();
  }

  static void RegisterTestItems(TLinuxItem& root) {
    RegisterItem<TOkItem>(root, "ok.do");
    RegisterItem<TFailItem>(root, "fail.do");
    RegisterItem<TGbkItem>(root, "gbk.do");
    RegisterItem<TPngItem>(root, "png.do");
    RegisterItem<TRememberItem>(root, "remember.do");
    RegisterItem<TEchoItem>(root, "echo.do");
    RegisterItem<TSlowItem>(root, "slow.do");
    RegisterItem<TTypedItem>(root, "typed.do");
    RegisterItem<THeadersItem>(root, "headers.do");
  }

  std::string Get(const std::string& target, const std::string& extra_headers = {}) {
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
  }

  TempDir dir;
  UdpCatcher log;
  std::unique_ptr<THome> home;
  int port = -1;
};

}  // namespace castavel::webtest
