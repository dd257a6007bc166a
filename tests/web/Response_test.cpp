/*
 * Checks TResponse: its default state, body writes (including a write too long to fit), header and
 * cookie lists that replace entries matched case-insensitively in place, redirects, and replacing
 * the body text. Each test builds its own response, and the tables give each case a fresh one.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "web/Vantoril.h"

namespace castavel {
namespace {

// The base-class check runs at compile time, so breaking the TRoot relationship fails the build
// rather than a test.
static_assert(std::is_base_of_v<TRoot, TResponse>);

// Headers use ':' as their separator, while cookies and session values use '='. Later tests depend
// on that difference when they compare the text.
TEST(Response, StartsWithStatus200AndNothingElse) {
  TResponse response;
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.GetHeaderText(), "");
  EXPECT_EQ(response.Body.Size(), 0u);
  EXPECT_EQ(response.Body.Position(), 0u);
  EXPECT_EQ(response.Headers.Separator(), ':');
  EXPECT_EQ(response.Cookies.Separator(), '=');
  EXPECT_EQ(response.SessionValues.Separator(), '=');
  EXPECT_TRUE(response.Cookies.Empty());
  EXPECT_TRUE(response.SessionValues.Empty());
}

// WriteLine appends the text followed by CRLF, and WriteLine() with no argument appends CRLF
// alone. The byte case builds its string with an explicit length of 4 so the embedded NUL stays in
// both the input and the expected body.
TEST(Response, WritesAppendWithoutAndWithLineBreaks) {
  struct Case {
    const char* what;
    void (*steps)(TResponse&);
    std::string body;
  } const cases[] = {
      {"line then text", [](TResponse& r) { r.WriteLine("OK"); r.Write("x"); }, "OK\r\nx"},
      {"empty line", [](TResponse& r) { r.WriteLine(); }, "\r\n"},
      {"empty text", [](TResponse& r) { r.Write(""); }, ""},
      {"bytes unchanged", [](TResponse& r) { r.Write(std::string("\xB2\xA5\0z", 4)); },
       std::string("\xB2\xA5\0z", 4)},
  };
  for (const auto& c : cases) {
    TResponse response;
    c.steps(response);
    EXPECT_EQ(response.Body.Bytes(), c.body) << c.what;
  }
}

TEST(Response, FailedWriteLeavesTheBodyAndRaisesNothing) {
  TResponse response;
  response.Write("kept");
  // A length past what any string can hold: the write fails before touching the bytes.
  const char one = 'x';
  const std::string_view impossible(&one, std::string().max_size() + 1);
  EXPECT_NO_THROW(response.Write(impossible));
  // WriteLine fails in the same way and does not add a lone CRLF either, which the unchanged body
  // below confirms.
  EXPECT_NO_THROW(response.WriteLine(impossible));
  EXPECT_EQ(response.Body.Bytes(), "kept");
  response.Write("!");
  // After a failed write the body still accepts appends at its end.
  EXPECT_EQ(response.Body.Bytes(), "kept!");
}

// "x-a" matches "X-A" ignoring case. It overwrites that header's second-place line and takes the
// new spelling, rather than being added at the end. GetHeader returns everything after the colon,
// including the leading space, so an empty value reads " " while a missing header reads "".
TEST(Response, SetHeaderReplacesInPlaceWithTheNewNameCase) {
  TResponse response;
  response.SetHeader("Server", "s");
  response.SetHeader("X-A", "1");
  response.SetHeader("Connection", "close");
  response.SetHeader("x-a", "2");
  EXPECT_EQ(response.GetHeaderText(), "Server: s\r\nx-a: 2\r\nConnection: close\r\n");
  response.SetHeader("Empty", "");
  EXPECT_EQ(response.GetHeaderText(), "Server: s\r\nx-a: 2\r\nConnection: close\r\nEmpty: \r\n");
  EXPECT_EQ(response.GetHeader("EMPTY"), " ");
  EXPECT_EQ(response.GetHeader("Missing"), "");
}

// SetContentType replaces the existing line at index 1. SetLocation finds no Location header, so
// it appends one at index 3, after Server, Content-Type and Connection.
TEST(Response, ContentTypeAndLocationGoThroughSetHeader) {
  TResponse response;
  response.SetHeader("Server", "s");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("Connection", "close");
  response.SetContentType("text/html");
  EXPECT_EQ(response.GetHeader("Content-Type"), " text/html");
  EXPECT_EQ(response.GetHeader("content-type"), " text/html");
  EXPECT_EQ(response.Headers.Line(1), "Content-Type: text/html");
  response.SetLocation("/a");
  EXPECT_EQ(response.Headers.Line(3), "Location: /a");
}

TEST(Response, RedirectSetsStatusAndLocationAndKeepsTheBody) {
  TResponse response;
  response.WriteLine("before");
  response.Redirect("/bin/index.do");
  EXPECT_EQ(response.Status, 302);
  EXPECT_EQ(response.GetHeaderText(), "Location: /bin/index.do\r\n");
  EXPECT_EQ(response.Body.Bytes(), "before\r\n");
}

// "TOVI" replaces "tovi" in its first position. An empty value then removes the entry, whatever
// its case, and removing a name that is not there changes nothing.
TEST(Response, SetCookieWithEmptyValueRemovesIt) {
  TResponse response;
  response.SetCookie("tovi", "ABC");
  response.SetCookie("a", "1");
  response.SetCookie("TOVI", "0");
  EXPECT_EQ(response.Cookies.Text(), "TOVI=0\r\na=1\r\n");
  response.SetCookie("tovi", "");
  EXPECT_EQ(response.Cookies.Text(), "a=1\r\n");
  response.SetCookie("missing", "");
  EXPECT_EQ(response.Cookies.Text(), "a=1\r\n");
}

TEST(Response, BodyTextReplacesAndLaterWritesAppend) {
  TResponse response;
  response.Write("one");
  response.WriteLine("two");
  response.Write("three");
  response.SetBodyText("abc");
  EXPECT_EQ(response.Body.Bytes(), "abc");
  response.Write("d");
  EXPECT_EQ(response.Body.Bytes(), "abcd");

  // GetBodyText returns the whole body whatever the position. It leaves the position at the end
  // (4), so the next Write appends instead of overwriting from 0.
  response.Body.Rewind();
  EXPECT_EQ(response.GetBodyText(), "abcd");
  EXPECT_EQ(response.Body.Position(), 4u);
  response.Write("e");
  EXPECT_EQ(response.GetBodyText(), "abcde");

  response.SetBodyText("");
  EXPECT_EQ(response.Body.Size(), 0u);
  EXPECT_EQ(response.GetBodyText(), "");
}

}  // namespace
}  // namespace castavel
