// The connection cycle: reading and parsing the request head, session ids and the
// host's text helpers.
#include <charconv>
#include <chrono>
#include <cstdint>

#include "platform/Random.h"
#include "platform/TextCodec.h"
#include "web/Vantoril.h"

namespace castavel {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

// The value of a decimal integer text, 0 when it is not one. A number too large for
// 64 bits is still a number: it counts as the largest value, so a size limit sees it.
int64_t DecimalOrZero(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range) return text[0] == '-' ? 0 : INT64_MAX;
  return ec == std::errc() ? value : 0;
}

std::string SearchPairs(const THome& home, std::string_view text, char separator,
                        std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    std::string_view segment =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    TNameValue pair = THome::SplitPair(segment, '=');
    if (!pair.Name.empty() && pair.Name == name) return home.UrlDecode(pair.Value);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace

void THome::HandleAccept(TCustomServerSocket&, TCustomWinSocket& client) {
  using Clock = std::chrono::steady_clock;
  THomeItem item;
  item.Handle = client.SocketHandle();
  // A client that stops reading must not hold this worker in a send.
  client.SetSendTimeout(kSendTimeoutMs);

  // The whole head must arrive within a bounded time and size, so a slow or endless
  // sender cannot hold a worker.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(HeadDeadlineMs);
  while (client.WaitReadableUntil(kHeadLineWaitMs, deadline)) {
    // Room for one more line and its CR LF; a full head still accepts its closing empty line.
    const size_t room = item.Head.size() + 2 <= kMaxHeadBytes ? kMaxHeadBytes - item.Head.size() - 2 : 0;
    ReadLineResult r = client.ReadLineBounded("\r\n", room, deadline);
    if (r.status == ReadLineResult::Status::TooLong) {
      item.RejectStatus = 431;
      break;
    }
    if (r.status == ReadLineResult::Status::TimedOut) {
      item.RejectStatus = 408;
      break;
    }
    if (r.line.empty()) break;
    item.Head += r.line;
    item.Head += "\r\n";
    if (r.status != ReadLineResult::Status::Complete) break;
  }
  if (item.RejectStatus == 0 && Clock::now() >= deadline) item.RejectStatus = 408;

  item.Request = ParseHead(item.Head);
  item.ContentLength = DecimalOrZero(item.Request.ContentLength);
  Session->Touch(item.Request.SessionId);
  item.Session = Session->Get(item.Request.SessionId);
  item.Request.SessionValues = item.Session.Values;
  ProcessRequest(client, item);
  item.Done = true;
  // Closing with unread input makes the kernel send a reset, which can destroy the
  // answer before the client reads it (a refused body that is still arriving, say).
  // So end our side first and let the rest drain away, for a bounded time.
  if (client.WaitReadable(0) && client.FinishSending()) DiscardInput(client);
  client.Close();
}

void THome::DiscardInput(TCustomWinSocket& client) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
  char scratch[8192];
  while (client.WaitReadableUntil(kLingerMs, deadline))
    if (client.Receive(scratch, sizeof scratch, 0) <= 0) break;
}

THomeRequest THome::ParseHead(std::string_view head) const {
  THomeRequest r;
  r.Method = 3;
  size_t newline = head.find('\n');
  if (newline == std::string_view::npos) return r;
  r.RequestLine = std::string(head.substr(0, newline + 1));
  size_t blank = r.RequestLine.find(' ');
  if (blank == std::string::npos) return r;
  std::string_view word = std::string_view(r.RequestLine).substr(0, blank);
  if (word == "GET")
    r.Method = 0;
  else if (word == "POST")
    r.Method = 1;
  else if (word == "HEAD")
    r.Method = 2;
  else
    return r;
  std::string_view rest = std::string_view(r.RequestLine).substr(blank + 1);
  size_t second = rest.find(' ');
  if (second != std::string_view::npos) {
    r.Path = std::string(rest.substr(0, second));
    r.Protocol = std::string(rest.substr(second + 1));
  } else {
    r.Method = 3;
    r.Protocol = std::string(rest);
  }
  if (size_t q = r.Path.find('?'); q != std::string::npos) {
    r.Query = r.Path.substr(q + 1);
    r.Path.resize(q);
  }
  size_t p = newline + 1;
  for (;;) {
    size_t e = head.find('\n', p);
    if (e == std::string_view::npos) break;
    MapHeader(SplitPair(head.substr(p, e - p), ':'), r);
    p = e + 1;
  }
  ResolveSessionId(r);
  return r;
}

void THome::MapHeader(const TNameValue& pair, THomeRequest& r) {
  struct Field {
    std::string_view name;
    std::string THomeRequest::*field;
  };
  static constexpr Field kFields[] = {
      {"Accept", &THomeRequest::Accept},
      {"Referer", &THomeRequest::Referer},
      {"Host", &THomeRequest::Host},
      {"Accept-Language", &THomeRequest::AcceptLanguage},
      {"Content-Type", &THomeRequest::ContentType},
      {"Accept-Encoding", &THomeRequest::AcceptEncoding},
      {"Cache-Control", &THomeRequest::CacheControl},
      {"Connection", &THomeRequest::Connection},
      {"User-Agent", &THomeRequest::UserAgent},
      {"Content-Length", &THomeRequest::ContentLength},
      {"Cookie", &THomeRequest::Cookie},
  };
  for (const Field& f : kFields) {
    if (pair.Name == f.name) {
      r.*(f.field) = pair.Value;
      return;
    }
  }
}

void THome::ResolveSessionId(THomeRequest& r) const {
  r.SessionId = QueryValue(r.Query, "sid");
  if (r.SessionId.empty()) r.SessionId = TrimControls(CookieValue(r.Cookie, "tovi"));
  // The id goes back out in a Set-Cookie line, so one carrying control characters
  // (a decoded CR LF, say) is replaced rather than echoed.
  if (r.SessionId.empty() || r.SessionId == "0" || HasControlCharacter(r.SessionId))
    r.SessionId = RandomLetters(32);
  Session->Touch(r.SessionId);
}

TNameValue THome::SplitPair(std::string_view text, char separator) {
  size_t p = text.find(separator);
  if (p == std::string_view::npos) return {};
  return {TrimControls(text.substr(0, p)), TrimControls(text.substr(p + 1))};
}

std::string THome::QueryValue(std::string_view text, std::string_view name) const {
  return SearchPairs(*this, text, '&', name);
}

std::string THome::CookieValue(std::string_view text, std::string_view name) const {
  return SearchPairs(*this, text, ';', name);
}

std::string THome::UrlDecode(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%') {
      // Only a well-formed escape of a non-zero byte decodes, so decoding never invents
      // a byte 0 that would cut a path or argument. Any other "%" is kept alone and the
      // walk goes on right after it, so it cannot swallow the "%" of a valid escape.
      int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
      } else {
        out += '%';
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  if (!Utf8) return out;
  return Utf8ToAnsiOrEmpty(out);
}

std::string THome::RandomLetters(int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  unsigned char pool[64];
  while (out.size() < static_cast<size_t>(count)) {
    if (!FillRandom(pool, sizeof(pool))) {
      // No generator: fall back to the process engine rather than failing the request.
      std::u16string letters = TRoot::RandomLetters(count - static_cast<int>(out.size()));
      out.append(letters.begin(), letters.end());
      break;
    }
    for (unsigned char b : pool) {
      if (b >= 234) continue;  // 234 = 9 * 26: drop the rest so every letter is equally likely
      out += static_cast<char>('A' + b % 26);
      if (out.size() == static_cast<size_t>(count)) break;
    }
  }
  return out;
}

int THome::PosFrom(std::string_view text, std::string_view sub, int from) {
  if (from < 1) from = 1;
  if (static_cast<size_t>(from) > text.size() + 1) return 0;
  size_t p = text.find(sub, static_cast<size_t>(from - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

std::string THome::ReplaceAll(std::string_view text, std::string_view find,
                              std::string_view replacement) {
  if (find.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t p = text.find(find, start);
    if (p == std::string_view::npos) break;
    out.append(text.substr(start, p - start)).append(replacement);
    start = p + find.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace castavel
