// The connection cycle: reading and parsing the request head, session ids and the
// host's text helpers.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>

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

// ---- Gathering: the head's limits and the body's bounds ----

void THomeGatherer::Reset(Clock::time_point now) {
  Item = THomeItem();
  phase_ = Phase::Head;
  head_deadline_ = now + std::chrono::milliseconds(home_.HeadDeadlineMs);
  line_wait_end_ = now + std::chrono::milliseconds(THome::kHeadLineWaitMs);
  head_wake_ = std::min(line_wait_end_, head_deadline_);
  line_start_ = scanned_ = body_start_ = body_seen_ = 0;
  head_closed_ = false;
}

bool THomeGatherer::Examine(std::string_view input, bool ended, Clock::time_point now, Clock::time_point& wake) {
  if (phase_ == Phase::Head) ExamineHead(input, ended, now);
  if (phase_ == Phase::Body) ExamineBody(input, ended, now);
  if (phase_ == Phase::Whole) return true;
  wake = phase_ == Phase::Head ? head_wake_ : std::min(piece_deadline_, body_deadline_);
  return false;
}

void THomeGatherer::ExamineHead(std::string_view input, bool ended, Clock::time_point now) {
  for (;;) {
    // Room for one more line and its CR LF; a full head still accepts its closing empty line.
    const size_t room =
        Item.Head.size() + 2 <= THome::kMaxHeadBytes ? THome::kMaxHeadBytes - Item.Head.size() - 2 : 0;
    // A CR at the end of the last look may begin the terminator.
    const size_t end = input.find("\r\n", std::max(line_start_, scanned_ > 0 ? scanned_ - 1 : 0));
    if (end != std::string_view::npos) {
      std::string_view line = input.substr(line_start_, end - line_start_);
      if (line.size() > room) return EndHead(431, end + 2, now);
      line_start_ = scanned_ = end + 2;
      if (line.empty()) {
        head_closed_ = true;
        return EndHead(0, line_start_, now);
      }
      Item.Head.append(line).append("\r\n");
      line_wait_end_ = now + std::chrono::milliseconds(THome::kHeadLineWaitMs);
      continue;
    }
    scanned_ = input.size();
    const size_t begun = input.size() - line_start_;
    const size_t certain = begun - (begun > 0 && input.back() == '\r' ? 1 : 0);
    if (certain > room) return EndHead(431, input.size(), now);
    if (ended) {
      if (begun > 0) Item.Head.append(input.substr(line_start_)).append("\r\n");
      return EndHead(0, input.size(), now);
    }
    if (begun > 0) {
      // A line that has begun waits for its end; only the head's bound applies.
      if (now >= head_deadline_) return EndHead(408, input.size(), now);
      head_wake_ = head_deadline_;
      return;
    }
    head_wake_ = std::min(line_wait_end_, head_deadline_);
    // No next line in time: the head is what came.
    if (now >= head_wake_) return EndHead(0, line_start_, now);
    return;
  }
}

void THomeGatherer::EndHead(int reject, size_t body_start, Clock::time_point now) {
  if (reject == 0 && now >= head_deadline_) reject = 408;
  Item.RejectStatus = reject;
  home_.BeginRequest(Item);
  body_start_ = body_start;
  if (reject != 0 || Item.ContentLength <= 0 || Item.ContentLength > THome::kMaxBodyBytes) {
    phase_ = Phase::Whole;
    return;
  }
  phase_ = Phase::Body;
  // Each piece may take its wait, but a sender dripping a byte now and then must not
  // keep the connection for ever: the whole body gets a bound too, and what came is used.
  body_deadline_ = now + std::chrono::milliseconds(home_.BodyDeadlineMs);
  piece_deadline_ = now + std::chrono::milliseconds(THome::kBodyPieceWaitMs);
  body_seen_ = 0;
}

void THomeGatherer::ExamineBody(std::string_view input, bool ended, Clock::time_point now) {
  const size_t have = input.size() > body_start_ ? input.size() - body_start_ : 0;
  if (static_cast<int64_t>(have) >= Item.ContentLength || ended) {
    phase_ = Phase::Whole;
    return;
  }
  if (have > body_seen_) {
    body_seen_ = have;
    piece_deadline_ = now + std::chrono::milliseconds(THome::kBodyPieceWaitMs);
  }
  if (now >= std::min(piece_deadline_, body_deadline_)) phase_ = Phase::Whole;
}

bool THomeGatherer::EndsWithRequest(std::string_view input) const {
  if (phase_ != Phase::Whole || !head_closed_ || Item.RejectStatus != 0) return false;
  if (input.size() < body_start_) return false;
  const int64_t body = std::max<int64_t>(Item.ContentLength, 0);
  return static_cast<uint64_t>(input.size() - body_start_) == static_cast<uint64_t>(body);
}

std::string_view THomeGatherer::Body(std::string_view input) const {
  if (Item.RejectStatus != 0 || Item.ContentLength <= 0 || body_start_ >= input.size()) return {};
  // Never past Content-Length: what follows does not belong to this request.
  return input.substr(body_start_, static_cast<size_t>(std::min<int64_t>(
                                       Item.ContentLength, static_cast<int64_t>(input.size() - body_start_))));
}

// ---- The connection cycle ----

void THome::HandleAccept(TCustomServerSocket&, TCustomWinSocket& client) {
  auto* gatherer = dynamic_cast<THomeGatherer*>(client.Gatherer());
  std::unique_ptr<THomeGatherer> own;
  std::string input;
  if (!gatherer) {
    own = std::make_unique<THomeGatherer>(*this);
    GatherBlocking(client, *own, input);
    gatherer = own.get();
  }
  THomeItem& item = gatherer->Item;
  item.Handle = client.SocketHandle();
  item.Body = gatherer->Body(own ? std::string_view(input) : client.Gathered());
  ProcessRequest(client, item);
  item.Done = true;
  item.Body = {};
  // A worker's loop drains and closes its own connections without holding the thread.
  if (own) FinishBlocking(client);
}

void THome::BeginRequest(THomeItem& item) {
  item.Request = ParseHead(item.Head);
  item.ContentLength = DecimalOrZero(item.Request.ContentLength);
  FindSession(item);
}

void THome::FindSession(THomeItem& item) {
  Session->Touch(item.Request.SessionId);
  item.Session = Session->Get(item.Request.SessionId);
  item.Request.SessionValues = item.Session.Values;
}

void THome::GatherBlocking(TCustomWinSocket& client, THomeGatherer& gatherer, std::string& input) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point wake = Clock::now();
  gatherer.Reset(wake);
  bool ended = false;
  char piece[kBodyPieceSize];
  while (!gatherer.Examine(input, ended, Clock::now(), wake) && !ended) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    bool readable = false;
    if (!client.Poll(&readable, nullptr, nullptr, static_cast<int>(std::clamp<long long>(left, 0, 60000)))) {
      if (!client.Active()) ended = true;
      continue;
    }
    int n = readable ? client.Receive(piece, sizeof piece, 0) : 0;
    if (n <= 0) {
      ended = true;
    } else {
      input.append(piece, static_cast<size_t>(n));
    }
  }
}

void THome::FinishBlocking(TCustomWinSocket& client) {
  using Clock = std::chrono::steady_clock;
  // Closing with unread input makes the kernel send a reset, which can destroy the
  // answer before the client reads it. So end our side first and let the rest drain
  // away, for a bounded time.
  if (client.WaitReadable(0) && client.FinishSending()) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    char scratch[8192];
    while (client.WaitReadableUntil(kLingerMs, deadline))
      if (client.Receive(scratch, sizeof scratch, 0) <= 0) break;
  }
  client.Close();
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
  // Generator bytes are fetched a buffer at a time per thread: one system call serves
  // many session ids.
  thread_local unsigned char pool[512];
  thread_local size_t used = sizeof pool;
  std::string out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  while (out.size() < static_cast<size_t>(count)) {
    if (used == sizeof pool) {
      if (!FillRandom(pool, sizeof pool)) {
        // No generator: fall back to the process engine rather than failing the request.
        std::u16string letters = TRoot::RandomLetters(count - static_cast<int>(out.size()));
        out.append(letters.begin(), letters.end());
        break;
      }
      used = 0;
    }
    unsigned char b = pool[used++];
    if (b >= 234) continue;  // 234 = 9 * 26: drop the rest so every letter is equally likely
    out += static_cast<char>('A' + b % 26);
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
