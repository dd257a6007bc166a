// The real Lumivex.exe under wine, driven the way the service drives it: the window
// found by its class, message 3038 posted to it, a second start with a url, and the
// reports read on UDP 127.0.0.1:9527 (each test process in a network namespace of
// its own, see tests/wine/wine-run). Media come from TestMedia.h; sound goes to
// ALSA's null device and video to a private Xvfb display.
#include "Win32Support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "TestMedia.h"

namespace castavel {
namespace {

using namespace std::chrono_literals;
using wintest::Narrow;
using wintest::TProcess;
using wintest::WindowOwner;

constexpr wchar_t kClass[] = L"TfmVideoPlayer_20132014";
constexpr UINT kCommand = 3038;

class LumivexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reports_.Bound()) << "UDP 127.0.0.1:9527 is taken";
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    dir_ = std::wstring(temp) + L"lumivex-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir_.c_str(), nullptr);
  }

  std::wstring Media(const std::wstring& name, const std::string& bytes) {
    std::wstring path = dir_ + L"\\" + name;
    EXPECT_TRUE(wintest::WriteWholeFile(path, bytes)) << Narrow(path);
    return path;
  }
  std::wstring Wav(const std::wstring& name, double seconds) {
    return Media(name, playertest::Wav(seconds));
  }

  // Lumivex.exe with exactly these arguments; its stderr in Errors(n), n counting
  // the starts from 0.
  const TProcess& Start(const std::vector<std::wstring>& arguments, WORD show = SW_SHOWDEFAULT) {
    std::wstring errors = dir_ + L"\\err-" + std::to_wstring(started_.size()) + L".txt";
    started_.push_back(
        TProcess::Start(wintest::HostPath(LUMIVEX_PATH), arguments, errors, {}, show));
    return started_.back();
  }
  const TProcess& Start(const std::wstring& url, WORD show = SW_SHOWDEFAULT) {
    return Start(std::vector<std::wstring> {url}, show);
  }
  std::string Errors(size_t n) {
    return wintest::ReadWholeFile(dir_ + L"\\err-" + std::to_wstring(n) + L".txt");
  }

  bool Wait(const std::string& report) { return reports_.Wait(report); }
  bool Wait(const std::wstring& report) { return reports_.Wait(Narrow(report)); }
  std::string Reports() const { return reports_.From(0); }

  void Post(WPARAM wparam, LPARAM lparam) {
    HWND window = FindWindowW(kClass, nullptr);
    ASSERT_NE(window, nullptr) << "no player window";
    ASSERT_TRUE(PostMessageW(window, kCommand, wparam, lparam));
  }

  void CloseAndExpectGone(const TProcess& player) {
    Post(0, 0);
    ASSERT_TRUE(Wait("closed")) << Reports();
    EXPECT_EQ(player.WaitExit(), 0);
    EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
  }

  wintest::TReportReader reports_;
  std::wstring dir_;
  std::deque<TProcess> started_;  // a deque: references to earlier starts stay valid
};

TEST_F(LumivexTest, PlaysPausesResumesStopsSwitchesAndCloses) {
  std::wstring first = Wav(L"first.wav", 30);
  std::wstring second = Wav(L"second.wav", 30);
  // Started hidden, as ShellExecute with SW_HIDE asks: the video is meant to be seen.
  const TProcess& player = Start(first, SW_HIDE);
  ASSERT_TRUE(Wait(L"!" + first)) << Reports() << Errors(0);
  ASSERT_TRUE(Wait("playing")) << Reports() << Errors(0);
  EXPECT_EQ(WindowOwner(kClass), player.Id());
  EXPECT_TRUE(IsWindowVisible(FindWindowW(kClass, nullptr)));

  Post(1, 0);
  ASSERT_TRUE(Wait("paused")) << Reports();
  Post(1, 0);
  ASSERT_TRUE(Wait("playing")) << "pause again resumes: " << Reports();
  Post(1, 1);
  ASSERT_TRUE(Wait("stopped")) << Reports();
  EXPECT_EQ(WindowOwner(kClass), player.Id()) << "stop keeps the player";

  const TProcess& handing = Start(second);
  EXPECT_EQ(handing.WaitExit(), 0) << Errors(1);
  ASSERT_TRUE(Wait(L"!" + second)) << Reports() << Errors(1);
  ASSERT_TRUE(Wait("playing")) << Reports() << Errors(0);
  EXPECT_EQ(WindowOwner(kClass), player.Id()) << "the same player plays the second url";
  EXPECT_EQ(Errors(1), "");

  CloseAndExpectGone(player);
  EXPECT_EQ(Errors(0), "");
}

TEST_F(LumivexTest, ASecondStartWhilePlayingSwitchesWithoutStopping) {
  std::wstring first = Wav(L"first.wav", 30);
  std::wstring second = Wav(L"second.wav", 30);
  const TProcess& player = Start(first);
  ASSERT_TRUE(Wait("playing")) << Reports() << Errors(0);
  size_t before = reports_.Count();
  EXPECT_EQ(Start(second).WaitExit(), 0) << Errors(1);
  ASSERT_TRUE(Wait(L"!" + second)) << Reports();
  ASSERT_TRUE(Wait("playing")) << "the state comes again within 2 s: " << Reports();
  EXPECT_EQ(reports_.From(before).find("[stopped]"), std::string::npos)
      << "no stopped while switching: " << reports_.From(before);
  EXPECT_EQ(WindowOwner(kClass), player.Id());
  CloseAndExpectGone(player);
}

TEST_F(LumivexTest, ReportsStoppedAtTheEndAndRepeatsTheState) {
  std::wstring wav = Wav(L"short.wav", 1);
  const TProcess& player = Start(wav);
  ASSERT_TRUE(Wait("playing")) << Reports() << Errors(0);
  ASSERT_TRUE(Wait("stopped")) << "end of the file: " << Reports();
  // Without any command, the current item and the state come again.
  ASSERT_TRUE(Wait(L"!" + wav)) << Reports();
  ASSERT_TRUE(Wait("stopped")) << Reports();
  EXPECT_EQ(WindowOwner(kClass), player.Id()) << "the player stays";
  Post(1, 0);  // pause with nothing loaded changes nothing
  CloseAndExpectGone(player);
  EXPECT_EQ(reports_.From(0).find("paused"), std::string::npos) << Reports();
}

// A missing file, and arguments that look like options: each is a url that cannot
// be played; the player says so and stays for the next command.
TEST_F(LumivexTest, AUrlThatCannotBePlayedGivesError) {
  for (const std::wstring& url :
       {dir_ + L"\\missing.wav", std::wstring(L"--help"), std::wstring(L"/?")}) {
    SCOPED_TRACE(Narrow(url));
    size_t n = started_.size();
    const TProcess& player = Start(url);
    ASSERT_TRUE(Wait(L"!" + url)) << Reports() << Errors(n);
    ASSERT_TRUE(Wait("error")) << Reports() << Errors(n);
    EXPECT_NE(Errors(n).find("Lumivex: cannot play " + Narrow(url) + ": "), std::string::npos)
        << Errors(n);
    EXPECT_EQ(WindowOwner(kClass), player.Id()) << "still answering";
    CloseAndExpectGone(player);
  }
}

TEST_F(LumivexTest, ReportsTheUrlInGb18030) {
  // "视频 a&b.wav" plays: a wide file name opens, and the Chinese goes out as GBK's bytes.
  std::wstring wav = Wav(L"\u89c6\u9891 a&b.wav", 30);
  const TProcess& player = Start(wav);
  ASSERT_TRUE(reports_.Wait("!" + Narrow(dir_) + "\\\xca\xd3\xc6\xb5 a&b.wav"))
      << Reports() << Errors(0);
  ASSERT_TRUE(Wait("playing")) << Reports() << Errors(0);
  // What GBK cannot hold goes out in GB18030's four bytes where Windows has code page
  // 54936; wine 8 has not, and there it falls back to the system's 936 with "?".
  // (Wine keeps file names in the locale's GBK, so this one is a url, not a file.)
  EXPECT_EQ(Start(L"http://127.0.0.1:9/\U0001F600.wav").WaitExit(), 0);
  std::string emoji = IsValidCodePage(54936) ? "\x94\x39\xfc\x36" : "??";
  ASSERT_TRUE(reports_.Wait("!http://127.0.0.1:9/" + emoji + ".wav")) << Reports();
  ASSERT_TRUE(Wait("error")) << Reports() << Errors(0);
  CloseAndExpectGone(player);
}

// Uncompressed video needs no codec; motion JPEG needs DirectShow's decoder.
TEST_F(LumivexTest, PlaysAnAviInAFullscreenWindowItOwns) {
  struct TCase {
    const char* Name;
    playertest::TAviVideo Video;
  };
  for (const TCase& clip :
       {TCase {"rgb", playertest::TAviVideo::Rgb}, TCase {"mjpeg", playertest::TAviVideo::Mjpeg}}) {
    SCOPED_TRACE(clip.Name);
    size_t n = started_.size();
    std::wstring avi = Media(wintest::Wide(clip.Name) + L".avi", playertest::Avi(2, clip.Video));
    const TProcess& player = Start(avi);
    ASSERT_TRUE(Wait("playing")) << Reports() << Errors(n);
    HWND window = FindWindowW(kClass, nullptr);
    ASSERT_NE(window, nullptr);
    RECT bounds {};
    GetWindowRect(window, &bounds);
    EXPECT_EQ(bounds.left, 0);
    EXPECT_EQ(bounds.top, 0);
    EXPECT_EQ(bounds.right, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(bounds.bottom, GetSystemMetrics(SM_CYSCREEN));
    LONG style = GetWindowLongW(window, GWL_STYLE);
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME));
    EXPECT_TRUE(IsWindowVisible(window));
    HWND video = GetWindow(window, GW_CHILD);
    ASSERT_NE(video, nullptr) << "the video window is the player window's child";
    RECT area {}, video_area {};
    GetClientRect(window, &area);
    GetClientRect(video, &video_area);
    EXPECT_EQ(video_area.right, area.right);
    EXPECT_EQ(video_area.bottom, area.bottom);
    ASSERT_TRUE(Wait("stopped")) << "end of the clip: " << Reports() << Errors(n);
    EXPECT_EQ(GetWindow(window, GW_CHILD), nullptr) << "the video window goes with the clip";
    CloseAndExpectGone(player);
    EXPECT_EQ(Errors(n), "");
  }
}

// Alt+F4 and the end of the Windows session close the player like close.do does.
TEST_F(LumivexTest, WmCloseAndTheEndOfTheSessionReportClosed) {
  std::wstring wav = Wav(L"a.wav", 30);
  for (UINT message : {UINT {WM_CLOSE}, UINT {WM_ENDSESSION}}) {
    SCOPED_TRACE(message);
    size_t n = started_.size();
    const TProcess& player = Start(wav);
    ASSERT_TRUE(Wait("playing")) << Reports() << Errors(n);
    HWND window = FindWindowW(kClass, nullptr);
    ASSERT_NE(window, nullptr);
    if (message == WM_ENDSESSION) {
      // Windows ends the process once this is answered: "closed" must be out by then.
      size_t before = reports_.Count();
      DWORD_PTR answer = 0;
      ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 10000, &answer), 0);
      player.Kill();
      EXPECT_NE(player.WaitExit(), -1);
      ASSERT_TRUE(Wait("closed")) << reports_.From(before);
    } else {
      ASSERT_TRUE(PostMessageW(window, message, 0, 0));
      ASSERT_TRUE(Wait("closed")) << Reports();
      EXPECT_EQ(player.WaitExit(), 0);
    }
    EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
  }
}

TEST_F(LumivexTest, AKilledPlayerIsReplacedByTheNextStart) {
  const TProcess& killed = Start(Wav(L"a.wav", 30));
  ASSERT_TRUE(Wait("playing")) << Reports() << Errors(0);
  killed.Kill();
  ASSERT_EQ(killed.WaitExit(), 99);
  std::wstring next = Wav(L"next.wav", 30);
  const TProcess& player = Start(next);
  ASSERT_TRUE(Wait(L"!" + next)) << Reports() << Errors(1);
  ASSERT_TRUE(Wait("playing")) << Reports() << Errors(1);
  EXPECT_EQ(WindowOwner(kClass), player.Id());
  CloseAndExpectGone(player);
}

// A window of the player's class that never answers (a hung player): a start gives
// up within its bound instead of waiting for good.
TEST_F(LumivexTest, GivesUpOnAWindowThatNeverAnswers) {
  WNDCLASSW window_class {};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClass;
  ASSERT_NE(RegisterClassW(&window_class), 0);
  HWND hung = CreateWindowW(kClass, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            window_class.hInstance, nullptr);
  ASSERT_NE(hung, nullptr);
  // This thread pumps no messages while it waits, so the hand-over is never answered.
  const TProcess& player = Start(Wav(L"a.wav", 1));
  EXPECT_EQ(player.WaitExit(60s), 1);
  EXPECT_NE(Errors(0).find("neither took the url nor went away"), std::string::npos) << Errors(0);
  EXPECT_EQ(Reports(), "") << "no report from a player that did not start";
  DestroyWindow(hung);
}

TEST_F(LumivexTest, WantsExactlyOneArgument) {
  for (const auto& arguments :
       {std::vector<std::wstring> {}, std::vector<std::wstring> {L"a.wav", L"b.wav"}}) {
    SCOPED_TRACE(arguments.size());
    size_t n = started_.size();
    EXPECT_EQ(Start(arguments).WaitExit(), 2);
    EXPECT_NE(Errors(n).find("usage: Lumivex URL"), std::string::npos) << Errors(n);
  }
  EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
}

}  // namespace
}  // namespace castavel
