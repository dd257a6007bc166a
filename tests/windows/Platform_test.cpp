// The Win32 back of the platform layer in-process: the message loop (timers, socket
// watches on the loop's thread, Quit from another thread, WM_CLOSE), starting a
// program with a hostile argument, and the text codec's round trips.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/TextCodec.h"
#include "tests/support/TestText.h"

namespace castavel {
namespace {

using namespace std::chrono_literals;
using testsupport::Hex;

// Puts the Z: drive before the host path and turns each forward slash into a backslash, so
// "/tmp/x.exe" becomes "Z:\tmp\x.exe". The text goes through Utf8ToWide and is copied one char16_t
// at a time into a wchar_t string.
std::wstring HostPath(const char* path) {
  std::u16string wide = Utf8ToWide(std::string("Z:") + path);
  std::wstring out(wide.begin(), wide.end());
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return out;
}

// The timers are added out of due order (60 ms, then 20 ms), so seeing 1 before 2 shows they fire
// by due time rather than by insertion. The 150 ms timer removes the repeating timer before
// calling Quit, and at least two 10 ms ticks must run before that.
TEST(MessageLoop, TimersRunInDueOrderOnTheLoopThreadAndQuitEndsRun) {
  TEventLoop loop;
  std::vector<int> order;
  const auto thread = std::this_thread::get_id();
  bool on_loop_thread = true;
  // The last argument false makes a timer fire once. The 10 ms call leaves it out, and the test
  // expects that timer to repeat until its id is passed to RemoveTimer.
  loop.AddTimer(60, [&] { order.push_back(2); on_loop_thread &= std::this_thread::get_id() == thread; }, false);
  loop.AddTimer(20, [&] { order.push_back(1); }, false);
  int repeats = 0;
  int repeating = loop.AddTimer(10, [&] { ++repeats; });
  loop.AddTimer(150, [&] { loop.RemoveTimer(repeating); loop.Quit(); }, false);
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(on_loop_thread);
  EXPECT_GE(repeats, 2);
}

TEST(MessageLoop, QuitFromAnotherThreadAndBeforeRunEndsRun) {
  TEventLoop loop;
  // A Quit that comes before Run must make that Run return rather than block. The second Run then
  // depends on the Quit posted from another thread 50 ms later, and the 10 s check bounds the
  // wait.
  loop.Quit();
  loop.Run();  // ends at once
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    loop.Quit();
  });
  auto start = std::chrono::steady_clock::now();
  loop.Run();
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(MessageLoop, WmCloseToTheMainWindowEndsRun) {
  TEventLoop loop;
  // StopOnTerminationSignals must succeed, and it is expected to make a WM_CLOSE to the TfmIndex
  // window end Run. The 0 ms timer looks that window up from inside the running loop, after the
  // call has had its effect.
  ASSERT_TRUE(loop.StopOnTerminationSignals());
  HWND main = nullptr;
  loop.AddTimer(0, [&] {
    main = FindWindowW(L"TfmIndex", nullptr);
    PostMessageW(main, WM_CLOSE, 0, 0);
  }, false);
  loop.AddTimer(5000, [&] { loop.Quit(); }, false);  // the bound, should WM_CLOSE be lost
  auto start = std::chrono::steady_clock::now();
  loop.Run();
  EXPECT_NE(main, nullptr);
  // The 4 s bound is below the 5 s fallback timer, so the test fails if only that timer ended Run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(MessageLoop, SocketWatchRunsOnTheLoopThreadForEachDatagram) {
  TEventLoop loop;
  // The callback reads until SocketReceiveFrom returns a negative value. Reads on this socket must
  // therefore return rather than wait once no datagram is left.
  int receiver = SocketOpen(AF_INET, SOCK_DGRAM, 0, true);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(SocketBind(receiver, address), 0);
  // The zeroed address carries port 0, so the system picks a free port. SocketLocalAddress writes
  // the chosen port back into address, which the sender then targets.
  ASSERT_EQ(SocketLocalAddress(receiver, address), 0);
  int sender = SocketOpen(AF_INET, SOCK_DGRAM, 0);
  std::vector<std::string> got;
  const auto thread = std::this_thread::get_id();
  bool on_loop_thread = true;
  int watch = loop.Watch(receiver, [&] {
    on_loop_thread &= std::this_thread::get_id() == thread;
    char buffer[64];
    sockaddr_in from{};
    // Each call drains every queued datagram, so "b" and "c" are both collected even if they
    // arrive together and the watch fires only once for them.
    for (int n; (n = SocketReceiveFrom(receiver, buffer, sizeof buffer, from)) >= 0;) got.emplace_back(buffer, n);
    if (got.size() >= 3) loop.Quit();
  });
  ASSERT_GT(watch, 0);
  // One datagram waits before Run(); two come from another thread while it runs.
  SocketSendTo(sender, "a", 1, address);
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    SocketSendTo(sender, "b", 1, address);
    SocketSendTo(sender, "c", 1, address);
  });
  // A 10 s bound in case the watch misses a datagram: Run still ends, and the comparison below
  // fails.
  loop.AddTimer(10000, [&] { loop.Quit(); }, false);
  loop.Run();
  other.join();
  loop.Unwatch(watch);
  SocketClose(sender);
  SocketClose(receiver);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(on_loop_thread);
}

TEST(StartProgram, TheArgumentArrivesExactly) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring echo_file = std::wstring(temp) + L"castavel-argv-" + std::to_wstring(GetCurrentProcessId());
  SetEnvironmentVariableW(L"CASTAVEL_ARGV_ECHO", echo_file.c_str());
  const std::wstring echo = HostPath(ARGV_ECHO_PATH);
  const std::string program = WideToAnsi(std::u16string(echo.begin(), echo.end()));
  // Each argument is converted to ANSI with Utf8ToAnsi before it is started. The echo program must
  // report exactly one argument, "1 ", even for the empty string, followed by the hex of the
  // original UTF-8 bytes.
  const std::vector<std::string> arguments = {
      "plain", "", "with blanks", "\"quoted\"", "back\\slash", "trailing\\", "\\\"mixed\\\\\"",
      "&|<>^%PATH%!x!", "--help", "视频 电影.flv"};
  for (const std::string& utf8 : arguments) {
    // The old echo file is deleted before each start so that a previous answer is never mistaken
    // for this one.
    DeleteFileW(echo_file.c_str());
    ASSERT_TRUE(StartProgram(program, *Utf8ToAnsi(utf8))) << utf8;
    std::string seen;
    // Polls every 20 ms for up to 20 s. An empty read keeps waiting, because the file can exist
    // before the echo program has written to it.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      HANDLE file = CreateFileW(echo_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        char buffer[1024];
        DWORD n = 0;
        ReadFile(file, buffer, sizeof buffer, &n, nullptr);
        CloseHandle(file);
        seen.assign(buffer, n);
        if (!seen.empty()) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(seen, "1 " + Hex(utf8)) << utf8;
  }
  // A path to a program that does not exist must make StartProgram return false.
  EXPECT_FALSE(StartProgram(program + ".missing", "x"));
}

TEST(TextCodec, GbkTextRoundTripsAndInvalidInputBecomesQuestionMarks) {
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // 你好
  EXPECT_EQ(AnsiToWide(gbk), u"你好");
  EXPECT_EQ(WideToAnsi(u"你好"), gbk);
  EXPECT_EQ(AnsiToUtf8(gbk), "你好");
  EXPECT_EQ(Utf8ToAnsi("你好"), gbk);
  EXPECT_EQ(WideToAnsi(u"\u20AC"), "\x80");  // GBK's euro byte
  EXPECT_EQ(AnsiToWide("\x80"), u"\u20AC");
  // A byte that does not decode becomes a single '?' rather than ending the conversion.
  EXPECT_EQ(AnsiToWide("a\xFF" "b"), u"a?b");
  // The overlong two-byte form of NUL is rejected as a whole, so the result is nullopt.
  // Utf8ToWide, by contrast, turns bad input into '?'.
  EXPECT_EQ(Utf8ToAnsi("\xC0\x80"), std::nullopt);
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), u"a?b");
  // A lone high surrogate cannot be encoded and becomes "?".
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "?");
  // A code point above U+FFFF arrives as a surrogate pair and must come out as one four-byte UTF-8
  // sequence.
  EXPECT_EQ(WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace castavel
