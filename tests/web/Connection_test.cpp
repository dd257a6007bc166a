// Request-head parsing, session ids and the host's text helpers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/TextCodec.h"
#include "tests/web/HostTestSupport.h"

namespace castavel {
namespace {

using webtest::IdleHost;

// Marker for cases whose session id is generated rather than read from the head. The loop compares
// it by content and then checks only the shape with IsRandomId. A real id cannot equal it, because
// the marker holds '<' and blanks.
const char* const kRandom = "<32 random capitals>";

// True only for exactly 32 characters, each in 'A'..'Z'. "ABC" fails on length, and a 32-character
// id with a digit fails on the character check.
bool IsRandomId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// Method codes as the cases use them: 0 for GET, 1 for POST, 2 for HEAD, 3 for anything else. With
// 3, path and query stay empty. The headers and session are still read when the request line at
// least has a blank, as "no protocol" shows.
TEST(ParseHead, Table) {
  // Fields are listed in the order the loop compares them. session_id takes either an exact id or
  // kRandom.
  struct Case {
    const char* what;
    std::string head;
    int method;
    std::string path, query, request_line, protocol, host, content_length, cookie, session_id;
  } const cases[] = {
      {"status command", "GET /bin/player/status.do HTTP/1.1\r\nHost: 127.0.0.1:9527\r\n", 0,
       "/bin/player/status.do", "", "GET /bin/player/status.do HTTP/1.1\r\n", "HTTP/1.1\r\n",
       "127.0.0.1:9527", "", "", kRandom},
      {"query and sid", "GET /bin/player/play.do?url=a%20b&sid=ABC HTTP/1.1\r\n", 0,
       "/bin/player/play.do", "url=a%20b&sid=ABC", "GET /bin/player/play.do?url=a%20b&sid=ABC HTTP/1.1\r\n",
       "HTTP/1.1\r\n", "", "", "", "ABC"},
      {"only the first ? splits", "GET /a?b?c HTTP/1.1\r\n", 0, "/a", "b?c",
       "GET /a?b?c HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "", kRandom},
      {"session cookie", "GET / HTTP/1.1\r\nCookie: x=1; tovi=QWERTY\r\n", 0, "/", "",
       "GET / HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "x=1; tovi=QWERTY", "QWERTY"},
      {"dropped session cookie", "GET / HTTP/1.1\r\nCookie: tovi=0\r\n", 0, "/", "",
       "GET / HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "tovi=0", kRandom},
      {"sid=0 in the query", "GET /?sid=0 HTTP/1.1\r\n", 0, "/", "sid=0", "GET /?sid=0 HTTP/1.1\r\n",
       "HTTP/1.1\r\n", "", "", "", kRandom},
      {"query sid wins over the cookie", "GET /?sid=Q1 HTTP/1.1\r\nCookie: tovi=C1\r\n", 0, "/",
       "sid=Q1", "GET /?sid=Q1 HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "tovi=C1", "Q1"},
      {"an empty first sid falls back to the cookie",
       "GET /?a=1&sid=&sid=X HTTP/1.1\r\nCookie: tovi=C\r\n", 0, "/", "a=1&sid=&sid=X",
       "GET /?a=1&sid=&sid=X HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "tovi=C", "C"},
      {"sid is percent-decoded", "GET /?sid=A%42C HTTP/1.1\r\n", 0, "/", "sid=A%42C",
       "GET /?sid=A%42C HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "", "ABC"},
      // The id is echoed in a Set-Cookie line: a decoded line break must not get there.
      {"sid with a decoded line break is replaced", "GET /?sid=A%0D%0ASet-Cookie:x HTTP/1.1\r\n", 0,
       "/", "sid=A%0D%0ASet-Cookie:x", "GET /?sid=A%0D%0ASet-Cookie:x HTTP/1.1\r\n", "HTTP/1.1\r\n",
       "", "", "", kRandom},
      {"cookie id with a control character inside is replaced",
       "GET / HTTP/1.1\r\nCookie: tovi=A%09B\r\n", 0, "/", "", "GET / HTTP/1.1\r\n", "HTTP/1.1\r\n",
       "", "", "tovi=A%09B", kRandom},
      {"post", "POST /x HTTP/1.0\r\nContent-Length: 12\r\n", 1, "/x", "", "POST /x HTTP/1.0\r\n",
       "HTTP/1.0\r\n", "", "12", "", kRandom},
      {"head", "HEAD / HTTP/1.1\r\n", 2, "/", "", "HEAD / HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "",
       kRandom},
      {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\nCookie: tovi=K\r\n", 3, "", "",
       "get / HTTP/1.1\r\n", "", "", "", "", ""},
      {"other method", "PUT /bin/ok.do HTTP/1.1\r\nHost: h\r\n", 3, "", "",
       "PUT /bin/ok.do HTTP/1.1\r\n", "", "", "", "", ""},
      {"empty method word", " / HTTP/1.1\r\nHost: h\r\n", 3, "", "", " / HTTP/1.1\r\n", "", "", "",
       "", ""},
      {"no protocol: headers and session still parsed",
       "GET /abc\r\nHost: h\r\nCookie: tovi=K\r\n", 3, "", "", "GET /abc\r\n", "/abc\r\n", "h", "",
       "tovi=K", "K"},
      {"no blank at all", "GET\r\nHost: h\r\n", 3, "", "", "GET\r\n", "", "", "", "", ""},
      {"empty head", "", 3, "", "", "", "", "", "", "", ""},
      {"no line end", "GET / HTTP/1.1", 3, "", "", "", "", "", "", "", ""},
      {"lower-case header names are not recognised",
       "POST / HTTP/1.1\r\ncontent-length: 12\r\ncookie: tovi=K\r\nhost: h\r\n", 1, "/", "",
       "POST / HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "", kRandom},
      {"values trimmed", "GET / HTTP/1.1\r\nHost:   example   \r\n", 0, "/", "", "GET / HTTP/1.1\r\n",
       "HTTP/1.1\r\n", "example", "", "", kRandom},
      {"last of a repeated header wins, lines without colon ignored",
       "GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\nHost: b\r\n", 0, "/", "", "GET / HTTP/1.1\r\n",
       "HTTP/1.1\r\n", "b", "", "", kRandom},
      {"text after the last line end is not read", "GET / HTTP/1.1\r\nHost: a\r\nCookie: tovi=K", 0,
       "/", "", "GET / HTTP/1.1\r\n", "HTTP/1.1\r\n", "a", "", "", kRandom},
      {"blanks around the session cookie", "GET / HTTP/1.1\r\nCookie: a = 1 ; tovi =  ABC \r\n", 0,
       "/", "", "GET / HTTP/1.1\r\n", "HTTP/1.1\r\n", "", "", "a = 1 ; tovi =  ABC", "ABC"},
  };
  // One host serves every case, so a case must not depend on state left behind by an earlier
  // parse.
  IdleHost idle;
  for (const auto& c : cases) {
    // Each expectation below fails with the case's name attached.
    SCOPED_TRACE(c.what);
    THomeRequest r = idle.home->ParseHead(c.head);
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.Query, c.query);
    EXPECT_EQ(r.RequestLine, c.request_line);
    EXPECT_EQ(r.Protocol, c.protocol);
    EXPECT_EQ(r.Host, c.host);
    EXPECT_EQ(r.ContentLength, c.content_length);
    EXPECT_EQ(r.Cookie, c.cookie);
    // When the id is expected to be generated, only its form is checked, since its value differs
    // on each parse.
    if (c.session_id == kRandom) {
      EXPECT_TRUE(IsRandomId(r.SessionId)) << r.SessionId;
    } else {
      EXPECT_EQ(r.SessionId, c.session_id);
    }
    // SessionValues stays empty for each of these heads, whatever session id was found.
    EXPECT_EQ(r.SessionValues, "");
  }
}

// Every header ParseHead recognises has its own field. X-Other has none, so the check is only that
// it disturbs no other field.
TEST(ParseHead, MapsEveryKnownHeaderToItsField) {
  IdleHost idle;
  THomeRequest r = idle.home->ParseHead(
      "GET / HTTP/1.1\r\n"
      "Accept: text/html\r\nReferer: http://r/\r\nHost: h\r\nAccept-Language: zh-CN\r\n"
      "Content-Type: text/plain\r\nAccept-Encoding: gzip\r\nCache-Control: no-cache\r\n"
      "Connection: keep-alive\r\nUser-Agent: ua/1\r\nContent-Length: 7\r\nCookie: c=1\r\n"
      "X-Other: ignored\r\n");
  EXPECT_EQ(r.Accept, "text/html");
  EXPECT_EQ(r.Referer, "http://r/");
  EXPECT_EQ(r.Host, "h");
  EXPECT_EQ(r.AcceptLanguage, "zh-CN");
  EXPECT_EQ(r.ContentType, "text/plain");
  EXPECT_EQ(r.AcceptEncoding, "gzip");
  EXPECT_EQ(r.CacheControl, "no-cache");
  EXPECT_EQ(r.Connection, "keep-alive");
  EXPECT_EQ(r.UserAgent, "ua/1");
  EXPECT_EQ(r.ContentLength, "7");
  EXPECT_EQ(r.Cookie, "c=1");
}

// The same head without a sid or cookie is parsed 50 times. A set of size 50 means no generated id
// repeated.
TEST(ParseHead, EveryRequestGetsItsOwnFreshId) {
  IdleHost idle;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(idle.home->ParseHead("GET / HTTP/1.1\r\n").SessionId);
  EXPECT_EQ(ids.size(), 50u);
}

// After the answer the worker closes at once only where the gatherer vouches that the
// request ended with the input; anywhere else it must look for unread input first.
TEST(HomeGatherer, EndsWithRequestOnlyWhereAWholeWellFormedRequestEndsTheInput) {
  // Cases cover each way a request can end. 16777217 is one byte over 16 MiB. The long line is
  // kMaxHeadBytes of 'a' plus the request line around it, so it is over the head limit.
  IdleHost host;
  using Clock = TConnectionGatherer::Clock;
  struct Case {
    const char* what;
    std::string input;
    bool ends;
  } const cases[] = {
      {"head ended by its empty line", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"a second request right behind", "GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", false},
      {"body of the announced length", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true},
      {"more than the announced body", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcd", false},
      {"body cut short by its wait", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", false},
      {"head ended by the line wait", "GET / HTTP/1.1\r\nHost: h\r\n", false},
      {"body over the limit", "POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", false},
      {"length past every integer", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false},
      {"line over the head limit", "GET /" + std::string(THome::kMaxHeadBytes, 'a') + " HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // A fresh gatherer for each case, so no half-read state carries from one input to the next.
    THomeGatherer gatherer(*host.home);
    const Clock::time_point start = Clock::now();
    // Reset starts the gatherer's waits from `start`.
    gatherer.Reset(start);
    // Examine lowers `wake` to the next deadline it is waiting for. It starts at the latest
    // possible time.
    Clock::time_point wake = Clock::time_point::max();
    // True when the gatherer judges the input complete from its content alone. A head ended by its
    // empty line is one example.
    bool whole = gatherer.Examine(c.input, false, start, wake);
    // Nothing more comes: the waits run out.
    for (int look = 0; !whole && look < 4; ++look) whole = gatherer.Examine(c.input, false, wake, wake);
    // Every input must end up complete, either by its content or because a wait ran out. Each
    // later Examine passes the last `wake` as the current time, and there are at most four more
    // looks.
    ASSERT_TRUE(whole) << c.what;
    // True only where a whole, well-formed request consumed exactly the input. For example, "abc"
    // after Content-Length: 3 gives true, while "abcd" leaves a byte over and gives false.
    EXPECT_EQ(gatherer.EndsWithRequest(c.input), c.ends) << c.what;
  }
}

// '+' becomes a space, and %XX with two hex digits of either case becomes its byte. A '%' without
// them, and %00, are kept literally, and scanning resumes at the next character. For "%4%41": '%'
// is followed by "4%", which is not two hex digits, so "%4" stays, then %41 gives 'A', making
// "%4A". The decoded bytes are then read as UTF-8 and written as GBK/GB18030 bytes. Any invalid
// UTF-8 empties the whole value.
TEST(UrlDecode, Table) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"%41%42", "AB"},
      {"%7e%7E", "~~"},
      {"%2B", "+"},
      // A "%" without two hexadecimal digits, and %00, stay exactly as written.
      {"%4G", "%4G"},
      {"x%4", "x%4"},
      {"x%", "x%"},
      {"%00", "%00"},
      {"a%00b", "a%00b"},
      {"%0", "%0"},
      {"100%", "100%"},
      // Such a "%" is one character; decoding goes on right after it.
      {"%4%41", "%4A"},
      {"%%41", "%A"},
      {"%0%41%", "%0A%"},
      {"%00%41", "%00A"},
      {"%G%2B+", "%G+ "},
      {"%+41", "% 41"},
      // UTF-8 becomes 8-bit text: GBK's bytes where GBK has the character.
      {"%E4%BD%A0", "\xC4\xE3"},
      {"\xE4\xBD\xA0+%E5%A5%BD", "\xC4\xE3 \xBA\xC3"},
      // Characters beyond GBK survive, also outside the BMP.
      {"%E0%B8%81", "\x81\x32\xCE\x39"},
      {"a%F0%9F%98%80b", "a\x94\x39\xFC\x36" "b"},
      // Not UTF-8: the whole value is empty.
      {"%FF", ""},
      {"ok%E4%BD", ""},
      {"\xC4\xE3", ""},
      {"%C0%80", ""},
  };
  // A system without GB18030 (wine has only GBK) writes characters beyond GBK as "?".
  const bool full_gb18030 = AnsiToWide("\x81\x32\xCE\x39") == u"\u0E01";
  // Utf8 is left at the host's setting, which converts, as the GBK cases expect.
  IdleHost idle;
  for (const auto& c : cases) {
    // These two inputs need four-byte GB18030 sequences. Without full_gb18030 they would come out
    // as "?", so they are skipped there.
    if (!full_gb18030 && (std::string(c.in) == "%E0%B8%81" || std::string(c.in) == "a%F0%9F%98%80b")) continue;
    EXPECT_EQ(idle.home->UrlDecode(c.in), c.out) << "input: " << c.in;
  }
}

// With Utf8 off, the decoded bytes are returned without any charset conversion.
TEST(UrlDecode, WithoutUtf8TheBytesStayAsDecoded) {
  IdleHost idle;
  idle.home->Utf8 = false;
  EXPECT_EQ(idle.home->UrlDecode("%C4%E3+x"), "\xC4\xE3 x");
  // Literal handling of %00 and malformed escapes does not depend on Utf8.
  EXPECT_EQ(idle.home->UrlDecode("%00%4G"), "%00%4G");
}

// QueryValue splits on '&' and CookieValue on ';'. Names are trimmed and matched case-sensitively.
// The first entry with '=' and a matching name wins, even when its value is empty:
// "a=1&sid=&sid=X" gives "". ParseHead then falls back to the cookie in that case. An entry
// without '=' is skipped, so "sid&sid=Y" gives "Y". Values are percent-decoded in both helpers.
TEST(QueryAndCookieValue, Table) {
  struct Case {
    bool cookie;  // CookieValue (";") instead of QueryValue ("&")
    std::string text, name, value;
  } const cases[] = {
      {false, "a=1&sid=X", "sid", "X"},
      {false, "a=1&sid=&sid=X", "sid", ""},
      {false, "SID=X", "sid", ""},
      {false, "  sid =  X  &b=2", "sid", "X"},
      {false, "sid&sid=Y", "sid", "Y"},
      {false, "url=a%20b+c&x=1", "url", "a b c"},
      {false, "a=b=c", "a", "b=c"},
      {false, "a=1;sid=X", "sid", ""},
      {false, "", "sid", ""},
      {false, "&&sid=Z&", "sid", "Z"},
      {true, "x=1; tovi=QWERTY", "tovi", "QWERTY"},
      {true, "tovi=A;tovi=B", "tovi", "A"},
      {true, "a=1&tovi=B", "tovi", ""},
      {true, "tovi=A%42", "tovi", "AB"},
      {true, "tovi", "tovi", ""},
      {true, "Tovi=X", "tovi", ""},
  };
  IdleHost idle;
  for (const auto& c : cases) {
    // Dispatches to the helper that the case's `cookie` flag selects.
    std::string got = c.cookie ? idle.home->CookieValue(c.text, c.name) : idle.home->QueryValue(c.text, c.name);
    EXPECT_EQ(got, c.value) << (c.cookie ? "cookie " : "query ") << c.text << " / " << c.name;
  }
}

// Splits at the first separator only, so "Host: h:80" keeps ":80" in the value. Name and value are
// trimmed of blanks, tabs and CR. Text without the separator gives an empty name and value.
TEST(SplitPair, Table) {
  struct Case {
    std::string text;
    char separator;
    std::string name, value;
  } const cases[] = {
      {"a=1", '=', "a", "1"},
      {" a \t= 1 \r", '=', "a", "1"},
      {"Host: h:80", ':', "Host", "h:80"},
      {"novalue", '=', "", ""},
      {"=v", '=', "", "v"},
      {"n=", '=', "n", ""},
  };
  // SplitPair is static, so no host is needed here.
  for (const auto& c : cases) {
    TNameValue pair = THome::SplitPair(c.text, c.separator);
    EXPECT_EQ(pair.Name, c.name) << c.text;
    EXPECT_EQ(pair.Value, c.value) << c.text;
  }
}

// A length of zero or less gives "". The long draw has 5200 letters, 200 expected per letter, and
// 100 is taken as the lowest acceptable count.
TEST(RandomLetters, CapitalsOfTheAskedLengthAndEveryLetterAppears) {
  EXPECT_EQ(THome::RandomLetters(0), "");
  EXPECT_EQ(THome::RandomLetters(-3), "");
  std::string many = THome::RandomLetters(26 * 200);
  ASSERT_EQ(many.size(), 26u * 200u);
  int counts[26] = {};
  for (char c : many) {
    ASSERT_TRUE(c >= 'A' && c <= 'Z') << int(c);
    ++counts[c - 'A'];
  }
  // 200 expected per letter; a letter that never shows up would mean a biased draw.
  for (int i = 0; i < 26; ++i) EXPECT_GT(counts[i], 100) << char('A' + i);
  // Two independent 32-letter draws are expected to differ. Equal draws would mean the generator
  // repeats its sequence.
  EXPECT_NE(THome::RandomLetters(32), THome::RandomLetters(32));
}

// Positions and `from` are 1-based, and 0 means not found. A `from` below 1 searches from the
// start. For "a\nb\nc": from 1 finds 2, from 3 finds 4, from 5 finds nothing and gives 0. A match
// that starts exactly at `from` counts, as "abc"/"c" from 3 gives 3.
TEST(PosFrom, Table) {
  struct Case {
    std::string text, sub;
    int from, pos;
  } const cases[] = {
      {"a\nb\nc", "\n", 1, 2}, {"a\nb\nc", "\n", 3, 4}, {"a\nb\nc", "\n", 5, 0},
      {"abc", "a", 0, 1},      {"abc", "a", -5, 1},     {"abc", "c", 3, 3},
      {"abc", "c", 4, 0},      {"abc", "x", 1, 0},      {"", "x", 1, 0},
      {"abc", "abc", 1, 1},    {"abc", "c", 99, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(THome::PosFrom(c.text, c.sub, c.from), c.pos) << c.text << " / " << c.sub << " @" << c.from;
}

// Every non-overlapping occurrence is replaced, and inserted text is not searched again. That is
// why "aaa" with a→aa gives six a's rather than looping. An empty `find` leaves the text as it is.
TEST(ReplaceAll, Table) {
  struct Case {
    std::string text, find, replacement, out;
  } const cases[] = {
      {"a = 1; tovi = ABC", " ", "", "a=1;tovi=ABC"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abcabc", "bc", "X", "aXaX"},
      {"abc", "", "X", "abc"},
      {"", " ", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(THome::ReplaceAll(c.text, c.find, c.replacement), c.out) << c.text << " / " << c.find;
}

}  // namespace
}  // namespace castavel
