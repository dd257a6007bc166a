// GB18030 through the system's code page 54936; UTF-8 and UTF-16 by hand, so that
// every invalid sequence becomes "?" exactly as in the Linux build. Where 54936 is
// missing (wine 8) code page 936 stands in: GBK's characters read and write the same,
// the others become "?".
#include "platform/TextCodec.h"

#include <windows.h>

#include "platform/Utf8.h"

namespace castavel {
namespace {

UINT AnsiCodePage() {
  // Chosen on the first call and kept for the rest of the process.
  static const UINT page = IsValidCodePage(54936) ? 54936 : 936;
  return page;
}
// GBK writes the euro sign as the single byte 0x80 where GB18030 writes A2 E3: text
// that GBK holds keeps its GBK bytes.
constexpr unsigned char kGbkEuroByte = 0x80;
// WideToAnsi writes it as the single byte 0x80 and AnsiToWide reads it back from that byte, so the
// sign survives a round trip through either code page.
constexpr char16_t kEuro = u'\u20AC';

// Code points of UTF-16 text; a lone surrogate becomes "?".
template <typename Emit>
void ForEachCodePoint(std::u16string_view wide, Emit emit) {
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    // A high surrogate followed by a low one joins into one code point, and both units are
    // consumed: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A high surrogate at the end or before a non-low unit, or a low surrogate standing alone,
      // becomes '?'.
      c = U'?';
    }
    emit(c);
  }
}

std::u16string WithoutLoneSurrogates(std::u16string_view wide) {
  std::u16string out;
  out.reserve(wide.size());
  ForEachCodePoint(wide, [&](char32_t c) {
    // Valid pairs are split back into the same two units, so only lone surrogates change, each
    // into one '?'; the code page then sees only well-formed UTF-16.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  });
  return out;
}

// Bytes of the GB18030 character at s[i] by its form (1, 2 or 4), 0 when none starts there.
size_t Gb18030Length(std::string_view s, size_t i) {
  auto at = [s](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // 0x80 and 0xFF never lead a two- or four-byte form, and a lead byte at the end of the text has
  // no second byte.
  if (c == 0x80 || c == 0xFF || i + 1 >= s.size()) return 0;
  unsigned char d = at(i + 1);
  // Two-byte form: the second byte is 0x40-0x7E or 0x80-0xFE. Four-byte form: lead, digit, lead,
  // digit, so 81 30 81 30 gives 4.
  if ((d >= 0x40 && d <= 0x7E) || (d >= 0x80 && d <= 0xFE)) return 2;
  if (d >= 0x30 && d <= 0x39 && i + 3 < s.size() && at(i + 2) >= 0x81 && at(i + 2) <= 0xFE &&
      at(i + 3) >= 0x30 && at(i + 3) <= 0x39)
    return 4;
  return 0;
}

// One run of well-formed characters; false when the code page refuses it.
bool DecodeRun(std::string_view run, std::u16string& out) {
  if (run.empty()) return true;
  int size = static_cast<int>(run.size());
  // MB_ERR_INVALID_CHARS fails the whole run if any part of it is unmapped. The first call finds
  // the size, and the second writes after what out already holds.
  int n = MultiByteToWideChar(AnsiCodePage(), MB_ERR_INVALID_CHARS, run.data(), size, nullptr, 0);
  if (n <= 0) return false;
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n));
  MultiByteToWideChar(AnsiCodePage(), MB_ERR_INVALID_CHARS, run.data(), size, reinterpret_cast<wchar_t*>(&out[at]), n);
  return true;
}

std::string EncodeAnsi(std::u16string_view wide) {
  if (wide.empty()) return {};
  std::u16string clean = WithoutLoneSurrogates(wide);
  const auto* data = reinterpret_cast<const wchar_t*>(clean.data());
  int size = static_cast<int>(clean.size());
  int n = WideCharToMultiByte(AnsiCodePage(), 0, data, size, nullptr, 0, nullptr, nullptr);
  // With flags 0, an unmappable character becomes the code page's default character rather than
  // failing; only when the call fails outright does each UTF-16 unit of the cleaned text become
  // one '?'.
  if (n <= 0) return std::string(clean.size(), '?');
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(AnsiCodePage(), 0, data, size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::u16string AnsiToWide(std::string_view ansi) {
  // Pure ASCII is widened byte by byte without the code page.
  if (IsAscii(ansi)) return std::u16string(ansi.begin(), ansi.end());
  std::u16string out;
  out.reserve(ansi.size());
  size_t run_start = 0;
  // Decodes ansi[run_start, end) in one call. If the code page refuses it, each character is
  // retried alone and a refused one becomes a single '?'. Gb18030Length cannot return 0 inside a
  // run, because a run holds only forms the scan accepted, so i always advances.
  auto flush = [&](size_t end) {
    std::string_view run = ansi.substr(run_start, end - run_start);
    if (DecodeRun(run, out)) return;
    // A form the code page does not map: character by character.
    for (size_t i = 0; i < run.size();) {
      size_t n = Gb18030Length(run, i);
      if (!DecodeRun(run.substr(i, n), out)) out += u'?';
      i += n;
    }
  };
  for (size_t i = 0; i < ansi.size();) {
    size_t n = Gb18030Length(ansi, i);
    if (n > 0) {
      i += n;
      continue;
    }
    // A byte that starts no character closes the run. 0x80 becomes the euro sign and any other
    // such byte becomes '?', and the next run starts after it: 'A', 0x80, 'B' gives A, euro, B.
    flush(i);
    out += static_cast<unsigned char>(ansi[i]) == kGbkEuroByte ? kEuro : u'?';
    run_start = ++i;
  }
  flush(ansi.size());
  return out;
}

std::string WideToAnsi(std::u16string_view wide) {
  if (IsAscii(wide)) return std::string(wide.begin(), wide.end());
  std::string out;
  size_t start = 0;
  // Each euro sign is written as 0x80, and the text between signs is encoded separately: x, euro,
  // y gives EncodeAnsi("x"), 0x80, EncodeAnsi("y").
  for (size_t p; (p = wide.find(kEuro, start)) != std::u16string_view::npos; start = p + 1) {
    out += EncodeAnsi(wide.substr(start, p - start));
    out += static_cast<char>(kGbkEuroByte);
  }
  out += EncodeAnsi(wide.substr(start));
  return out;
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  // Invalid UTF-8 gives nullopt instead of text with '?' in it.
  if (!IsValidUtf8(utf8)) return std::nullopt;
  return WideToAnsi(Utf8ToWide(utf8));
}

// Invalid UTF-8 gives an empty string, the same result as empty input.
std::string Utf8ToAnsiOrEmpty(std::string_view utf8) { return Utf8ToAnsi(utf8).value_or(std::string()); }

std::string AnsiToUtf8(std::string_view ansi) {
  if (IsAscii(ansi)) return std::string(ansi);
  return WideToUtf8(AnsiToWide(ansi));
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  ForEachCodePoint(wide, [&](char32_t c) {
    // One to four bytes by code point range: U+20AC is below 0x10000 and becomes E2 82 AC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  });
  return out;
}

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t left = utf8.size();
  while (left > 0) {
    size_t n = Utf8SequenceLength(p, left);
    // Each byte that starts no valid sequence becomes one '?', and only that byte is skipped.
    if (n == 0) {
      out += u'?';
      ++p;
      --left;
      continue;
    }
    // By sequence length, the lead byte keeps 7, 5, 4 or 3 payload bits, and each continuation
    // byte then adds 6.
    char32_t c = n == 1 ? p[0] : n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    // Code points from 0x10000 up become a surrogate pair, as in WithoutLoneSurrogates.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace castavel
