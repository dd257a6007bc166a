// Text helpers for the test suites and their stand-in programs: percent-encoding for
// query strings, bytes made readable in failure messages, and bytes as hex.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace castavel::testsupport {

// Every byte except ASCII letters, digits, "." and "_" as %XX (upper-case hex). "-" and
// "~" go encoded too, which is valid and leaves more of the work to the decoder.
inline std::string PercentEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Printable ASCII as it is, every other byte as \xNN.
inline std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Every byte as two lower-case hex digits: how the stand-in programs record what they
// were given, so that any bytes survive a line-based record.
inline std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace castavel::testsupport
