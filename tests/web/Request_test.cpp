/*
 * Checks how a TRequest starts out, how it reads query parameters through the TUrlDecoder held as
 * Home, how ReadUntil reads delimited text from a TMemoryStream, and how header lines and
 * form-data attributes are split. FakeDecoder supplies the URL decoding that GetParam relies on,
 * with or without the UTF-8 to code page 936 step. The multipart tests always use the same order:
 * set Boundary, refill Body, call ParseMultipart, then inspect PostItems. That order is wrapped in
 * ParseBody, and the Part and FileBytes helpers build bodies whose delimiter falls at exact
 * offsets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TextCodec.h"
#include "web/Vantoril.h"

namespace castavel {
namespace {

// The host's decoding rule: "+" to blank, "%" with two hex digits to that byte, any
// other "%" kept as it stands, then UTF-8 to code page 936 (invalid gives "").
class FakeDecoder : public TUrlDecoder {
 public:
  // utf8 decides whether the decoded bytes also pass through Utf8ToAnsiOrEmpty.
  explicit FakeDecoder(bool utf8) : utf8_(utf8) {}
  std::string UrlDecode(std::string_view text) const override {
    // Accepts upper- and lower-case hex digits and returns -1 for any other character.
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                 hex(text[i + 2]) >= 0) {
        // Only a "%" followed by two hex digits is decoded. For example "%2B" gives 2×16+11 = 43,
        // which is "+", while a trailing "%" or "%zz" is copied as it stands.
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        // Skips the two digits, and the loop's ++i then moves past the second one.
        i += 2;
      } else {
        out += text[i];
      }
    }
    // A single invalid UTF-8 sequence makes the whole result "".
    return utf8_ ? Utf8ToAnsiOrEmpty(out) : out;
  }

 private:
  bool utf8_;
};

const FakeDecoder kUtf8Decoder(true);
const FakeDecoder kPlainDecoder(false);

// A new request points Home at the given decoder, starts with Utf8 off and has empty lists, each
// with its own separator and line break. SetPath keeps a non-ASCII path byte for byte.
TEST(Request, StartsEmptyWithTheListsSeparatorsAndBreaks) {
  TRequest request(kUtf8Decoder);
  EXPECT_EQ(&request.Home, &kUtf8Decoder);
  EXPECT_FALSE(request.Utf8);
  EXPECT_TRUE(request.PostItems.empty());
  EXPECT_EQ(request.Body.Size(), 0u);
  struct Case {
    const TNameValueList* list;
    char separator;
    const char* line_break;
  } const cases[] = {
      {&request.Headers, ':', "\r\n"},      {&request.QueryParams, '=', "&"},
      {&request.FormParams, '=', "&"},      {&request.Cookies, '=', ";"},
      {&request.SessionValues, '=', ";"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.list->Separator(), c.separator);
    EXPECT_EQ(c.list->LineBreak(), c.line_break);
    EXPECT_TRUE(c.list->Empty());
  }
  request.SetPath("/bin/播放");
  EXPECT_EQ(request.Path, "/bin/播放");
}

// The name is matched ignoring case in both directions, and the first pair with that name wins. A
// pair with no "=" or no value gives "", and the value is decoded through Home. For example
// "%E6%92%AD" becomes two code page 936 bytes, while bytes that are not UTF-8 give "".
TEST(Request, GetParamDecodesTheFirstQueryPairOfThatName) {
  struct Case {
    const char* query;
    const char* name;
    std::string expected;
  } const cases[] = {
      {"url=a%20b+c", "url", "a b c"},
      {"URL=x", "url", "x"},
      {"url=x", "URL", "x"},
      {"url=1&url=2", "url", "1"},
      {"url=", "url", ""},
      {"url", "url", ""},
      {"other=1", "url", ""},
      {"", "url", ""},
      {"url=%E6%92%AD", "url", "\xB2\xA5"},  // 播 in code page 936
      {"url=%B2%A5", "url", ""},             // not UTF-8
      {"url=100%25+sure%", "url", "100% sure%"},
      {"url=a%2Bb", "url", "a+b"},
  };
  for (const auto& c : cases) {
    TRequest request(kUtf8Decoder);
    request.QueryParams.SetText(c.query);
    EXPECT_EQ(request.GetParam(c.name), c.expected) << c.query << " [" << c.name << "]";
  }
}

// GetParamW converts the narrow code page 936 result to UTF-16. The plain decoder skips the UTF-8
// step but still ends at the same character, and a failed or missing parameter gives u"".
TEST(Request, GetParamWConvertsTheNarrowResult) {
  TRequest request(kUtf8Decoder);
  request.QueryParams.SetText("url=%E6%92%AD%2Ea&bad=%B2%A5");
  EXPECT_EQ(request.GetParamW("url"), u"\u64AD.a");
  EXPECT_EQ(request.GetParamW("bad"), u"");
  EXPECT_EQ(request.GetParamW("missing"), u"");

  TRequest plain(kPlainDecoder);
  plain.QueryParams.SetText("url=%B2%A5");
  EXPECT_EQ(plain.GetParam("url"), "\xB2\xA5");
  EXPECT_EQ(plain.GetParamW("url"), u"\u64AD");
}

// Only QueryParams is searched, and FormParams keeps its text still URL-encoded.
TEST(Request, GetParamDoesNotSearchFormFields) {
  TRequest request(kUtf8Decoder);
  request.QueryParams.SetText("a=1");
  request.FormParams.SetText("url=http%3A%2F%2Fx");
  EXPECT_EQ(request.GetParam("url"), "");
  EXPECT_EQ(request.FormParams.Value("url"), "http%3A%2F%2Fx");
}

// ReadUntil returns the bytes before the delimiter and moves the position past it. With no
// delimiter left, or an empty one, it returns the rest, and at the end it returns "".
TEST(Request, ReadUntilReturnsTextBeforeTheDelimiterAndConsumesIt) {
  struct Case {
    std::string content;
    std::string delimiter;
    std::vector<std::string> reads;  // successive results until the stream is spent
  } const cases[] = {
      {"a\r\nbc\r\n\r\nd", "\r\n", {"a", "bc", "", "d"}},
      {"\r\n", "\r\n", {""}},
      {"no break", "\r\n", {"no break"}},
      {"x--y--", "--", {"x", "y"}},
      // Delimiter straddling the 8191-byte read piece, and a line longer than a piece.
      {std::string(8190, 'a') + "\r\nb", "\r\n", {std::string(8190, 'a'), "b"}},
      {std::string(8191, 'a') + "\r\nb", "\r\n", {std::string(8191, 'a'), "b"}},
      {std::string(20000, 'z') + "\r\n" + std::string(9000, 'y'), "\r\n",
       {std::string(20000, 'z'), std::string(9000, 'y')}},
      {"abc", "", {"abc"}},
  };
  // The cap of one read more than expected stops a ReadUntil that never advances from looping
  // forever and lets a surplus read show up as a mismatch. With 8190 'a's, the CR is byte 8190,
  // the last byte of the first 8191-byte piece, and the LF is the first byte of the next piece.
  for (const auto& c : cases) {
    TMemoryStream stream;
    stream.Write(c.content);
    stream.Rewind();
    std::vector<std::string> reads;
    while (stream.Position() < stream.Size() && reads.size() <= c.reads.size())
      reads.push_back(TRequest::ReadUntil(stream, c.delimiter));
    EXPECT_EQ(reads, c.reads) << "content of " << c.content.size() << " bytes, delimiter ["
                              << c.delimiter << "]";
    EXPECT_EQ(TRequest::ReadUntil(stream, c.delimiter), "");
  }
}

// The line is split at the first colon, and blanks and tabs are trimmed on both sides. No colon or
// an empty name gives an empty pair. With Utf8 on, the line is converted first, and invalid UTF-8
// empties it.
TEST(Request, SplitHeaderLineTrimsBothSides) {
  struct Case {
    bool utf8;
    std::string line;
    std::string name;
    std::string value;
  } const cases[] = {
      {false, "Content-Type:  text/plain \t", "Content-Type", "text/plain"},
      {false, "  Host :example", "Host", "example"},
      {false, "a:b:c", "a", "b:c"},
      {false, "no colon", "", ""},
      {false, ":", "", ""},
      {false, "", "", ""},
      {true, "X-Name: \xE6\x92\xAD", "X-Name", "\xB2\xA5"},
      {true, "X-Name: \xB2\xA5", "", ""},  // invalid UTF-8 counts as an empty line
      {false, "X-Name: \xB2\xA5", "X-Name", "\xB2\xA5"},
  };
  for (const auto& c : cases) {
    TRequest request(kUtf8Decoder);
    request.Utf8 = c.utf8;
    TNameValue pair = request.SplitHeaderLine(c.line);
    EXPECT_EQ(pair.Name, c.name) << "[" << c.line << "] utf8=" << c.utf8;
    EXPECT_EQ(pair.Value, c.value) << "[" << c.line << "] utf8=" << c.utf8;
  }
}

// The search is for the literal, case-sensitive text name=". It can therefore match inside
// filename=", and an unquoted or unclosed value gives "".
TEST(Request, QuotedAttributeTakesTheFirstOccurrence) {
  struct Case {
    const char* text;
    const char* name;
    const char* expected;
  } const cases[] = {
      {R"(form-data; name="title"; filename="a.txt")", "name", "title"},
      {R"(form-data; name="title"; filename="a.txt")", "filename", "a.txt"},
      {R"(form-data; name="title")", "filename", ""},
      // The file name's own `name="` comes first here.
      {R"(form-data; filename="a.txt"; name="title")", "name", "a.txt"},
      {R"(form-data; Name="title")", "name", ""},
      {R"(form-data; name=title)", "name", ""},
      {R"(form-data; name="open)", "name", ""},
      {R"(form-data; name="")", "name", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TRequest::QuotedAttribute(c.text, c.name), c.expected) << c.text << " / " << c.name;
}

// Leading blanks and quotes are removed, and the boundary ends at a semicolon, a blank, CR LF or a
// closing quote. An opening quote that is never closed still yields the text after it.
TEST(Request, MultipartBoundaryIsUnquotedAndEndsAtSemicolonOrBlank) {
  struct Case {
    const char* raw;
    const char* boundary;
  } const cases[] = {
      {"----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"\"abc\"", "abc"},
      {"abc; charset=utf-8", "abc"},
      {"abc;charset=utf-8", "abc"},
      {"abc charset", "abc"},
      {"\"abc\"; charset=utf-8", "abc"},
      {" abc", "abc"},
      {"\"a b\"", "a b"},
      {"\"abc", "abc"},
      {"abc\r\n", "abc"},
      {"", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TRequest::MultipartBoundary(c.raw), c.boundary) << c.raw;
}

// The given headers end in their own CR LF, so the CR LF added here makes the empty line before
// the data.
std::string Part(const std::string& boundary, const std::string& headers, const std::string& data) {
  return "--" + boundary + "\r\n" + headers + "\r\n" + data + "\r\n";
}

// The fixed seed gives the same pseudo-random bytes on every run, and each byte is the top eight
// bits of the state.
std::string FileBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  // Blank lines, dashes and a CR LF inside the data must all stay data.
  const std::string tricky = "\r\n\r\n--\r\n-\r\n--";
  // Only files over 64 bytes have the tricky sequence written at offset 10.
  if (size > 64) bytes.replace(10, tricky.size(), tricky);
  return bytes;
}

// Clearing Body first keeps an earlier body from being parsed again with the new one.
void ParseBody(TRequest& request, const std::string& boundary, const std::string& body) {
  request.Boundary = boundary;
  request.Body.Clear();
  request.Body.Write(body);
  request.ParseMultipart();
}

TEST(Request, MultipartTextAndLargeFileGiveExactBytesWhereverTheDelimiterFalls) {
  const std::string boundary = "----WebKitFormBoundaryX7kq2";
  const std::string delimiter = "--" + boundary;
  const std::string file_headers =
      "Content-Disposition: form-data; name=\"upload\"; filename=\"clip.flv\"\r\n"
      "Content-Type: application/octet-stream\r\n";
  // The search for the part's end starts just after "--boundary\r\n"; choose file sizes
  // that put the closing delimiter across, before and after the second 8192-byte piece.
  const size_t before_data = file_headers.size() + 2;  // headers, empty line
  // The delimiter is 29 characters long, so shift runs from -32 to 3 over 36 passes. The closing
  // delimiter then starts between 16352 and 16387 bytes from the search start, lying wholly
  // before, across and just after the 16384-byte mark.
  for (int shift = -static_cast<int>(delimiter.size()) - 3; shift <= 3; ++shift) {
    const size_t delimiter_offset = 2 * 8192 + shift;  // from the search start
    // Subtracts the CR LF that follows the data and the file part's headers with their empty line,
    // so the data plus these bytes ends exactly at the delimiter.
    const size_t file_size = delimiter_offset - 2 - before_data;
    const std::string file = FileBytes(file_size);
    const std::string body = Part(boundary, "Content-Disposition: form-data; name=\"title\"\r\n",
                                  "hello, 世界\r\nsecond line") +
                             Part(boundary, file_headers, file) + delimiter + "--\r\n";
    // Confirms the offset arithmetic before parsing, so a miscount fails here and not as a parse
    // error.
    ASSERT_EQ(body.find(delimiter, body.find(file_headers)) - body.find(file_headers),
              delimiter_offset);

    TRequest request(kUtf8Decoder);
    ParseBody(request, boundary, body);
    ASSERT_EQ(request.PostItems.size(), 2u) << "shift " << shift;
    // The text part has no Content-Type header, so ContentType is "". Disposition is the header
    // value after its name, and Data stops before the CR LF that comes before the next delimiter.
    const TPostItem& text = *request.PostItems[0];
    EXPECT_EQ(text.Name, "title");
    EXPECT_EQ(text.FileName, "");
    EXPECT_EQ(text.ContentType, "");
    EXPECT_EQ(text.Disposition, "form-data; name=\"title\"");
    EXPECT_EQ(text.Data, "hello, 世界\r\nsecond line");
    EXPECT_EQ(text.Size, static_cast<int64_t>(text.Data.size()));
    const TPostItem& upload = *request.PostItems[1];
    EXPECT_EQ(upload.Name, "upload");
    EXPECT_EQ(upload.FileName, "clip.flv");
    EXPECT_EQ(upload.ContentType, "application/octet-stream");
    EXPECT_EQ(upload.Size, static_cast<int64_t>(file_size)) << "shift " << shift;
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing two 16 KB binary strings on a
    // failure.
    EXPECT_TRUE(upload.Data == file) << "file bytes differ at shift " << shift;
  }
}

// Every raw form of the same boundary, with or without quotes and with or without a trailing
// parameter, splits the body into the same two parts.
TEST(Request, MultipartWithQuotedOrParameterisedBoundaryStillSplits) {
  const std::string body = Part("XyZ", "Content-Disposition: form-data; name=\"a\"\r\n", "1") +
                           Part("XyZ", "Content-Disposition: form-data; name=\"b\"\r\n", "2") +
                           "--XyZ--\r\n";
  for (const char* raw : {"XyZ", "\"XyZ\"", "XyZ; charset=utf-8", "\"XyZ\"; charset=utf-8"}) {
    TRequest request(kUtf8Decoder);
    ParseBody(request, raw, body);
    ASSERT_EQ(request.PostItems.size(), 2u) << raw;
    EXPECT_EQ(request.PostItems[0]->Name, "a") << raw;
    EXPECT_EQ(request.PostItems[0]->Data, "1") << raw;
    EXPECT_EQ(request.PostItems[1]->Name, "b") << raw;
    EXPECT_EQ(request.PostItems[1]->Data, "2") << raw;
  }
}

// A part with neither headers nor data is dropped, and parsing goes on with the next delimiter.
// The expected counts are 1, 2 and 1.
TEST(Request, MultipartSkipsEmptyPartsAndGoesOn) {
  const std::string field = Part("B", "Content-Disposition: form-data; name=\"a\"\r\n", "1");
  struct Case {
    const char* what;
    std::string body;
  } const cases[] = {
      {"empty part first", "--B\r\n\r\n" + field + "--B--\r\n"},
      {"empty part between", field + "--B\r\n\r\n" + field + "--B--\r\n"},
      {"delimiter right after delimiter", "--B\r\n" + field + "--B--\r\n"},
  };
  const size_t expected[] = {1, 2, 1};
  for (size_t i = 0; i < std::size(cases); ++i) {
    TRequest request(kUtf8Decoder);
    ParseBody(request, "B", cases[i].body);
    ASSERT_EQ(request.PostItems.size(), expected[i]) << cases[i].what;
    for (const auto& item : request.PostItems) {
      EXPECT_EQ(item->Name, "a") << cases[i].what;
      EXPECT_EQ(item->Data, "1") << cases[i].what;
    }
  }
}

// A 70-character boundary still splits the body, while a 71-character one yields no parts.
TEST(Request, MultipartBoundaryLongerThanSeventyCharactersGivesNoParts) {
  for (size_t length : {70, 71}) {
    const std::string boundary(length, 'q');
    TRequest request(kUtf8Decoder);
    ParseBody(request, boundary,
              Part(boundary, "Content-Disposition: form-data; name=\"a\"\r\n", "1") + "--" + boundary +
                  "--\r\n");
    EXPECT_EQ(request.PostItems.size(), length == 70 ? 1u : 0u) << length;
  }
}

// Each part is a delimiter and one short line, none of them empty, so only kMaxPostItems limits
// the count, even with 10 parts more.
TEST(Request, MultipartStopsAtTheItemLimit) {
  std::string body;
  for (size_t i = 0; i < TRequest::kMaxPostItems + 10; ++i) body += "--b\r\nX\r\n";
  body += "--b--\r\n";
  TRequest request(kUtf8Decoder);
  ParseBody(request, "b", body);
  EXPECT_EQ(request.PostItems.size(), TRequest::kMaxPostItems);
}

// Lower-case header names are not recognised, so Name, Disposition, FileName and ContentType stay
// empty. The data is still kept, as it is for a part with only an unrelated header.
TEST(Request, MultipartPartHeadersAreMatchedCaseSensitively) {
  const std::string body =
      Part("B", "content-disposition: form-data; name=\"a\"\r\ncontent-type: text/plain\r\n", "kept") +
      Part("B", "X-Other: 1\r\n", "no disposition") + "--B--\r\n";
  TRequest request(kUtf8Decoder);
  ParseBody(request, "B", body);
  ASSERT_EQ(request.PostItems.size(), 2u);
  for (const auto& item : request.PostItems) {
    EXPECT_EQ(item->Name, "");
    EXPECT_EQ(item->Disposition, "");
    EXPECT_EQ(item->FileName, "");
    EXPECT_EQ(item->ContentType, "");
  }
  EXPECT_EQ(request.PostItems[0]->Data, "kept");
  EXPECT_EQ(request.PostItems[1]->Data, "no disposition");
}

// With Utf8 on, an invalid UTF-8 header line is dropped and the item has no name. Parsing the same
// Body again with Utf8 off gives the raw bytes as the name and still a single item.
TEST(Request, MultipartInvalidUtf8HeaderLineHasNoNameButTheDataStays) {
  const std::string body =
      Part("B", "Content-Disposition: form-data; name=\"\xB2\xA5\"\r\n", "data") + "--B--\r\n";
  TRequest request(kUtf8Decoder);
  request.Utf8 = true;
  ParseBody(request, "B", body);
  ASSERT_EQ(request.PostItems.size(), 1u);
  EXPECT_EQ(request.PostItems[0]->Name, "");
  EXPECT_EQ(request.PostItems[0]->Data, "data");

  request.Utf8 = false;
  request.ParseMultipart();
  ASSERT_EQ(request.PostItems.size(), 1u);
  EXPECT_EQ(request.PostItems[0]->Name, "\xB2\xA5");
}

// A part counts only when a later delimiter closes it, and text before the first delimiter is
// ignored. A body with no delimiter, a different or empty boundary, or no bytes at all gives no
// items.
TEST(Request, MultipartBrokenBodiesKeepOnlyCompleteParts) {
  const std::string a = Part("B", "Content-Disposition: form-data; name=\"a\"\r\n", "1");
  const std::string b = Part("B", "Content-Disposition: form-data; name=\"b\"\r\n", "2");
  struct Case {
    const char* what;
    std::string boundary;
    std::string body;
    std::vector<std::string> names;
  } const cases[] = {
      {"well formed", "B", a + b + "--B--\r\n", {"a", "b"}},
      {"no closing delimiter", "B", a + b, {"a"}},
      {"cut inside the last part", "B", a + b.substr(0, 20), {"a"}},
      {"cut after a delimiter", "B", a + "--B", {"a"}},
      {"no delimiter at all", "B", "just some text", {}},
      {"other boundary", "C", a + b + "--B--\r\n", {}},
      {"empty boundary", "", a + b + "--B--\r\n", {}},
      {"empty body", "B", "", {}},
      {"preamble before the first part", "B", "preamble\r\n" + a + "--B--\r\n", {"a"}},
  };
  for (const auto& c : cases) {
    TRequest request(kUtf8Decoder);
    ParseBody(request, c.boundary, c.body);
    std::vector<std::string> names;
    for (const auto& item : request.PostItems) names.push_back(item->Name);
    EXPECT_EQ(names, c.names) << c.what;
  }
}

// A second ParseMultipart replaces the items instead of adding to them, and ClearPostItems leaves
// the list empty.
TEST(Request, ParseMultipartRebuildsTheItemsEachTime) {
  const std::string body =
      Part("B", "Content-Disposition: form-data; name=\"a\"\r\n", "1") + "--B--\r\n";
  TRequest request(kUtf8Decoder);
  ParseBody(request, "B", body);
  request.ParseMultipart();
  ASSERT_EQ(request.PostItems.size(), 1u);
  request.ClearPostItems();
  EXPECT_TRUE(request.PostItems.empty());
}

}  // namespace
}  // namespace castavel
