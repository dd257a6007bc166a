// Text conversions between the service's three encodings: GB18030 in std::string
// (the "8-bit" text, a superset of code page 936: every GBK byte sequence reads as
// it did, the single byte 0x80 included, and text that GBK holds is written with
// the same bytes), UTF-16 in std::u16string and UTF-8 in std::string. This module
// is the only user of iconv. Every function is thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace castavel {

// 8-bit to UTF-16; a byte sequence that is not GB18030 becomes "?".
std::u16string AnsiToWide(std::string_view ansi);
// UTF-16 to 8-bit; a lone surrogate becomes "?"; every character survives.
std::string WideToAnsi(std::u16string_view wide);

// UTF-8 to 8-bit. Invalid UTF-8 anywhere gives nullopt.
std::optional<std::string> Utf8ToAnsi(std::string_view utf8);
// Same, with invalid UTF-8 giving the empty string.
std::string Utf8ToAnsiOrEmpty(std::string_view utf8);
// 8-bit to UTF-8; a byte sequence that is not GB18030 becomes "?".
std::string AnsiToUtf8(std::string_view ansi);

// UTF-16 to UTF-8 (a lone surrogate becomes "?") and back (invalid UTF-8 becomes "?").
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

}  // namespace castavel
