// The real castavel.exe under Windows (wine in CI), end to end: its HTTP answers, the
// player started with a hostile url as its one argument, the player commands as
// window messages, one copy per session, its datagrams, and WM_CLOSE ending it with
// exit code 0. bin\Lumivex.exe is a fake that records what reaches it. The suite
// runs in a network namespace of its own (wine-run), so the fixed ports are free.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestText.h"

namespace {

using namespace std::chrono_literals;
using castavel::testsupport::Hex;

constexpr auto kPatience = 30s;  // wine is slow to start a program

// Works in two passes: the first call only measures the output length, and the second fills the
// string. Empty input gives n = 0 and an empty result.
std::wstring Wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// A host path baked in at build time, seen through wine's Z: drive.
std::wstring HostPath(const char* path) {
  std::wstring out = L"Z:" + Wide(path);
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return out;
}

// Only ASCII letters, digits, '-', '.' and '_' pass through unchanged. Every other byte becomes
// %XX in upper-case hex, so a blank becomes %20 and each of the three UTF-8 bytes of 视 gets its
// own escape.
std::string PercentEncode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The condition is checked before the deadline, so a success found at the limit still counts.
// Between checks the function sleeps 20 ms and gives false once the deadline has passed.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadFileText(const std::wstring& path) {
  // All three share modes are passed so the file can be read while the fake player has it open for
  // appending. A missing file gives "".
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(file);
  return text;
}

// One GET over HTTP/1.0; the body, or "" when nothing answered.
std::string HttpBody(const std::string& target) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  // The 10 s receive timeout keeps recv from waiting forever when the service accepts a connection
  // but never closes it.
  DWORD limit = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9527);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[4096];
    // With HTTP/1.0 the server closes after its reply, so reading until recv returns 0 collects
    // the whole answer. A timeout or error also ends the loop.
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  closesocket(s);
  // The body starts after the first blank line. A failed connection, or an answer with no headers,
  // gives "".
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// The datagrams sent to the event log (UDP 1980) and the trace (UDP 19800), in the
// order they arrived.
class DatagramLog {
 public:
  // Both ports are bound before the receiving thread starts. A failed bind clears bound_, but its
  // socket is still stored, so Receive always finds exactly two entries.
  DatagramLog() {
    for (int port : {1980, 19800}) {
      SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<u_short>(port));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound_ &= bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
      sockets_.push_back({s, port});
    }
    thread_ = std::thread([this] { Receive(); });
  }
  ~DatagramLog() {
    // stop_ is seen within one 50 ms poll. The sockets are closed only after the join, so Receive
    // never uses a closed socket.
    stop_ = true;
    thread_.join();
    for (auto& [s, port] : sockets_) closesocket(s);
  }
  bool Bound() const { return bound_; }
  // Returns a copy taken under the lock, so callers can iterate over it while the thread keeps
  // appending.
  std::vector<std::pair<int, std::string>> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // regex_match must match the whole datagram, including its trailing \r\n, and WaitFor gives up
  // after kPatience.
  bool WaitMatching(int port, const std::string& pattern) {
    return WaitFor([&] {
      for (auto& [at, data] : Received())
        if (at == port && std::regex_match(data, std::regex(pattern))) return true;
      return false;
    });
  }

 private:
  void Receive() {
    while (!stop_) {
      WSAPOLLFD entries[2] = {{sockets_[0].first, POLLRDNORM, 0}, {sockets_[1].first, POLLRDNORM, 0}};
      // The 50 ms timeout makes the loop recheck stop_ regularly. A timeout or an error simply
      // polls again.
      if (WSAPoll(entries, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(entries[i].revents & POLLRDNORM)) continue;
        char buffer[2048];
        int n = recv(sockets_[i].first, buffer, sizeof buffer, 0);
        // Errors are skipped, but an empty datagram (n == 0) is still recorded.
        if (n < 0) continue;
        std::lock_guard lock(mutex_);
        received_.push_back({sockets_[i].second, std::string(buffer, static_cast<size_t>(n))});
      }
    }
  }

  std::vector<std::pair<SOCKET, int>> sockets_;
  bool bound_ = true;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> received_;
  std::thread thread_;
};

class WindowsServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id plus a serial number that grows with each test keeps every test's directory
    // new, even when several tests run in one process.
    dir_ = std::wstring(temp) + L"castavel-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++serial_);
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((dir_ + L"\\bin").c_str(), nullptr));
    // The service runs from a fresh directory with bin\Lumivex.exe beside it. The first test
    // expects home.xml to appear in that same directory.
    ASSERT_TRUE(CopyFileW(HostPath(CASTAVEL_EXE).c_str(), Exe().c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(HostPath(FAKE_PLAYER_EXE).c_str(), (dir_ + L"\\bin\\Lumivex.exe").c_str(), FALSE));
    player_log_ = dir_ + L"\\player.log";
    // Set in this process, the variable reaches the service, because CreateProcessW gets no
    // environment of its own. The fake player reads it to find its log.
    SetEnvironmentVariableW(L"CASTAVEL_FAKE_PLAYER_LOG", player_log_.c_str());
  }

  void TearDown() override {
    // Any copy still running is sent WM_CLOSE through its TfmIndex window. It is killed with exit
    // code 1 if it has not ended within 20 s.
    for (HANDLE process : processes_) {
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        PostMessageW(FindWindowW(L"TfmIndex", nullptr), WM_CLOSE, 0, 0);
        if (WaitForSingleObject(process, 20000) == WAIT_TIMEOUT) TerminateProcess(process, 1);
      }
      CloseHandle(process);
    }
    // A fake player that is left over is closed as well, so the next test does not find its
    // window.
    HWND player = FindWindowW(L"TfmVideoPlayer_20132014", nullptr);
    if (player) PostMessageW(player, WM_CLOSE, 0, 0);
  }

  std::wstring Exe() const { return dir_ + L"\\castavel.exe"; }

  // Starts a copy with its standard error in a file of its own.
  HANDLE Start() {
    // Only standard error is redirected. Its handle is made inheritable and passed down by the
    // TRUE inherit flag, and the child keeps its own copy after this one is closed. Files are
    // named by start order: stderr-0.txt, then stderr-1.txt.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    std::wstring err = dir_ + L"\\stderr-" + std::to_wstring(processes_.size()) + L".txt";
    HANDLE file = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = file;
    // The exe path is quoted so that a temp directory containing blanks stays a single argument
    // zero.
    std::wstring command = L"\"" + Exe() + L"\"";
    PROCESS_INFORMATION process{};
    BOOL ok = CreateProcessW(Exe().c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, dir_.c_str(),
                             &startup, &process);
    CloseHandle(file);
    // On failure nothing is recorded for TearDown and nullptr is returned, which each test asserts
    // against.
    if (!ok) return nullptr;
    CloseHandle(process.hThread);
    processes_.push_back(process.hProcess);
    return process.hProcess;
  }

  bool Listening() {
    // Any non-empty status body counts as a sign that the service is listening. WaitFor gives up
    // after kPatience.
    return WaitFor([] { return HttpBody("/bin/player/status.do") != ""; });
  }

  std::string PlayerLog() { return ReadFileText(player_log_); }

  // Each failure gets its own code so a failed EXPECT against 0 shows where it went wrong: 1000
  // means no main window or a failed post, 1001 means the process had not ended within 20 s, and
  // 1002 remains if GetExitCodeProcess writes nothing.
  static DWORD ExitCodeAfterClose(HANDLE process) {
    HWND main = nullptr;
    WaitFor([&] { return (main = FindWindowW(L"TfmIndex", nullptr)) != nullptr; });
    if (!main || !PostMessageW(main, WM_CLOSE, 0, 0)) return 1000;
    if (WaitForSingleObject(process, 20000) != WAIT_OBJECT_0) return 1001;
    DWORD code = 1002;
    GetExitCodeProcess(process, &code);
    return code;
  }

  std::wstring dir_;
  std::wstring player_log_;
  std::vector<HANDLE> processes_;
  static inline int serial_ = 0;
};

TEST_F(WindowsServiceTest, AnswersStatusAndKeepsItsConfigurationBesideTheExe) {
  HANDLE service = Start();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(Listening());
  EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed");
  EXPECT_NE(GetFileAttributesW((dir_ + L"\\home.xml").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ExitCodeAfterClose(service), 0u);
}

TEST_F(WindowsServiceTest, PlayerGetsTheHostileUrlAsItsOneArgumentAndTheCommandsAsMessages) {
  HANDLE service = Start();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(Listening());
  // Blanks, quotes, backslashes before a quote and at the end, the shell's and cmd's
  // metacharacters and Chinese.
  const std::string url = "http://host/a b \"c\" \\\"d\\\" &|<>^%PATH% !x! 视频\\";
  // The reply echoes the decoded url between "OK\r\n" and "\r\n", which shows the percent escapes
  // were undone.
  EXPECT_EQ(HttpBody("/bin/player/play.do?url=" + PercentEncode(url)), "OK\r\n" + url + "\r\n");
  ASSERT_TRUE(WaitFor([&] { return PlayerLog().find("ready\n") != std::string::npos; })) << PlayerLog();
  EXPECT_NE(PlayerLog().find("argc 2\n"), std::string::npos) << PlayerLog();
  // The fake player logs the hex of its first argument in UTF-8. A match means every quote,
  // backslash and the trailing backslash reached it unchanged as a single argument.
  EXPECT_NE(PlayerLog().find("url " + Hex(url) + "\n"), std::string::npos) << PlayerLog();
  ASSERT_TRUE(WaitFor([&] { return HttpBody("/bin/player/status.do") == "playing " + url; }))
      << HttpBody("/bin/player/status.do");

  // The player window's handle, written in decimal, is the number that the stop, pause and close
  // replies are expected to carry.
  const std::string handle = std::to_string(reinterpret_cast<uintptr_t>(FindWindowW(L"TfmVideoPlayer_20132014", nullptr)));
  ASSERT_NE(handle, "0");
  EXPECT_EQ(HttpBody("/bin/player/stop.do"), "STOP: " + handle + "\r\n");
  EXPECT_EQ(HttpBody("/bin/player/pause.do"), "PAUSE: " + handle + "\r\n");
  EXPECT_EQ(HttpBody("/bin/player/close.do"), "CLOSE: " + handle + "\r\n");
  ASSERT_TRUE(WaitFor([&] { return PlayerLog().find("ended\n") != std::string::npos; })) << PlayerLog();
  const std::string log = PlayerLog();
  // The fake player logs each command's wparam and lparam, so stop (1 1), pause (1 0) and close (0
  // 0) can be told apart. Only 0 0 makes it destroy its window.
  size_t stop = log.find("message 3038 1 1\n");
  size_t pause = log.find("message 3038 1 0\n");
  size_t close = log.find("message 3038 0 0\n");
  ASSERT_NE(stop, std::string::npos) << log;
  ASSERT_NE(pause, std::string::npos) << log;
  ASSERT_NE(close, std::string::npos) << log;
  EXPECT_LT(stop, pause);
  EXPECT_LT(pause, close);
  // No player left: the commands find no window, and the service saw the process end
  // (the fake never reports "closed" itself).
  EXPECT_TRUE(WaitFor([] { return HttpBody("/bin/player/stop.do") == "STOP: 0\r\n"; }));
  EXPECT_TRUE(WaitFor([] { return HttpBody("/bin/player/status.do") == "closed"; }))
      << HttpBody("/bin/player/status.do");
  EXPECT_EQ(ExitCodeAfterClose(service), 0u);
}

TEST_F(WindowsServiceTest, SecondCopyEndsWithZeroAndTheFirstGoesOn) {
  HANDLE first = Start();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(Listening());
  HANDLE second = Start();
  ASSERT_NE(second, nullptr);
  // The second copy must end on its own within 30 s with exit code 0, while the first copy keeps
  // running and answering.
  ASSERT_EQ(WaitForSingleObject(second, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(second, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed");
  EXPECT_EQ(ExitCodeAfterClose(first), 0u);
}

TEST_F(WindowsServiceTest, EventLogAndTraceDatagramsArriveInOrderAndWmCloseEndsWithZero) {
  DatagramLog datagrams;
  ASSERT_TRUE(datagrams.Bound());
  HANDLE service = Start();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(Listening());
  // Matches a bracketed date and time followed by a blank, the prefix of each event-log line.
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";
  ASSERT_TRUE(datagrams.WaitMatching(1980, stamp + R"(\[ServerEvent\] Listening On 9527\r\n)"));
  EXPECT_EQ(ExitCodeAfterClose(service), 0u);
  // The stop trace is waited for before the list is read, since datagrams sent just before the
  // exit can arrive after the process has ended.
  ASSERT_TRUE(datagrams.WaitMatching(19800, R"(\[castavel\.exe\] stop @ .*\r\n)"));
  // The received list must have exactly these four datagrams, in this order across both ports, and
  // no others.
  const std::vector<std::pair<int, std::string>> expected = {
      {19800, R"(<!>\r\n)"},
      {1980, stamp + R"(\[ServerEvent\] Listening On 9527\r\n)"},
      {1980, stamp + R"(\[ServerEvent\] STOP\.\r\n)"},
      {19800, R"(\[castavel\.exe\] stop @ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\r\n)"}};
  auto received = datagrams.Received();
  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].first, expected[i].first) << i;
    EXPECT_TRUE(std::regex_match(received[i].second, std::regex(expected[i].second))) << i << ": " << received[i].second;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Winsock is started once for the whole run because HttpBody and DatagramLog call socket
  // functions directly.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
