// The real castavel.exe with the real Lumivex.exe under wine, driven over HTTP on
// 127.0.0.1:9527 the way a phone drives it: a copy of the service in a folder of the
// test's own with bin\Lumivex.exe beside it, inside this test's own network namespace,
// display and prefix (tests/wine/wine-run).
#include "Win32Support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "TestMedia.h"

namespace castavel {
namespace {

using namespace std::chrono_literals;
using wintest::HttpBody;
using wintest::TProcess;
using wintest::Utf8;

constexpr wchar_t kPlayerClass[] = L"TfmVideoPlayer_20132014";
constexpr wchar_t kServiceClass[] = L"TfmIndex";

class ServiceWithPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    dir_ = std::wstring(temp) + L"castavel-player-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((dir_ + L"\\bin").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((dir_ + L"\\media").c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(wintest::HostPath(CASTAVEL_PATH).c_str(),
                          (dir_ + L"\\castavel.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(wintest::HostPath(LUMIVEX_PATH).c_str(),
                          (dir_ + L"\\bin\\Lumivex.exe").c_str(), FALSE));
    service_ = TProcess::Start(dir_ + L"\\castavel.exe", {}, dir_ + L"\\service-err.txt", dir_);
    ASSERT_TRUE(service_.Started());
    ASSERT_TRUE(wintest::WaitUntil([] { return HttpBody("/bin/player/status.do") != ""; }))
        << "the service does not answer: " << wintest::ReadWholeFile(dir_ + L"\\service-err.txt");
  }

  void TearDown() override {
    if (service_.Started() && service_.WaitExit(0ms) == -1) {
      PostMessageW(FindWindowW(kServiceClass, nullptr), WM_CLOSE, 0, 0);
      EXPECT_EQ(service_.WaitExit(20s), 0) << "WM_CLOSE ends the service cleanly";
    }
    // The player outlives the service, as on Linux: end the one this test made.
    if (HWND player = FindWindowW(kPlayerClass, nullptr)) PostMessageW(player, 3038, 0, 0);
    WSACleanup();
  }

  std::wstring Media(const std::wstring& name, double seconds) {
    std::wstring path = dir_ + L"\\media\\" + name;
    EXPECT_TRUE(wintest::WriteWholeFile(path, playertest::Wav(seconds)));
    return path;
  }

  std::string Play(const std::wstring& url) {
    return HttpBody("/bin/player/play.do?url=" + wintest::PercentEncode(Utf8(url)));
  }

  // Asks path until it answers expected (UTF-8), within the bound.
  bool WaitFor(const std::string& path, const std::string& expected) {
    return wintest::WaitUntil([&] { return (last_answer_ = HttpBody(path)) == expected; });
  }

  // The window handle a command answered, as "<label>: <decimal>\r\n".
  std::string Handle() {
    HWND player = FindWindowW(kPlayerClass, nullptr);
    return std::to_string(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(player)));
  }

  std::wstring dir_;
  TProcess service_;
  std::string last_answer_;
};

TEST_F(ServiceWithPlayerTest, PlaysPausesStopsSwitchesAndCloses) {
  std::wstring first = Media(L"first.wav", 30);
  std::wstring second = Media(L"second.wav", 30);
  EXPECT_EQ(HttpBody("/bin/player/status.do"), "closed");
  EXPECT_EQ(HttpBody("/bin/player/stop.do"), "STOP: 0\r\n");

  EXPECT_EQ(Play(first), "OK\r\n" + Utf8(first) + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + Utf8(first))) << last_answer_;
  DWORD player_id = wintest::WindowOwner(kPlayerClass);
  TProcess player = TProcess::Open(player_id);
  ASSERT_TRUE(player.Started());

  EXPECT_EQ(HttpBody("/bin/player/pause.do"), "PAUSE: " + Handle() + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "paused " + Utf8(first))) << last_answer_;
  HttpBody("/bin/player/pause.do");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + Utf8(first))) << last_answer_;
  EXPECT_EQ(HttpBody("/bin/player/stop.do"), "STOP: " + Handle() + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "stopped")) << last_answer_;

  // A second play.do changes what plays, in the same player.
  EXPECT_EQ(Play(second), "OK\r\n" + Utf8(second) + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + Utf8(second))) << last_answer_;
  EXPECT_EQ(HttpBody("/bin/player/current.do"), Utf8(second));
  EXPECT_EQ(wintest::WindowOwner(kPlayerClass), player_id) << "the same player plays it";

  EXPECT_EQ(HttpBody("/bin/player/close.do"), "CLOSE: " + Handle() + "\r\n");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "closed")) << last_answer_;
  EXPECT_EQ(player.WaitExit(), 0) << "the player process is gone";
  EXPECT_EQ(HttpBody("/bin/player/close.do"), "CLOSE: 0\r\n");
}

// A missing file, and a name in Chinese that goes through every conversion: UTF-8 on
// the wire, the service's 8-bit text, the player's argument, its report and back.
TEST_F(ServiceWithPlayerTest, AMissingFileGivesErrorAndAChineseNamePlays) {
  std::wstring missing = dir_ + L"\\media\\missing.wav";
  Play(missing);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "error")) << last_answer_;
  EXPECT_EQ(HttpBody("/bin/player/current.do"), Utf8(missing));
  EXPECT_NE(Handle(), "0") << "the player stays";

  std::wstring chinese = Media(L"\u89c6\u9891 a&b.wav", 30);  // 视频 a&b.wav
  Play(chinese);
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "playing " + Utf8(chinese))) << last_answer_;
  HttpBody("/bin/player/close.do");
  ASSERT_TRUE(WaitFor("/bin/player/status.do", "closed")) << last_answer_;
}

}  // namespace
}  // namespace castavel
