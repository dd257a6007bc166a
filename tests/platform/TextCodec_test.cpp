#include "platform/TextCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace castavel {
namespace {

// The same text in the three encodings.
struct Sample {
  const char* name;
  std::string ansi;
  std::u16string wide;
  std::string utf8;
};

const Sample kSamples[] = {
    {"empty", "", u"", ""},
    {"ASCII", "play.do?url=x", u"play.do?url=x", "play.do?url=x"},
    {"Chinese", "\xCA\xD3\xC6\xB5\xD4\xB6\xB3\xCC", u"视频远程", "视频远程"},
    {"mixed", "a\xD6\xD0" "b", u"a中b", "a中b"},
    {"GBK beyond GB2312", "\x81\x40", u"丂", "丂"},
    {"euro at 0x80", "\x80", u"€", "€"},
    {"full-width colon", "\xA3\xBA", u"：", "："},
};

TEST(TextCodecTest, ConvertsBetweenTheThreeEncodings) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(AnsiToWide(s.ansi), s.wide);
    EXPECT_EQ(WideToAnsi(s.wide), s.ansi);
    EXPECT_EQ(Utf8ToAnsi(s.utf8), s.ansi);
    EXPECT_EQ(Utf8ToAnsiOrEmpty(s.utf8), s.ansi);
    EXPECT_EQ(AnsiToUtf8(s.ansi), s.utf8);
    EXPECT_EQ(WideToUtf8(s.wide), s.utf8);
    EXPECT_EQ(Utf8ToWide(s.utf8), s.wide);
  }
}

TEST(TextCodecTest, CharacterTheCodePageLacksBecomesQuestionMark) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string ansi;
  };
  const Case cases[] = {
      {"4-byte emoji", "a\xF0\x9F\x98\x80" "b", "a?b"},
      {"Hangul", "\xED\x95\x9C", "?"},
      {"two in a row", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
    EXPECT_EQ(WideToAnsi(Utf8ToWide(c.utf8)), c.ansi);
  }
  // A lone surrogate is no character at all.
  EXPECT_EQ(WideToAnsi(std::u16string{u'x', char16_t(0xD800), u'y'}), "x?y");
  EXPECT_EQ(WideToUtf8(std::u16string{char16_t(0xDC00), u'z'}), "?z");
  EXPECT_EQ(WideToAnsi(std::u16string{u'a', char16_t(0xD83D)}), "a?");  // cut-off pair
  EXPECT_EQ(WideToUtf8(std::u16string{u'a', char16_t(0xD83D)}), "a?");
}

TEST(TextCodecTest, FourByteUtf8BecomesASurrogatePair) {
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
  for (const Sample& s : kSamples) EXPECT_TRUE(IsValidUtf8(s.utf8)) << s.name;
  EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF itself
  EXPECT_TRUE(IsValidUtf8(std::string("a\0b", 3)));
}

TEST(TextCodecTest, InvalidCodePage936BecomesQuestionMark) {
  struct Case {
    const char* name;
    std::string ansi;
    std::u16string wide;
  };
  const Case cases[] = {
      {"lead byte at the end", "a\x81", u"a?"},
      {"lead byte before ASCII", "\x81 b", u"? b"},
      {"byte 0xFF", "\xFF" "a", u"?a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiToWide(c.ansi), c.wide);
    EXPECT_EQ(AnsiToUtf8(c.ansi), WideToUtf8(c.wide));
  }
}

TEST(TextCodecTest, EmbeddedZeroAndLongText) {
  EXPECT_EQ(AnsiToWide(std::string("a\0\xD6\xD0", 4)), std::u16string(u"a\0中", 3));
  std::u16string wide;
  for (int i = 0; i < 50000; ++i) wide += u"中a";
  std::string ansi = WideToAnsi(wide);
  EXPECT_EQ(ansi.size(), 150000u);
  EXPECT_EQ(AnsiToWide(ansi), wide);
  EXPECT_EQ(Utf8ToWide(WideToUtf8(wide)), wide);
}

TEST(TextCodecTest, ThreadsConvertAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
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
