/*
 * Tests the static helpers of TRoot (ReplaceAll, RandomLetters, FormatTime and FormatNow), the
 * state of a fresh TRoot, the free functions TrimControls and SameText, and the program-path
 * functions. The ReplaceAll cases check that matching steps over whole multi-byte characters of
 * the code page, so a pattern never matches a trailing byte of one character or spans two
 * characters. The FormatTime cases check each date and time field against a fixed struct tm. The
 * path test compares AppFileName and AppPath with each other and, outside Windows, with
 * /proc/self/exe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include "config/URoot.h"
#include "platform/ProgramPath.h"
#include "platform/TextCodec.h"

namespace castavel {
namespace {

TEST(RootTest, ReplaceAll) {
  struct Case {
    const char* name;
    std::string s, pattern, replacement, expected;
  };
  // Replacement runs left to right, does not overlap, and never searches inserted text again. So
  // "aaa" with "aa" to "b" gives "ba", and "ab" with "a" to "aa" gives "aab". An empty pattern
  // leaves the text unchanged rather than matching everywhere.
  const Case cases[] = {
      {"every match", "a&b&&c", "&", "&amp;", "a&amp;b&amp;&amp;c"},
      {"empty pattern", "xx", "", "y", "xx"},
      {"empty text", "", "a", "b", ""},
      {"non-overlapping, left to right", "aaa", "aa", "b", "ba"},
      {"replacement not searched again", "ab", "a", "aa", "aab"},
      {"pattern longer than text", "ab", "abc", "x", "ab"},
      {"case-sensitive", "aA", "a", "x", "xA"},
      {"whole text", "abc", "abc", "", ""},
      // 0x81 0x40 is one character whose second byte is "@".
      {"no match on a second byte", "\x81\x40", "@", "x", "\x81\x40"},
      {"match after a two-byte character", "\x81\x40@", "@", "x", "\x81\x40x"},
      {"no match across characters", "\xD6\xD0\xD6\xD0", "\xD0\xD6", "x", "\xD6\xD0\xD6\xD0"},
      {"two-byte pattern", "a\xD6\xD0" "b\xD6\xD0", "\xD6\xD0", "-", "a-b-"},
      // A lead byte before a byte that cannot follow it stands alone.
      {"stray lead byte", "\x81&", "&", "&amp;", "\x81&amp;"},
      {"lead byte at the end", "&\x81", "&", "+", "+\x81"},
      // 0x81 0x30 0x81 0x30 is one four-byte character holding the digit "0" twice.
      {"no match inside a four-byte character", "\x81\x30\x81\x30", "0", "x", "\x81\x30\x81\x30"},
      {"match after a four-byte character", "\x81\x30\x81\x30" "0", "0", "x", "\x81\x30\x81\x30x"},
      {"lead byte and digit without the rest", "\x81" "0", "0", "x", "\x81x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TRoot::ReplaceAll(c.s, c.pattern, c.replacement), c.expected);
  }
}

TEST(RootTest, RandomLettersAreCapitalLetters) {
  // A zero or negative count yields an empty string.
  EXPECT_EQ(TRoot::RandomLetters(0), u"");
  EXPECT_EQ(TRoot::RandomLetters(-5), u"");
  std::u16string letters = TRoot::RandomLetters(64);
  ASSERT_EQ(letters.size(), 64u);
  // Every character must lie in the capital range A to Z; the code unit is printed as a number
  // when it does not.
  for (char16_t c : letters) EXPECT_TRUE(c >= u'A' && c <= u'Z') << static_cast<int>(c);
}

TEST(RootTest, RandomLettersReachEveryLetter) {
  // 26 * 200 draws miss a letter with a chance far below one in 10^80.
  std::u16string letters = TRoot::RandomLetters(26 * 200);
  std::set<char16_t> seen(letters.begin(), letters.end());
  EXPECT_EQ(seen.size(), 26u);
  // Two separate 64-letter draws must differ, so successive calls do not repeat the same sequence.
  EXPECT_NE(TRoot::RandomLetters(64), TRoot::RandomLetters(64));
}

TEST(RootTest, FormatTime) {
  // tm_year counts from 1900 and tm_mon from 0, so these fields stand for 2014-03-05 09:07:02.
  // FormatTime must apply both offsets and pad each field to two digits.
  struct tm t {};
  t.tm_year = 2014 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 2;
  struct Case {
    std::string pattern, expected;
  };
  // "nn" stands for minutes and "MM" for the month. Text that is not a field, such as brackets or
  // "x", is copied through, and an empty pattern gives an empty string.
  const Case cases[] = {
      {"yyyy-MM-dd HH:nn:ss", "2014-03-05 09:07:02"},
      {"HH:nn", "09:07"},
      {"[yyyy]", "[2014]"},
      {"", ""},
      {"x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(TRoot::FormatTime(c.pattern, t), c.expected);
  }
  // Checks the upper ends of hour, month and day; the month must read 12 from tm_mon 11.
  t.tm_hour = 23;
  t.tm_mon = 11;
  t.tm_mday = 31;
  EXPECT_EQ(TRoot::FormatTime("yyyy-MM-dd HH:nn:ss", t), "2014-12-31 23:07:02");
}

TEST(RootTest, FormatNowHasTheLocalTimeShape) {
  std::string now = TRoot::FormatNow("yyyy-MM-dd HH:nn:ss");
  // Only the shape is checked, because the local clock is not fixed. The pattern allows hours from
  // 00 to 29, so any 24-hour value passes.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d [0-2]\d:[0-5]\d:[0-5]\d)")))
      << now;
}

TEST(RootTest, FreshObject) {
  TRoot root;
  EXPECT_EQ(root.GetName(), "");
  // OnMessage is tested in a boolean context, so a fresh object has no handler set. GetName then
  // reflects a later assignment to Name.
  EXPECT_FALSE(root.OnMessage);
  root.Name = "player";
  EXPECT_EQ(root.GetName(), "player");
}

TEST(RootTest, TrimControlsAndSameText) {
  // TrimControls strips leading and trailing spaces and control bytes such as tab, CR, LF and
  // 0x01, keeps inner spaces, and leaves bytes at or above 0x80 untouched.
  EXPECT_EQ(TrimControls(" \t\r\n a b \x01\x20"), "a b");
  EXPECT_EQ(TrimControls("   "), "");
  EXPECT_EQ(TrimControls("\xD6\xD0"), "\xD6\xD0");
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  // SameText ignores case but needs equal length, so "port" and "ports" differ.
  EXPECT_FALSE(SameText("port", "ports"));
  EXPECT_FALSE(SameText("a", "b"));
  EXPECT_TRUE(SameText("", ""));
}

TEST(RootTest, ProgramPath) {
  // The test program's own file, as the OS names it.
  const std::string exe = AnsiToUtf8(AppFileName());
  // The converted AppFileName must end with the test binary's name plus the platform's executable
  // suffix.
  const std::string name = "castavel_config_tests" + std::string(kExecutableSuffix);
  ASSERT_GT(exe.size(), name.size());
  EXPECT_EQ(exe.substr(exe.size() - name.size()), name);
  std::string dir = WideToUtf8(AppPath());
  ASSERT_FALSE(dir.empty());
  // AppPath ends with the path separator and is a prefix of the file name. No separator follows
  // that prefix, so AppPath is exactly the directory part.
  EXPECT_EQ(dir.back(), kPathSeparator);
  EXPECT_EQ(exe.substr(0, dir.size()), dir);
  EXPECT_EQ(exe.find_first_of(kPathSeparators, dir.size()), std::string::npos);
#ifndef _WIN32
  char buffer[PATH_MAX] = {};
  // readlink does not add a terminating zero, so the string is built from the returned length n.
  // One byte of the buffer is held back.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(exe, std::string(buffer, static_cast<size_t>(n)));
#endif
}

}  // namespace
}  // namespace castavel
