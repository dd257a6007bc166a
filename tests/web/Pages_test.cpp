// The directory and index pages, their listing, and the index page's data directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/web/HostTestSupport.h"

namespace castavel {
namespace {

using webtest::IdleHost;
using webtest::TempDir;

// Every line, the last one included, is followed by CR LF, and an empty list gives "".
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// The listing of the whole tree with the player-like group under "/bin/".
const std::string kNineLines = Lines({
    "      |- <a href=\"/bin/\">/</a><br />",
    "      |&nbsp;|- <a href=\"/bin/index.do\">index.do</a><br />",
    "      |&nbsp;|- <a href=\"/bin/player\">player</a><br />",
    "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/play.do\">play.do</a><br />",
    "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/stop.do\">stop.do</a><br />",
    "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/pause.do\">pause.do</a><br />",
    "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/status.do\">status.do</a><br />",
    "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/current.do\">current.do</a><br />",
    "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/close.do\">close.do</a><br />",
});

// A directory page (not the index variant) with its title, heading path and listing.
std::string DirectoryPage(const std::string& title, const std::string& heading,
                          const std::string& listing) {
  // The listing goes directly after the box div opening and is followed by a lone empty line. The
  // final "" entry makes the page end in CR LF.
  return Lines({
             "<!DOCTYPE html>",
             "<html lang=\"zh-CN\">",
             "  <head>",
             "    <meta charset=\"UTF-8\" />",
             "    <title>" + title + "</title>",
             "    <style type=\"text/css\">",
             "      html, body{text-align: left; font-family: \"Courier New\",Tahoma; font-size: 14px;}",
             "      h1 {font-size:24px;  height: 32px; line-height: 32px;}",
             "      .box_title{width: 780px; border-bottom: solid 2px gray;}",
             "      .box{padding: 10px; width: 780px; font-size: 14px; line-height: 21px;}",
             "      a { color: #3366CC; text-decoration: none; }",
             "      a:link, a:visited{ color: #3366CC; }",
             "      a:hover{ color: red; text-decoration: none; }",
             "    </style>",
             "  </head>",
             "  <body>",
             "    <h1 class=\"box_title\">&nbsp; Index Of \"" + heading + "\"</h1>",
             "    <div class=\"box\">",
         }) +
         listing +
         Lines({
             "",
             "    </div>",
             "  </body>",
             "</html>",
             "",
         });
}

// Adds a player-like group named "player" under the root of an idle host and sets the prefix
// "/bin" without a slash. The listing links still come out as "/bin/...". The idle member is built
// before this constructor body runs.
struct ServiceLikeTree {
  ServiceLikeTree() {
    RegisterItem<webtest::TPlayerLikeGroup>(*idle.home->Linux->Root, "player");
    idle.home->Linux->SetPrefix("/bin");
  }
  struct Page {
    int status;
    std::string content_type;
    std::string body;
  };
  // Builds a new request on the host and dispatches it with the given kind. The tests below use 0
  // for a get and 1 for a post. The Content-Type is returned as stored, with its leading blank.
  Page Answer(uint8_t kind, const std::string& path) {
    TRequest request(*idle.home);
    request.SetPath(path);
    TResponse response;
    idle.home->Linux->Dispatch(kind, request, response);
    return {response.Status, response.GetHeader("Content-Type"), response.Body.Bytes()};
  }
  IdleHost idle;
};

// A count of zero or less gives "". Otherwise the text is repeated count times, for example 3 ×
// "|&nbsp;" gives one indent per level of depth in the listing.
TEST(Pages, RepeatText) {
  struct Case {
    int count;
    std::string text, out;
  } const cases[] = {{0, "ab", ""}, {-2, "ab", ""}, {1, "ab", "ab"}, {3, "|&nbsp;", "|&nbsp;|&nbsp;|&nbsp;"}};
  for (const auto& c : cases) EXPECT_EQ(TLinuxItem::RepeatText(c.count, c.text), c.out) << c.count;
}

TEST(Pages, RootListingIsTheNineLines) {
  ServiceLikeTree tree;
  EXPECT_EQ(tree.idle.home->Linux->Root->BuildListing(), kNineLines);
}

// A group's page has the group as its title and "//player" as its heading. Its listing is only the
// group's part of the tree, from the "player" line to the end: seven lines.
TEST(Pages, GroupDirectoryPageListsTheGroupAndItsCommands) {
  ServiceLikeTree tree;
  auto response = tree.Answer(0, "/bin/player/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, " text/html; charset=UTF-8");
  const std::string last_seven = kNineLines.substr(kNineLines.find("      |&nbsp;|- <a href=\"/bin/player\">"));
  EXPECT_EQ(response.body, DirectoryPage("player", "//player", last_seven));
}

// Paths outside the prefix, paths under it that match no item, and "/" all get the root's
// directory page.
TEST(Pages, UnmatchedPathGetsTheRootDirectoryPage) {
  ServiceLikeTree tree;
  for (const char* path : {"/x", "/bin/nothing", "/"}) {
    auto response = tree.Answer(0, path);
    EXPECT_EQ(response.body, DirectoryPage("/", "/", kNineLines)) << path;
  }
}

// A post to index.do returns exactly the get page. Searching for DOCTYPE from position 1 checks
// that the page is not emitted twice.
TEST(Pages, IndexPagePostAnswersTheGetPageOnce) {
  ServiceLikeTree tree;
  auto get = tree.Answer(0, "/bin/index.do");
  auto post = tree.Answer(1, "/bin/index.do");
  EXPECT_EQ(post.body, get.body);
  EXPECT_EQ(post.content_type, " text/html; charset=UTF-8");
  // Index variant: its own title, the heading "/" and the whole tree.
  const std::string& page = get.body;
  EXPECT_NE(page.find("    <title>index.do</title>\r\n"), std::string::npos);
  EXPECT_NE(page.find("&nbsp; Index Of \"/\"</h1>\r\n    <div class=\"box\">\r\n" + kNineLines + "\r\n    </div>"),
            std::string::npos);
  EXPECT_EQ(page.find("<!DOCTYPE html>", 1), std::string::npos);
}

// Item names go into both the href and the link text unescaped, with "<", ">" and "&" as they are.
TEST(Pages, NamesAreListedWithoutEncoding) {
  ServiceLikeTree tree;
  RegisterItem<webtest::TOkItem>(*tree.idle.home->Linux->Root, "a<b>&c.do");
  auto response = tree.Answer(0, "/x");
  EXPECT_NE(response.body.find("|&nbsp;|- <a href=\"/bin/a<b>&c.do\">a<b>&c.do</a><br />\r\n"),
            std::string::npos);
}

// Registering a TLinuxHome makes home and dbase under the host's data path. Registering a second
// one later keeps existing directories and their contents.
TEST(Pages, IndexRegistrationMakesTheDataDirectories) {
  IdleHost idle;
  const std::filesystem::path data = idle.dir.PathWithSlash() + "linux";
  EXPECT_EQ(idle.home->Linux->DataPath, idle.dir.PathWithSlash() + "linux");
  EXPECT_TRUE(std::filesystem::is_directory(data / "home"));
  EXPECT_TRUE(std::filesystem::is_directory(data / "dbase"));
  // Existing directories and what is in them are left alone.
  std::filesystem::create_directories(data / "home" / "kept");
  RegisterItem<TLinuxHome>(*idle.home->Linux->Root, "again.do");
  EXPECT_TRUE(std::filesystem::is_directory(data / "home" / "kept"));
}

TEST(Pages, NoDataPathMeansNoDirectories) {
  // /dbase may already exist on the machine, and in that case the root check further down is
  // skipped.
  const bool had_root_dbase = std::filesystem::exists("/dbase");
  TempDir dir;
  webtest::UdpCatcher log;
  dir.Write("home.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>\r\n  <log port=\"" +
                            std::to_string(log.Port()) + "\" host=\"127.0.0.1\"></log>\r\n</home>\r\n");
  // With no quellan the data path is empty, and registering the index page makes no directories at
  // the filesystem root or in the configuration directory.
  THome home(dir.PathWithSlash());
  EXPECT_EQ(home.Linux->DataPath, "");
  EXPECT_NE(home.Linux->Root->FindChild("index.do"), nullptr);
  if (!had_root_dbase) {
    EXPECT_FALSE(std::filesystem::exists("/dbase"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.PathWithSlash() + "home"));
  EXPECT_FALSE(std::filesystem::exists(dir.PathWithSlash() + "dbase"));
}

}  // namespace
}  // namespace castavel
