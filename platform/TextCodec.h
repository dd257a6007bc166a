// Text conversions between the service's three encodings: code page 936 (GBK) in
// std::string, UTF-16 in std::u16string and UTF-8 in std::string. This module is
// the only user of iconv. Every function is thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace castavel {

// Code page 936 to UTF-16; a byte sequence that is not GBK becomes "?".
std::u16string AnsiToWide(std::string_view ansi);
// UTF-16 to code page 936; a character the code page lacks (or a lone surrogate) becomes "?".
std::string WideToAnsi(std::u16string_view wide);

// UTF-8 to code page 936. Invalid UTF-8 anywhere gives nullopt; a valid character
// the code page lacks becomes "?".
std::optional<std::string> Utf8ToAnsi(std::string_view utf8);
// Same, with invalid UTF-8 giving the empty string.
std::string Utf8ToAnsiOrEmpty(std::string_view utf8);
// Code page 936 to UTF-8; a byte sequence that is not GBK becomes "?".
std::string AnsiToUtf8(std::string_view ansi);

// UTF-16 to UTF-8 (a lone surrogate becomes "?") and back (invalid UTF-8 becomes "?").
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

}  // namespace castavel
