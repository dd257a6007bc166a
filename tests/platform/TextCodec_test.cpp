/*
 * Tests conversions among code page 936 text (GBK, extended with GB18030's four-byte forms),
 * UTF-16 in std::u16string, and UTF-8. A shared sample table holds the same text in all three
 * forms, and every conversion direction is checked against it. An exhaustive pass compares all
 * one- and two-byte GBK sequences with the system iconv's CP936 reading. Other tests fix the
 * replacement rules: malformed UTF-8, lone surrogates and invalid 936 bytes become '?', while for
 * invalid UTF-8 Utf8ToAnsi gives nullopt and Utf8ToAnsiOrEmpty gives an empty string. Embedded
 * zeros, long input and several threads converting at once are covered too.
 */
#include "platform/TextCodec.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <thread>
#include <vector>

namespace castavel {
namespace {

// The same text in the three encodings.
struct Sample {
  // Used only as the SCOPED_TRACE label, so a failing row can be identified.
  const char* name;
  std::string ansi;
  std::u16string wide;
  std::string utf8;
};

// The rows after the "Beyond GBK" comment need GB18030's four-byte sequences; the last row is the
// highest code point, which UTF-16 stores as a surrogate pair.
const Sample kSamples[] = {
    {"empty", "", u"", ""},
    {"ASCII", "play.do?url=x", u"play.do?url=x", "play.do?url=x"},
    {"Chinese", "\xCA\xD3\xC6\xB5\xD4\xB6\xB3\xCC", u"视频远程", "视频远程"},
    {"mixed", "a\xD6\xD0" "b", u"a中b", "a中b"},
    {"GBK beyond GB2312", "\x81\x40", u"丂", "丂"},
    {"euro at 0x80", "\x80", u"€", "€"},
    {"full-width colon", "\xA3\xBA", u"：", "："},
    // Beyond GBK: GB18030's four-byte sequences.
    {"emoji", "a\x94\x39\xFC\x36" "b", u"a\U0001F600b", "a\xF0\x9F\x98\x80" "b"},
    {"Hangul", "\x83\x36\x84\x33", u"한", "한"},
    {"BMP outside GBK", "\x81\x30\x81\x30", u"\u0080", "\u0080"},
    {"U+10FFFF", "\xE3\x32\x9A\x35", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
};

TEST(TextCodecTest, ConvertsBetweenTheThreeEncodings) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(AnsiToWide(s.ansi), s.wide);
    EXPECT_EQ(WideToAnsi(s.wide), s.ansi);
    EXPECT_EQ(Utf8ToAnsi(s.utf8), s.ansi);
    // For valid input Utf8ToAnsiOrEmpty must equal Utf8ToAnsi; the two differ only on invalid
    // UTF-8.
    EXPECT_EQ(Utf8ToAnsiOrEmpty(s.utf8), s.ansi);
    EXPECT_EQ(AnsiToUtf8(s.ansi), s.utf8);
    EXPECT_EQ(WideToUtf8(s.wide), s.utf8);
    EXPECT_EQ(Utf8ToWide(s.utf8), s.wide);
  }
}

// Every GBK byte sequence reads as code page 936 reads it, and whatever GBK can
// write is written with GBK's bytes: stored files and reports stay valid.
TEST(TextCodecTest, GbkTextKeepsItsBytesAndReading) {
  // The system iconv's CP936 converter is the reference reading; if it cannot be opened, the test
  // fails at the assert instead of passing without checking anything.
  iconv_t gbk_to_utf8 = iconv_open("UTF-8", "CP936");
  ASSERT_NE(gbk_to_utf8, reinterpret_cast<iconv_t>(-1));
  // Failures are capped at five so that a broken table cannot flood the output with thousands of
  // messages.
  int differences = 0;
  auto check = [&](const std::string& gbk) {
    // Sixteen bytes is ample, because one or two GBK bytes make at most one character, which takes
    // at most four UTF-8 bytes.
    char out[16];
    char* src = const_cast<char*>(gbk.data());
    size_t src_left = gbk.size();
    char* dst = out;
    size_t dst_left = sizeof out;
    // The call with null pointers resets the converter's shift state, so each sequence starts
    // fresh.
    iconv(gbk_to_utf8, nullptr, nullptr, nullptr, nullptr);
    // Sequences that iconv itself rejects, such as lone lead bytes, are skipped; only what the
    // reference can read is compared.
    if (iconv(gbk_to_utf8, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) return;
    std::string utf8(out, dst);
    // Three checks: the reading into UTF-8 matches iconv, writing that UTF-8 back gives the same
    // bytes, and a round trip through UTF-16 keeps them too.
    if (AnsiToUtf8(gbk) != utf8 || Utf8ToAnsi(utf8) != gbk || WideToAnsi(AnsiToWide(gbk)) != gbk) {
      ADD_FAILURE() << "GBK bytes " << testing::PrintToString(gbk) << " read or written differently";
      ++differences;
    }
  };
  // Every single byte value, so the high range that mostly holds lead bytes is compared as well.
  for (int b = 0; b < 0x100 && differences < 5; ++b) check(std::string(1, static_cast<char>(b)));
  // Lead bytes 0x81..0xFE combined with trail bytes 0x40..0xFE span the two-byte GBK range.
  for (int lead = 0x81; lead <= 0xFE && differences < 5; ++lead)
    for (int trail = 0x40; trail <= 0xFE; ++trail)
      check(std::string{static_cast<char>(lead), static_cast<char>(trail)});
  iconv_close(gbk_to_utf8);
  // GB18030's own euro sign reads as the euro too.
  EXPECT_EQ(AnsiToUtf8("\xA2\xE3"), "€");
}

TEST(TextCodecTest, LoneSurrogateBecomesQuestionMark) {
  // 0xD800 is a high surrogate with no low surrogate after it, so it cannot be encoded and turns
  // into one '?'.
  EXPECT_EQ(WideToAnsi(std::u16string{u'x', char16_t(0xD800), u'y'}), "x?y");
  EXPECT_EQ(WideToUtf8(std::u16string{char16_t(0xDC00), u'z'}), "?z");
  // A high surrogate at the very end, whose pair has been cut off, is replaced the same way as one
  // in the middle.
  EXPECT_EQ(WideToAnsi(std::u16string{u'a', char16_t(0xD83D)}), "a?");  // cut-off pair
  EXPECT_EQ(WideToUtf8(std::u16string{u'a', char16_t(0xD83D)}), "a?");
}

TEST(TextCodecTest, FourByteUtf8BecomesASurrogatePair) {
  // U+1F600 is above 0xFFFF: 0x1F600 - 0x10000 = 0xF600, whose top ten bits (0x3D) give high
  // 0xD83D and whose low ten bits (0x200) give low 0xDE00.
  std::u16string wide = Utf8ToWide("\xF0\x9F\x98\x80");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0], 0xD83D);
  EXPECT_EQ(wide[1], 0xDE00);
  EXPECT_EQ(WideToUtf8(wide), "\xF0\x9F\x98\x80");
}

TEST(TextCodecTest, InvalidUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string wide;  // each bad sequence as "?"
  };
  // The expected results give one '?' per byte in these inputs: two for the overlong pair, three
  // for the encoded surrogate and four for the sequence past U+10FFFF.
  const Case cases[] = {
      {"truncated", "a\xC3", u"a?"},
      {"lone continuation byte", "\x80x", u"?x"},
      {"overlong slash", "\xC0\xAF", u"??"},
      {"encoded surrogate", "\xED\xA0\x80", u"???"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"????"},
      {"byte 0xFF", "\xFF", u"?"},
      {"Latin-1 text", "caf\xE9!", u"caf?!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsValidUtf8(c.bytes));
    EXPECT_EQ(Utf8ToAnsi(c.bytes), std::nullopt);
    EXPECT_EQ(Utf8ToAnsiOrEmpty(c.bytes), "");
    EXPECT_EQ(Utf8ToWide(c.bytes), c.wide);
  }
  // Every sample's UTF-8 must pass, so the validator accepts four-byte sequences up to U+10FFFF.
  for (const Sample& s : kSamples) EXPECT_TRUE(IsValidUtf8(s.utf8)) << s.name;
  EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF itself
  // An embedded zero byte is valid UTF-8; the explicit length of 3 keeps it from ending the
  // string.
  EXPECT_TRUE(IsValidUtf8(std::string("a\0b", 3)));
}

TEST(TextCodecTest, InvalidCodePage936BecomesQuestionMark) {
  struct Case {
    const char* name;
    std::string ansi;
    std::u16string wide;
  };
  // A lead byte needs a trail byte from its range; at the end of input or before a space it has
  // none and becomes '?', and the following byte is still read on its own; 0xFF is never a lead
  // byte.
  const Case cases[] = {
      {"lead byte at the end", "a\x81", u"a?"},
      {"lead byte before ASCII", "\x81 b", u"? b"},
      {"byte 0xFF", "\xFF" "a", u"?a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiToWide(c.ansi), c.wide);
    // AnsiToUtf8 must replace bad bytes the same way AnsiToWide does, so its result equals the
    // expected wide text converted to UTF-8.
    EXPECT_EQ(AnsiToUtf8(c.ansi), WideToUtf8(c.wide));
  }
}

TEST(TextCodecTest, EmbeddedZeroAndLongText) {
  // The explicit length of 4 keeps the zero byte in the input, and the result must keep it as a
  // character.
  EXPECT_EQ(AnsiToWide(std::string("a\0\xD6\xD0", 4)), std::u16string(u"a\0中", 3));
  std::u16string wide;
  for (int i = 0; i < 50000; ++i) wide += u"中a";
  std::string ansi = WideToAnsi(wide);
  // Each 中 takes two bytes in code page 936 and each 'a' one byte, so 50000 pairs give 150000
  // bytes.
  EXPECT_EQ(ansi.size(), 150000u);
  EXPECT_EQ(AnsiToWide(ansi), wide);
  EXPECT_EQ(Utf8ToWide(WideToUtf8(wide)), wide);
}

// Four threads each run 2000 conversions in both directions; any wrong result is counted for its
// thread, so interference between concurrent calls shows up as failures.
TEST(TextCodecTest, ThreadsConvertAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // Each thread writes only its own slot of failures, and the joins come before the counts are
    // read, so the vector needs no lock.
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 2000; ++i) {
        if (WideToAnsi(u"视频远程") != "\xCA\xD3\xC6\xB5\xD4\xB6\xB3\xCC") ++failures[t];
        if (AnsiToUtf8("\xD6\xD0") != "中") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace castavel
