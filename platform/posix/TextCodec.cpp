/*
 * Converts text between the local ANSI code page (GB18030 through iconv), UTF-16LE and UTF-8.
 * Input that is pure ASCII is copied unit for unit, because ASCII has the same values in all three
 * encodings. Other input goes through a per-thread cached Converter, whose Run grows its output
 * buffer as needed and patches over bytes iconv rejects, using a skip callback chosen for the
 * source encoding. UTF-16 passes through iconv as little-endian bytes, which BytesToWide and
 * WideToBytes pack and unpack. The euro sign is special-cased in both directions so that it keeps
 * GBK's single byte.
 */
#include "platform/TextCodec.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/Utf8.h"

namespace castavel {
namespace {

enum class Charset { Ansi, Utf16, Utf8 };

// Gives iconv's name for each charset; the ANSI page is GB18030, which is a superset of GBK.
const char* IconvName(Charset c) {
  switch (c) {
    case Charset::Ansi: return "GB18030";
    case Charset::Utf16: return "UTF-16LE";
    case Charset::Utf8: return "UTF-8";
  }
  return "";
}

// One open descriptor per direction and thread: iconv_open is costly and an
// iconv_t must not be shared between threads.
class Converter {
 public:
  // iconv_open takes the target first, the reverse of this constructor's order. A failed open
  // leaves (iconv_t)-1, which Run and the destructor both check.
  Converter(Charset from, Charset to) : handle_(iconv_open(IconvName(to), IconvName(from))) {}
  ~Converter() {
    if (handle_ != reinterpret_cast<iconv_t>(-1)) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `in`; on a sequence iconv refuses, `skip(rest, &replacement)` says how
  // many input bytes to drop and may set what to write instead ("?" in the target
  // encoding unless it does).
  template <typename Skip>
  std::string Run(const char* in, size_t size, std::string_view question, Skip skip) {
    std::string out;
    // With no descriptor the result is empty rather than an error.
    if (handle_ == reinterpret_cast<iconv_t>(-1)) return out;
    // Resets the conversion state, since the descriptor is reused across calls and an earlier call
    // may have stopped partway through a sequence.
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    // First guess at the output size: 10 input bytes give 36 output bytes. E2BIG grows it later.
    out.resize(size * 2 + 16);
    char* src = const_cast<char*>(in);
    size_t src_left = size;
    size_t used = 0;
    while (src_left > 0) {
      char* dst = out.data() + used;
      size_t dst_left = out.size() - used;
      size_t r = iconv(handle_, &src, &src_left, &dst, &dst_left);
      // iconv advances dst even when it stops early, so the bytes used are worked out from the
      // space left. A resize keeps this written prefix.
      used = out.size() - dst_left;
      // A result other than -1 means all of the input was converted.
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        // The resize may move the buffer, which is why dst is worked out again from used at the
        // top of the loop.
        out.resize(out.size() * 2 + 16);
        continue;
      }
      // EILSEQ or EINVAL (truncated input): replace and move on.
      std::string_view replacement = question;
      size_t drop = skip(src, src_left, &replacement);
      // A skip of 0 would loop forever and one past the end would overrun, so either one drops all
      // the remaining input instead.
      if (drop == 0 || drop > src_left) drop = src_left;
      src += drop;
      src_left -= drop;
      while (out.size() - used < replacement.size()) out.resize(out.size() * 2 + 16);
      std::memcpy(out.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
      // Resets the state after the splice so the next call starts clean.
      iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    }
    // Trims the unused tail of the buffer.
    out.resize(used);
    return out;
  }

 private:
  iconv_t handle_;
};

// All six thread_local converters are opened on a thread's first call, one for each ordered pair
// of charsets, and each thread gets its own.
Converter& ConverterFor(Charset from, Charset to) {
  thread_local Converter ansi_to_wide(Charset::Ansi, Charset::Utf16);
  thread_local Converter wide_to_ansi(Charset::Utf16, Charset::Ansi);
  thread_local Converter utf8_to_ansi(Charset::Utf8, Charset::Ansi);
  thread_local Converter ansi_to_utf8(Charset::Ansi, Charset::Utf8);
  thread_local Converter wide_to_utf8(Charset::Utf16, Charset::Utf8);
  thread_local Converter utf8_to_wide(Charset::Utf8, Charset::Utf16);
  if (from == Charset::Ansi) return to == Charset::Utf16 ? ansi_to_wide : ansi_to_utf8;
  if (from == Charset::Utf16) return to == Charset::Ansi ? wide_to_ansi : wide_to_utf8;
  return to == Charset::Ansi ? utf8_to_ansi : utf8_to_wide;
}

// Drops one bad sequence as long as Utf8SequenceLength measures it, or a single byte when it
// reports 0. Each bad sequence therefore becomes one replacement.
size_t SkipUtf8(const char* p, size_t left, std::string_view*) {
  size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p), left);
  return n == 0 ? 1 : n;
}

// Drops one code unit, or a whole surrogate pair when a high unit is followed by a low one: the
// bytes 3D D8 00 DE read as D83D then DE00, so 4 bytes are dropped. A lone odd byte at the end is
// dropped as it stands.
size_t SkipUtf16(const char* p, size_t left, std::string_view*) {
  if (left < 2) return left;
  unsigned unit = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8);
  if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) {
    unsigned next = static_cast<unsigned char>(p[2]) | (static_cast<unsigned char>(p[3]) << 8);
    if (next >= 0xDC00 && next <= 0xDFFF) return 4;
  }
  return 2;
}

// GBK's single byte 0x80 is the euro sign; GB18030 has no single byte there. The
// one place where the two differ keeps GBK's reading. iconv stops on the byte only
// where a character starts (as a second byte it is valid), so this is exact.
constexpr unsigned char kGbkEuroByte = 0x80;
constexpr std::string_view kEuroWide{"\xAC\x20", 2};
constexpr std::string_view kEuroUtf8 = "\xE2\x82\xAC";

// Always drops one byte; 0x80 becomes the euro sign, and any other byte becomes the default "?".
size_t SkipAnsiToWide(const char* p, size_t, std::string_view* replacement) {
  if (static_cast<unsigned char>(*p) == kGbkEuroByte) *replacement = kEuroWide;
  return 1;
}

size_t SkipAnsiToUtf8(const char* p, size_t, std::string_view* replacement) {
  if (static_cast<unsigned char>(*p) == kGbkEuroByte) *replacement = kEuroUtf8;
  return 1;
}

// Reads the bytes in little-endian pairs, so 41 00 gives u'A'. An odd trailing byte is ignored.
std::u16string BytesToWide(const std::string& bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string WideToBytes(std::u16string_view wide) {
  std::string bytes(wide.size() * 2, '\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    bytes[2 * i] = static_cast<char>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(wide[i] >> 8);
  }
  return bytes;
}

// GBK writes the euro sign as the single byte 0x80 where GB18030 writes A2 E3: text
// that GBK holds keeps its GBK bytes.
template <typename View, typename Convert>
std::string ToAnsiKeepingEuro(View text, View euro, Convert convert) {
  // Splits text at each euro sign, converts the pieces between them, and puts 0x80 in place of
  // each sign: "a€b" gives convert("a"), 0x80, then convert("b"). An empty piece converts to
  // nothing.
  std::string out;
  size_t start = 0;
  for (size_t p; (p = text.find(euro, start)) != View::npos; start = p + euro.size()) {
    out += convert(text.substr(start, p - start));
    out += static_cast<char>(kGbkEuroByte);
  }
  out += convert(text.substr(start));
  return out;
}

constexpr std::string_view kQuestionNarrow = "?";
// "?" as a little-endian UTF-16 unit, so that it can be spliced into UTF-16LE output.
constexpr std::string_view kQuestionWide{"?\0", 2};

}  // namespace

std::u16string AnsiToWide(std::string_view ansi) {
  // ASCII bytes widen to the same code units.
  if (IsAscii(ansi)) return std::u16string(ansi.begin(), ansi.end());
  return BytesToWide(ConverterFor(Charset::Ansi, Charset::Utf16)
                         .Run(ansi.data(), ansi.size(), kQuestionWide, SkipAnsiToWide));
}

std::string WideToAnsi(std::u16string_view wide) {
  if (IsAscii(wide)) return std::string(wide.begin(), wide.end());
  return ToAnsiKeepingEuro(wide, std::u16string_view(u"\u20AC"), [](std::u16string_view piece) {
    std::string bytes = WideToBytes(piece);
    return ConverterFor(Charset::Utf16, Charset::Ansi)
        .Run(bytes.data(), bytes.size(), kQuestionNarrow, SkipUtf16);
  });
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  // Invalid UTF-8 gives nullopt here, where Utf8ToWide would put replacements in its place.
  if (!IsValidUtf8(utf8)) return std::nullopt;
  return ToAnsiKeepingEuro(utf8, kEuroUtf8, [](std::string_view piece) {
    return ConverterFor(Charset::Utf8, Charset::Ansi)
        .Run(piece.data(), piece.size(), kQuestionNarrow, SkipUtf8);
  });
}

std::string Utf8ToAnsiOrEmpty(std::string_view utf8) {
  // Invalid UTF-8 gives an empty string.
  return Utf8ToAnsi(utf8).value_or(std::string());
}

std::string AnsiToUtf8(std::string_view ansi) {
  if (IsAscii(ansi)) return std::string(ansi);
  return ConverterFor(Charset::Ansi, Charset::Utf8)
      .Run(ansi.data(), ansi.size(), kQuestionNarrow, SkipAnsiToUtf8);
}

std::string WideToUtf8(std::u16string_view wide) {
  if (IsAscii(wide)) return std::string(wide.begin(), wide.end());
  std::string bytes = WideToBytes(wide);
  return ConverterFor(Charset::Utf16, Charset::Utf8)
      .Run(bytes.data(), bytes.size(), kQuestionNarrow, SkipUtf16);
}

std::u16string Utf8ToWide(std::string_view utf8) {
  if (IsAscii(utf8)) return std::u16string(utf8.begin(), utf8.end());
  return BytesToWide(ConverterFor(Charset::Utf8, Charset::Utf16)
                         .Run(utf8.data(), utf8.size(), kQuestionWide, SkipUtf8));
}

}  // namespace castavel
