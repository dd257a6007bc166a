// The records of the player endpoint, the same on every OS.
#include <cstdint>

#include "platform/PlayerEndpoint.h"

namespace castavel {
namespace {

// sizeof counts the terminating NUL, hence the "- 1" where the prefix is stripped.
constexpr char kOpenPrefix[] = "open ";

// Decimal digits only, no sign, fitting 32 bits.
bool ParseNumber(std::string_view text, uint32_t& value) {
  // At most ten digits keep the 64-bit sum from overflowing; 4294967296 still passes here and is
  // refused below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > UINT32_MAX) return false;
  value = static_cast<uint32_t>(result);
  return true;
}

}  // namespace

std::string FormatPlayerMessage(uint32_t message, uint32_t wparam, uint32_t lparam) {
  return std::to_string(message) + " " + std::to_string(wparam) + " " + std::to_string(lparam) +
         "\n";
}

std::optional<TPlayerRecord> ParsePlayerRecord(std::string_view data) {
  // The final "\n" is required and dropped first, so "1 2 3" without it fails.
  if (data.empty() || data.back() != '\n') return std::nullopt;
  data.remove_suffix(1);
  TPlayerRecord record;
  // The url may hold blanks; it must be non-empty, within kMaxPlayerUrl and free of NUL.
  if (data.starts_with(kOpenPrefix)) {
    data.remove_prefix(sizeof kOpenPrefix - 1);
    if (data.empty() || data.size() > kMaxPlayerUrl || data.find('\0') != std::string_view::npos)
      return std::nullopt;
    record.Kind = TPlayerRecord::TKind::Open;
    record.Url = std::string(data);
    return record;
  }
  // In "3038 1 1" the blanks sit at 4 and 6; a leading or double blank leaves an empty field and a
  // third blank lands in the last field, so ParseNumber refuses both.
  std::size_t first = data.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = data.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!ParseNumber(data.substr(0, first), record.Message) ||
      !ParseNumber(data.substr(first + 1, second - first - 1), record.WParam) ||
      !ParseNumber(data.substr(second + 1), record.LParam))
    return std::nullopt;
  return record;
}

}  // namespace castavel
