// The route tree: path segments, prefixes, registration, resolution and dispatch.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/web/HostTestSupport.h"

namespace castavel {
namespace {

using webtest::IdleHost;

// FirstSegment skips the first character, whatever it is, and reads up to the next '/'. RestOfPath
// keeps everything from that '/'. For example, "/bin/player/play.do" gives "bin" and
// "/player/play.do", and "xplayer/a" gives "player" and "/a". An empty path yields "/" as its
// first segment.
TEST(RouteTree, FirstSegmentAndRestOfPath) {
  struct Case {
    std::string path, first, rest;
  } const cases[] = {
      {"", "/", ""},
      {"/", "", ""},
      {"/player/play.do", "player", "/play.do"},
      {"/play.do", "play.do", ""},
      {"//player", "", "/player"},
      {"/bin/player/play.do", "bin", "/player/play.do"},
      {"/x/", "x", "/"},
      {"xplayer/a", "player", "/a"},
      {"/a/b/", "a", "/b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLinuxItem::FirstSegment(c.path), c.first) << "path: " << c.path;
    EXPECT_EQ(TLinuxItem::RestOfPath(c.path), c.rest) << "path: " << c.path;
  }
}

// The cases run in order on one TLinux, so each SetPrefix overwrites the last. Prefix always ends
// in exactly one '/', and PrefixBare is Prefix without it, which leaves "" for "/".
TEST(RouteTree, SetPrefixEndsInOneSlash) {
  struct Case {
    std::string given, prefix, bare;
  } const cases[] = {
      {"/bin", "/bin/", "/bin"}, {"/bin/", "/bin/", "/bin"}, {"/x", "/x/", "/x"}, {"/", "/", ""},
  };
  IdleHost idle;
  TLinux& linux = *idle.home->Linux;
  EXPECT_EQ(linux.Prefix, "/x/");  // what the host sets
  for (const auto& c : cases) {
    linux.SetPrefix(c.given);
    EXPECT_EQ(linux.Prefix, c.prefix) << c.given;
    EXPECT_EQ(linux.PrefixBare, c.bare) << c.given;
  }
}

// An item's Path is its parent's Path, a '/' and its Name. The root's Path is "/", so its children
// start with "//". Depth grows by one per level. "index.do" is found under the root even though
// this test registers only "player".
TEST(RouteTree, BuiltTreeHasPathsAndDepthsOfItsParents) {
  IdleHost idle;
  TLinux& linux = *idle.home->Linux;
  RegisterItem<webtest::TPlayerLikeGroup>(*linux.Root, "player");
  struct Case {
    std::string path;
    std::string name;
    int depth;
  } const cases[] = {
      {"/", "/", 0},
      {"//index.do", "index.do", 1},
      {"//player", "player", 1},
      {"//player/play.do", "play.do", 2},
      {"//player/close.do", "close.do", 2},
  };
  // The items are gathered in the same order as the cases. The group at index 2 must exist before
  // its children can be looked up, hence the assert just below.
  std::vector<const TLinuxItem*> items = {linux.Root.get(), linux.Root->FindChild("index.do"),
                                          linux.Root->FindChild("player")};
  ASSERT_NE(items[2], nullptr);
  items.push_back(items[2]->FindChild("play.do"));
  items.push_back(items[2]->FindChild("close.do"));
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_NE(items[i], nullptr) << cases[i].path;
    EXPECT_EQ(items[i]->Path, cases[i].path);
    EXPECT_EQ(items[i]->Name, cases[i].name);
    EXPECT_EQ(items[i]->Depth, cases[i].depth);
    EXPECT_EQ(&items[i]->Linux, &linux);
  }
  // After registration the group holds six children.
  EXPECT_EQ(items[2]->Children.Count(), 6);
  EXPECT_TRUE(items[2]->HasChildren());
  EXPECT_FALSE(items[3]->HasChildren());
}

// Resolve goes to the deepest item whose names match segment by segment, case-sensitively, and
// falls back to the root when the first segment has no match. Extra segments past a leaf are
// ignored. An unknown name under "player" stops at "player". An empty segment, as in "//player",
// stops at the root.
TEST(RouteTree, ResolutionTable) {
  IdleHost idle;
  TLinux& linux = *idle.home->Linux;
  RegisterItem<webtest::TPlayerLikeGroup>(*linux.Root, "player");
  // Resolution starts below the first segment, as dispatch does.
  struct Case {
    std::string request_path, target_path;
  } const cases[] = {
      {"/bin/index.do", "//index.do"},
      {"/x/index.do", "//index.do"},
      {"/abc/index.do", "//index.do"},
      {"/bin/player/play.do", "//player/play.do"},
      {"/bin/player/play.do/more", "//player/play.do"},
      {"/bin/player", "//player"},
      {"/bin/player/", "//player"},
      {"/bin/player/nothing.do", "//player"},
      {"/bin/Player/play.do", "/"},
      {"/", "/"},
      {"/x", "/"},
      {"/bin/nothing", "/"},
      {"/bin//player", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    // RestOfPath drops the first segment, so "/bin", "/x" and "/abc" all resolve the same way.
    TLinuxItem* target = linux.Root->Resolve(TLinuxItem::RestOfPath(c.request_path));
    ASSERT_NE(target, nullptr) << c.request_path;
    EXPECT_EQ(target->Path, c.target_path) << c.request_path;
  }
}

// RegisterItem catches whatever Initialize throws, here a std::runtime_error and a plain int, and
// then adds nothing. An empty name is refused as well, so the child count must match the count
// taken before.
TEST(RouteTree, RegistrationFailuresLeaveTheParentUnchanged) {
  struct TThrowsInInitialize : TLinuxItem {
    using TLinuxItem::TLinuxItem;
    void Initialize() override { throw std::runtime_error("no"); }
  };
  // Registers a child of its own first, so the failure also has a subtree to free.
  struct TGroupThatFails : TLinuxItem {
    using TLinuxItem::TLinuxItem;
    void Initialize() override {
      RegisterItem<webtest::TOkItem>(*this, "child.do");
      throw 42;
    }
  };
  IdleHost idle;
  TLinuxItem& root = *idle.home->Linux->Root;
  const int before = root.Children.Count();
  RegisterItem<TThrowsInInitialize>(root, "bad.do");
  RegisterItem<TGroupThatFails>(root, "group");
  RegisterItem<webtest::TOkItem>(root, "");
  EXPECT_EQ(root.Children.Count(), before);
  EXPECT_EQ(root.FindChild("bad.do"), nullptr);
  EXPECT_EQ(root.FindChild("group"), nullptr);
}

// A second item registered under an existing name is added rather than replacing the first.
// FindChild and Resolve return the newer item, and BuildListing prints a line for each. In that
// line, "|&nbsp;" marks each level of depth, and the href joins the "/bin/" prefix with the item's
// path below the root.
TEST(RouteTree, SecondRegistrationOfANameWinsLookupsAndBothAreListed) {
  struct TNewerItem : TLinuxItem {
    using TLinuxItem::TLinuxItem;
  };
  IdleHost idle;
  TLinux& linux = *idle.home->Linux;
  linux.SetPrefix("/bin");
  RegisterItem<webtest::TPlayerLikeGroup>(*linux.Root, "player");
  TLinuxItem& group = *linux.Root->FindChild("player");
  TLinuxItem* older = group.FindChild("play.do");
  RegisterItem<TNewerItem>(group, "play.do");
  TLinuxItem* newer = group.FindChild("play.do");
  ASSERT_NE(newer, nullptr);
  EXPECT_NE(newer, older);
  EXPECT_EQ(linux.Root->Resolve("/player/play.do"), newer);
  const std::string line = "      |&nbsp;|&nbsp;|- <a href=\"/bin/player/play.do\">play.do</a><br />\r\n";
  std::string listing = group.BuildListing();
  size_t first = listing.find(line);
  ASSERT_NE(first, std::string::npos) << listing;
  // The search starts again just past the first match, so it only succeeds if a second, identical
  // line exists.
  EXPECT_NE(listing.find(line, first + 1), std::string::npos) << listing;
}

// Records the hook calls of every item in one list.
std::vector<std::string>& HookLog() {
  // The log is a function-local static shared by every item and by the tests. A test that reads it
  // must clear it first.
  static std::vector<std::string> log;
  return log;
}

struct TRecordingItem : TLinuxItem {
  using TLinuxItem::TLinuxItem;
  void Initialize() override { HookLog().push_back("init " + Path); }
  void Finalize() override { HookLog().push_back("final " + Path); }
};

struct TRecordingGroup : TRecordingItem {
  using TRecordingItem::TRecordingItem;
  // The group logs itself before registering its children, so its "init" entry comes before
  // theirs.
  void Initialize() override {
    TRecordingItem::Initialize();
    RegisterItem<TRecordingItem>(*this, "a.do");
    RegisterItem<TRecordingItem>(*this, "b.do");
  }
};

// The inner block destroys the host, and with it the tree, before the log is checked. Initialize
// entries follow registration order, depth first. Finalize entries list each parent before its
// children, then the next sibling.
TEST(RouteTree, FinalizeOverridesRunParentFirstWhenTheTreeGoes) {
  HookLog().clear();
  {
    IdleHost idle;
    RegisterItem<TRecordingGroup>(*idle.home->Linux->Root, "g");
    RegisterItem<TRecordingItem>(*idle.home->Linux->Root, "c.do");
  }
  const std::vector<std::string> expected = {
      "init //g",      "init //g/a.do",  "init //g/b.do",  "init //c.do",
      "final //g",     "final //g/a.do", "final //g/b.do", "final //c.do",
  };
  EXPECT_EQ(HookLog(), expected);
}

// The host stores one value, Server.StartAt, as a local "YYYY-MM-DD HH:MM:SS" time. SetValue
// matches names ignoring case, so "server.startat" replaces that value instead of adding a second.
// An empty value removes the entry.
TEST(RouteTree, ValuesHoldTheStartTimeAndFollowListRules) {
  IdleHost idle;
  TLinux& linux = *idle.home->Linux;
  EXPECT_TRUE(std::regex_match(linux.Values.Value("Server.StartAt"),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << linux.Values.Value("Server.StartAt");
  linux.SetValue("server.startat", "later");
  EXPECT_EQ(linux.Values.Count(), 1u);
  EXPECT_EQ(linux.Values.Value("Server.StartAt"), "later");
  linux.SetValue("Other", "1");
  linux.SetValue("Server.StartAt", "");
  EXPECT_EQ(linux.Values.Text(), "Other=1\r\n");
}

// ---- Dispatch ----

struct TPostOnlyGetItem : TLinuxItem {
  using TLinuxItem::TLinuxItem;
  // The item overrides only DoGet. The dispatch table shows that POST reaches it too.
  void DoGet(TRequest& request, TResponse& response) override {
    response.WriteLine("get " + request.Path);
  }
};

// Throwing a C string after a redirect checks that the error path still produces 500. The response
// keeps the Location header and the partial body, and the error line is appended directly after
// "partial".
struct TRedirectThenFailItem : TLinuxItem {
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override {
    response.Redirect("/elsewhere");
    response.Write("partial");
    throw "a plain C string";
  }
};

struct DispatchResult {
  int status;
  std::string body;
  std::string location;
};

// DispatchOn expects Dispatch to return true. The location it returns is GetHeader's text, so it
// keeps its leading space when present.
DispatchResult DispatchOn(THome& home, uint8_t kind, const std::string& path,
                   const std::string& request_line = "X / HTTP/1.1\r\n") {
  TRequest request(home);
  request.SetPath(path);
  request.RequestLine = request_line;
  TResponse response;
  EXPECT_TRUE(home.Linux->Dispatch(kind, request, response));
  return {response.Status, response.Body.Bytes(), response.GetHeader("Location")};
}

// Judging by the case names, kinds 0 to 2 are GET, POST and HEAD. Kind 3 parses the request line.
// A well-formed line with an unknown method, including lower-case "get", gives 501. A line lacking
// a method, exactly one blank, a path and an "HTTP/" version with something after it gives 400.
// With the prefix "/bin", a path equal to it, with or without a slash, is redirected to
// "/bin/index.do" for all three methods. Other paths ignore their first segment, which is why
// "/any/get.do" still runs. HEAD runs no handler and leaves the body as "\r\n". Kind 7 leaves the
// response untouched.
TEST(Dispatch, Table) {
  IdleHost idle;
  THome& home = *idle.home;
  TLinuxItem& root = *home.Linux->Root;
  RegisterItem<webtest::TOkItem>(root, "ok.do");
  RegisterItem<webtest::TFailItem>(root, "fail.do");
  RegisterItem<TPostOnlyGetItem>(root, "get.do");
  RegisterItem<TRedirectThenFailItem>(root, "redirect.do");
  home.Linux->SetPrefix("/bin");
  struct Case {
    const char* what;
    uint8_t kind;
    std::string path;
    std::string request_line;
    int status;
    std::string body;
    std::string location;
  } const cases[] = {
      {"bare prefix", 0, "/bin", "", 302, "", " /bin/index.do"},
      {"bare prefix with slash", 1, "/bin/", "", 302, "", " /bin/index.do"},
      {"bare prefix on HEAD", 2, "/bin", "", 302, "", " /bin/index.do"},
      {"GET", 0, "/bin/ok.do", "", 200, "OK\r\n", ""},
      {"POST falls back to GET", 1, "/any/get.do", "", 200, "get /any/get.do\r\n", ""},
      {"HEAD runs no handler", 2, "/bin/fail.do", "", 200, "\r\n", ""},
      {"failing handler", 0, "/bin/fail.do", "", 500, "abc\r\nERROR: 505\r\n", ""},
      {"failing POST", 1, "/bin/fail.do", "", 500, "abc\r\nERROR: 505\r\n", ""},
      {"failure after a redirect", 0, "/bin/redirect.do", "", 500, "partialERROR: 505\r\n",
       " /elsewhere"},
      {"unknown method", 3, "", "PUT /bin/ok.do HTTP/1.1\r\n", 501, "ERROR: 505\r\n", ""},
      {"lower-case method", 3, "", "get / HTTP/1.1\r\n", 501, "ERROR: 505\r\n", ""},
      {"empty head", 3, "", "", 400, "ERROR: 505\r\n", ""},
      {"no protocol", 3, "", "GET /abc\r\n", 400, "ERROR: 505\r\n", ""},
      {"no blank", 3, "", "GARBAGE\r\n", 400, "ERROR: 505\r\n", ""},
      {"not HTTP", 3, "", "PUT / FTP/1.0\r\n", 400, "ERROR: 505\r\n", ""},
      {"double blank", 3, "", "PUT  / HTTP/1.1\r\n", 400, "ERROR: 505\r\n", ""},
      {"bare version word", 3, "", "PUT / HTTP/\r\n", 400, "ERROR: 505\r\n", ""},
      {"other kinds do nothing", 7, "/bin/ok.do", "", 200, "", ""},
  };
  for (const auto& c : cases) {
    DispatchResult r = DispatchOn(home, c.kind, c.path, c.request_line);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.location, c.location) << c.what;
  }
  // An earlier prefix is not redirected: the root answers it with its page.
  DispatchResult earlier = DispatchOn(home, 0, "/x");
  EXPECT_EQ(earlier.status, 200);
  EXPECT_EQ(earlier.location, "");
  // The root's own page carries the title "/".
  EXPECT_NE(earlier.body.find("<title>/</title>"), std::string::npos) << earlier.body;
}

// With the prefix "/", PrefixBare is "", so an empty path must not count as the bare prefix. A
// malformed request there still gets 400, and only "/" is redirected, to "/index.do".
TEST(Dispatch, MalformedRequestsAreNotRedirectedUnderTheRootPrefix) {
  IdleHost idle;
  THome& home = *idle.home;
  home.Linux->SetPrefix("/");
  DispatchResult empty = DispatchOn(home, 3, "", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "ERROR: 505\r\n");
  EXPECT_EQ(empty.location, "");
  DispatchResult root = DispatchOn(home, 0, "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.location, " /index.do");
}

}  // namespace
}  // namespace castavel
