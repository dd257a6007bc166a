/*
 * Tests TNameValueList, a list of text lines each read as name, separator and value, through its
 * text form and its lookups. Each test builds a list from a separator character and a line-break
 * string, fills it with SetText or Add, and checks Lines, Text, Count, IndexOfName, Value, NameAt,
 * ValueAt or SetValue. The cases fix these rules: how a text is split at the break, that Text ends
 * every line with the break so SetText reads it back unchanged, that name lookup ignores case and
 * takes the first match, and that setting an empty value removes a line instead of storing one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/URoot.h"

namespace castavel {
namespace {

// Wraps Lines so that each check compares whole vectors of strings rather than single lines.
std::vector<std::string> LinesOf(const TNameValueList& list) { return list.Lines(); }

// One splitting case: the list's separator and break, the text handed to SetText, and the lines
// expected afterward.
struct SplitCase {
  char separator;
  const char* line_break;
  std::string text;
  std::vector<std::string> lines;
};

TEST(NameValueList, FillFromTextSplitsAtTheListsOwnBreak) {
  // A trailing break ends the last line without adding an empty one, while two breaks in a row
  // give an empty line. So "\r\n" alone is one empty line and "" is none. "\n\r" counts as two
  // breaks, because only CR followed by LF is taken as one.
  const SplitCase cases[] = {
      {'=', "\r\n", "a=1\r\nb=2\r\n", {"a=1", "b=2"}},
      {'=', "\r\n", "a=1\r\nb=2", {"a=1", "b=2"}},
      {'=', "\r\n", "a=1\nb=2\n", {"a=1", "b=2"}},
      {'=', "\r\n", "a=1\rb=2\r", {"a=1", "b=2"}},
      {'=', "\r\n", "a\r\n\r\nb", {"a", "", "b"}},
      {'=', "\r\n", "x\n\ry", {"x", "", "y"}},
      {'=', "\r\n", "\r\n", {""}},
      {'=', "\r\n", "", {}},
      {':', "\r\n", "GET / HTTP/1.1\r\nHost: h\r\n", {"GET / HTTP/1.1", "Host: h"}},
      {'=', "&", "url=1&url=2", {"url=1", "url=2"}},
      {'=', "&", "a=1&&b&", {"a=1", "", "b"}},
      // Only the CR LF break also splits at a lone CR or LF.
      {'=', "&", "a=1\r\nb&c\n", {"a=1\r\nb", "c\n"}},
      {'=', ";", "tovi=ID;user=x;", {"tovi=ID", "user=x"}},
      {'=', ";", "a=1;b=2\r\nc", {"a=1", "b=2\r\nc"}},
  };
  for (const auto& c : cases) {
    TNameValueList list(c.separator, c.line_break);
    // The stale line must be gone after SetText, which shows that SetText replaces the contents
    // rather than appending to them.
    list.Add("stale");
    list.SetText(c.text);
    EXPECT_EQ(LinesOf(list), c.lines) << "text [" << c.text << "] break [" << c.line_break << "]";
  }
}

// A huge text of empty pairs must not become millions of lines.
TEST(NameValueList, FillFromTextStopsAtTheLineLimit) {
  TNameValueList list('=', "&");
  // The second argument caps the number of lines. With a cap of 2, only the first two of four
  // pairs are kept. With 1000 breaks and a cap of 10, Count is exactly 10, so empty lines count
  // toward the cap.
  list.SetText("a=1&b=2&c=3&d=4", 2);
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"a=1", "b=2"}));
  list.SetText(std::string(1000, '&'), 10);
  EXPECT_EQ(list.Count(), 10u);
}

TEST(NameValueList, TextPutsTheBreakAfterEveryLine) {
  struct Case {
    char separator;
    const char* line_break;
    std::vector<std::string> lines;
    std::string text;
  } const cases[] = {
      {'=', "\r\n", {"a=1", "b=2"}, "a=1\r\nb=2\r\n"},
      {':', "\r\n", {"Server: x"}, "Server: x\r\n"},
      {'=', "&", {"a=1", "b=2"}, "a=1&b=2&"},
      {'=', ";", {"tovi=ID", "user=x"}, "tovi=ID;user=x;"},
      {'=', ";", {}, ""},
  };
  for (const auto& c : cases) {
    TNameValueList list(c.separator, c.line_break);
    for (const auto& line : c.lines) list.Add(line);
    // Text appends the break after every line, including the last, and an empty list gives an
    // empty string.
    EXPECT_EQ(list.Text(), c.text) << "break [" << c.line_break << "]";
    TNameValueList again(c.separator, c.line_break);
    // Reading Text back through SetText must give the same lines, which holds because a final
    // break adds no empty line.
    again.SetText(list.Text());
    EXPECT_EQ(LinesOf(again), c.lines) << "round trip of [" << c.text << "]";
  }
}

TEST(NameValueList, LookupIgnoresCaseTakesFirstMatchAndKeepsTheValueAsStored) {
  TNameValueList headers(':', "\r\n");
  // Value returns everything after the first separator with leading spaces kept, so "Host:
  // example" gives " example" and "X-Two: a: b" gives " a: b". A line with no separator, such as
  // "plain line", matches no name. "Empty:" has the name Empty and an empty value. "Hos" finds
  // nothing because the whole name must match.
  headers.SetText("Host: example\r\nX-Two: a: b\r\nhost: second\r\nplain line\r\nEmpty:\r\n");
  struct Case {
    const char* name;
    int index;
    const char* value;
  } const cases[] = {
      {"Host", 0, " example"},  {"HOST", 0, " example"}, {"host", 0, " example"},
      {"x-two", 1, " a: b"},    {"X-Two: a", -1, ""},    {"plain line", -1, ""},
      {"Empty", 4, ""},         {"Missing", -1, ""},     {"Hos", -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headers.IndexOfName(c.name), c.index) << c.name;
    EXPECT_EQ(headers.Value(c.name), c.value) << c.name;
  }

  TNameValueList query('=', "&");
  // The bare "url" at index 1 has an empty name and an empty value. Of "url" and "URL", the first
  // one wins at index 0.
  query.SetText("url=a=b&url&URL=2");
  EXPECT_EQ(query.Value("url"), "a=b");
  EXPECT_EQ(query.IndexOfName("Url"), 0);
  EXPECT_EQ(query.NameAt(1), "");
  EXPECT_EQ(query.ValueAt(1), "");
  EXPECT_EQ(query.NameAt(2), "URL");
  EXPECT_EQ(query.ValueAt(2), "2");
}

TEST(NameValueList, SetValueReplacesInPlaceWithTheCallersCaseOrAppends) {
  TNameValueList list('=', ";");
  list.SetText("a=1;Tovi=old;b=2;TOVI=later;");
  // SetValue replaces the first case-insensitive match in place and writes the name as the caller
  // spelled it. So "Tovi=old" becomes "tovi=new", while "TOVI=later" stays as it is.
  list.SetValue("tovi", "new");
  EXPECT_EQ(list.Text(), "a=1;tovi=new;b=2;TOVI=later;");
  // A name with no match is appended at the end of the list.
  list.SetValue("c", "3");
  EXPECT_EQ(list.Text(), "a=1;tovi=new;b=2;TOVI=later;c=3;");
  // A value may itself hold the separator, because Value splits at the first separator only.
  list.SetValue("c", "x=y");
  EXPECT_EQ(list.Value("C"), "x=y");
}

TEST(NameValueList, EmptyValueRemovesTheFirstMatchingLineOnly) {
  struct Case {
    const char* before;
    const char* name;
    const char* after;
  } const cases[] = {
      {"a=1;b=2;c=3;", "B", "a=1;c=3;"},
      {"a=1;A=2;", "a", "A=2;"},
      {"a=1;", "missing", "a=1;"},
      {"a=1;", "a", ""},
      {"", "a", ""},
  };
  for (const auto& c : cases) {
    TNameValueList list('=', ";");
    list.SetText(c.before);
    // An empty value deletes the first matching line instead of storing "name=". A later match
    // such as "A=2" stays, and nothing changes when no line matches or the list is empty.
    list.SetValue(c.name, "");
    EXPECT_EQ(list.Text(), c.after) << c.before << " minus " << c.name;
  }
}

}  // namespace
}  // namespace castavel
