// The remote-control page in-process: where it sits in the route tree, what the index
// and directory pages gain by it, and what GET and POST answer (nothing listens).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ShellTestSupport.h"
#include "platform/TextCodec.h"
#include "shell/UMain.h"

namespace castavel {
namespace {

using shelltest::TEnvGuard;
using shelltest::TempDir;

// Splits on CRLF only. The text after the last separator is always pushed, so "a\r\nb\r\n" gives
// {"a", "b", ""} and an empty text gives {""}.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// The search resumes one character past each match, so overlapping matches count: "aaa" holds "aa"
// twice.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Holds the three parts of an answer that the tests compare: status code, raw Content-Type value
// and body text.
struct TAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// A host built like the main form builds it (prefix "/bin"), but not listening; a
// second one without the remote page shows what the pages were before it.
class RemotePageTest : public ::testing::Test {
 protected:
  // XDG_RUNTIME_DIR is pointed at a fresh directory before the player state is cleared and the
  // homes are built, and the guard holds it for the whole test.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    std::string runtime = dir_.Path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    runtime_guard_ = std::make_unique<TEnvGuard>("XDG_RUNTIME_DIR", runtime);
    ClearPlayerState();
    // Both homes share one directory. with_ gets everything RegisterServiceItems adds, without_
    // only the player group, so any difference between their pages comes from the rest of what
    // with_ registers.
    with_ = std::make_unique<THome>(dir_.Path() + "/");
    RegisterServiceItems(*with_->Linux->Root);
    with_->Linux->SetPrefix(kRoutePrefix);
    without_ = std::make_unique<THome>(dir_.Path() + "/");
    RegisterItem<TLinuxItem_Player>(*without_->Linux->Root, kPlayerGroupName);
    without_->Linux->SetPrefix(kRoutePrefix);
  }

  // The homes go before the second ClearPlayerState, so whatever they left is cleared for the next
  // test.
  void TearDown() override {
    with_.reset();
    without_.reset();
    ClearPlayerState();
  }

  // kind: 0 GET, 1 POST.
  static TAnswer Request(THome& home, const std::string& path, int kind = 0) {
    // The request goes straight to Dispatch with no socket. The header value is kept as GetHeader
    // returns it, which the tests expect to begin with a blank.
    TRequest request(home);
    request.SetPath(path);
    TResponse response;
    home.Linux->Dispatch(static_cast<uint8_t>(kind), request, response);
    return {response.Status, response.GetHeader("Content-Type"), response.GetBodyText()};
  }

  TempDir dir_;
  std::unique_ptr<TEnvGuard> runtime_guard_;
  std::unique_ptr<THome> with_;
  std::unique_ptr<THome> without_;
};

// One "|&nbsp;" step of indentation puts the remote link directly under the root, beside the
// player group. The close.do line is two steps deep and is the group's last entry.
const char* const kRemoteLine = "      |&nbsp;|- <a href=\"/bin/remote.do\">remote.do</a><br />";
const char* const kCloseLine =
    "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/close.do\">close.do</a><br />";

TEST_F(RemotePageTest, IndexAndRootPagesGainExactlyTheOneLine) {
  // The index page, and the root's directory page that answers unknown paths.
  for (const char* path : {"/bin/index.do", "/x", "/bin/nothing"}) {
    SCOPED_TRACE(path);
    std::string before = Request(*without_, path).Body;
    std::string after = Request(*with_, path).Body;
    // Each link names remote.do twice, in its href and in its text, so a count of 2 means exactly
    // one link.
    EXPECT_EQ(Count(after, "remote.do"), 2u) << "one link: its target and its text";
    EXPECT_EQ(Count(after, kRemoteLine), 1u);

    // The expected page is the old page with the remote line inserted right after close.do. The
    // assertion keeps the insert position inside the vector, because find returns end() when the
    // line is missing.
    std::vector<std::string> expected = SplitLines(before);
    auto close = std::find(expected.begin(), expected.end(), kCloseLine);
    ASSERT_NE(close, expected.end()) << before;
    expected.insert(close + 1, kRemoteLine);
    EXPECT_EQ(SplitLines(after), expected);
  }
}

TEST_F(RemotePageTest, TheListingEndsWithThePageAfterThePlayerGroup) {
  const std::string listing =
      "      |- <a href=\"/bin/\">/</a><br />\r\n"
      "      |&nbsp;|- <a href=\"/bin/index.do\">index.do</a><br />\r\n"
      "      |&nbsp;|- <a href=\"/bin/player\">player</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/play.do\">play.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/stop.do\">stop.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/pause.do\">pause.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/status.do\">status.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/current.do\">current.do</a><br />\r\n"
      "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/close.do\">close.do</a><br />\r\n"
      "      |&nbsp;|- <a href=\"/bin/remote.do\">remote.do</a><br />\r\n";
  // Every line ends in CRLF, the player group's six actions come in registration order, and
  // remote.do is the last line, after the whole group.
  EXPECT_EQ(with_->Linux->Root->BuildListing(), listing);
}

TEST_F(RemotePageTest, ThePlayerGroupsPageIsUnchanged) {
  // An unknown name inside the group, such as player/remote.do, is answered by the group's page,
  // and that page must not gain the link.
  for (const char* path : {"/bin/player", "/bin/player/", "/bin/player/remote.do"}) {
    SCOPED_TRACE(path);
    TAnswer before = Request(*without_, path);
    TAnswer after = Request(*with_, path);
    EXPECT_EQ(after.Body, before.Body);
    EXPECT_EQ(after.Body.find("remote.do"), std::string::npos);
  }
}

TEST_F(RemotePageTest, GetAndPostAnswerTheSamePage) {
  // The page rendered with "UTF-8" as its charset is what every answer must decode to.
  const std::string page = RemotePageText("UTF-8");
  // A prefix other than /bin and a trailing segment after remote.do still reach the page, for GET
  // and POST alike.
  for (const char* path : {"/bin/remote.do", "/x/remote.do", "/bin/remote.do/more"}) {
    for (int kind : {0, 1}) {
      SCOPED_TRACE(std::string(path) + (kind == 0 ? " GET" : " POST"));
      TAnswer answer = Request(*with_, path, kind);
      EXPECT_EQ(answer.Status, 200);
      // The header value keeps the blank that follows the colon.
      EXPECT_EQ(answer.ContentType, " text/html; charset=UTF-8");
      // The host turns the 8-bit body into UTF-8: the page must come out as written.
      EXPECT_EQ(AnsiToUtf8(answer.Body), page);
    }
  }
}

TEST_F(RemotePageTest, ThePageStandsAlone) {
  const std::string page = RemotePageText("UTF-8");
  // rfind with a start of 0 only looks at position 0, so this checks that the page starts with the
  // doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string::npos);
  EXPECT_EQ(Count(page, "<title>视频远程播放</title>"), 1u);
  for (const char* text : {"播放", "暂停/继续", "停止", "关闭", "无法连接", "localStorage",
                           "visibilityState", "encodeURIComponent(url)", "player/status.do",
                           "player/current.do"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  // Nothing is fetched from elsewhere: the phone may have no way out of the LAN.
  for (const char* text : {"src=", "href=", "<link", "@import", "url(", "http:", "https:", "\"//", "'//"})
    EXPECT_EQ(page.find(text), std::string::npos) << text;
  // The last eight characters must be exactly the closing tag and one newline.
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

}  // namespace
}  // namespace castavel
