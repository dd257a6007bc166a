// Request processing: the body, the handler, the session step and the answer on the wire,
// one function per step.
#include <chrono>
#include <ctime>

#include "platform/TextCodec.h"
#include "platform/Time.h"
#include "web/Vantoril.h"

namespace castavel {
// The order of steps matters. Session values are copied to the response before dispatch, so a
// handler sees them and can change them. StoreSession runs after dispatch, and AddCookieLines
// follows it so the "tovi" cookie becomes a Set-Cookie line. ApplyCharset precedes SendResponse so
// Content-Length counts the converted body.
void THome::ProcessRequest(TCustomWinSocket& client, THomeItem& item) {
  TRequest request(*this);
  TResponse response;
  BuildRequest(item, request);
  const int reject = TakeBody(item, request);
  CarrySessionValues(item.Request, request, response);
  // The defaults are set before dispatch so a handler can replace any of them, Content-Type
  // included.
  PresetHeaders(response);
  // A rejected request (408 or 431 from gathering, 413 from TakeBody) is answered with its status
  // and a short text, and no handler runs.
  if (reject != 0) {
    response.Status = reject;
    response.WriteLine("ERROR: " + std::to_string(reject));
  } else {
    Linux->Dispatch(item.Request.Method, request, response);
  }
  StoreSession(item.Request.SessionId, response);
  AddCookieLines(response);
  ApplyCharset(response);
  SendResponse(client, request, response);
}

// The Headers text is the whole head, whose first line is the request line, so that line is moved
// to RequestLine and removed from the headers.
void THome::BuildRequest(const THomeItem& item, TRequest& request) const {
  const THomeRequest& r = item.Request;
  request.SessionId = r.SessionId;
  request.SetPath(UrlDecode(r.Path));
  request.Headers.SetText(item.Head);
  request.QueryParams.SetText(r.Query);
  request.ContentType = r.ContentType;
  request.Utf8 = Utf8;
  if (!request.Headers.Empty()) {
    request.RequestLine = request.Headers.Line(0);
    request.Headers.Delete(0);
  }
}

// Returns the rejection status, or 0. A declared length over kMaxBodyBytes gives 413, and the
// gatherer never read that body, since EndHead goes straight to Whole. A length of zero or less
// reads no body. Multipart bodies are parsed by boundary; any other body is read as at most
// kMaxFormPairs form pairs.
int THome::TakeBody(const THomeItem& item, TRequest& request) const {
  int reject = item.RejectStatus;
  const int64_t length = item.ContentLength;
  if (reject == 0 && length > kMaxBodyBytes) reject = 413;
  if (reject != 0 || length <= 0) return reject;
  // item.Body is already cut at Content-Length and may be shorter when the body's wait ran out.
  request.Body.Write(item.Body.data(), item.Body.size());
  if (request.ContentType.find("multipart/form-data") != std::string::npos) {
    request.Boundary = ExtractBoundary(request.ContentType);
    request.ParseMultipart();
  } else {
    request.Body.Rewind();
    request.FormParams.SetText(request.Body.Bytes(), TRequest::kMaxFormPairs);
  }
  return 0;
}

// Spaces are stripped before parsing, so "a=1; b=2" becomes "a=1;b=2". Copying each stored value
// into the response means StoreSession writes them back unless a handler removes them.
void THome::CarrySessionValues(const THomeRequest& r, TRequest& request, TResponse& response) const {
  request.Cookies.SetText(ReplaceAll(r.Cookie, " ", ""));
  request.SessionValues.SetText(ReplaceAll(r.SessionValues, " ", ""));
  for (size_t i = 0; i < request.SessionValues.Count(); ++i) {
    std::string name = request.SessionValues.NameAt(i);
    response.SessionValues.SetValue(name, request.SessionValues.Value(name));
  }
}

void THome::PresetHeaders(TResponse& response) const {
  response.SetHeader("Server", "quellan.webserver/1.0");
  response.SetHeader("Date", HttpDate());
  response.SetHeader("Now", CachedNowText());
  response.SetHeader("Content-Type", "text/plain; charset=" + Charset);
  response.SetHeader("Cache-Control", "private");
  // Each connection carries one answer: HandleAccept finishes the connection after a single
  // request.
  response.SetHeader("Connection", "close");
}

// Empty response values set the cookie "tovi" to "0" and remove the session; the next request's
// ResolveSessionId treats "0" as no id and draws a fresh one. Otherwise the cookie carries the id,
// and the store gets "tovi" plus each value.
void THome::StoreSession(const std::string& session_id, TResponse& response) {
  if (response.SessionValues.Empty()) {
    response.SetCookie("tovi", "0");
    Session->Remove(session_id);
    return;
  }
  response.SetCookie("tovi", session_id);
  Session->SetValue(session_id, "tovi", session_id);
  for (size_t i = 0; i < response.SessionValues.Count(); ++i)
    Session->SetValue(session_id, response.SessionValues.NameAt(i), response.SessionValues.ValueAt(i));
}

void THome::AddCookieLines(TResponse& response) {
  for (size_t i = 0; i < response.Cookies.Count(); ++i)
    response.Headers.Add("Set-Cookie: " + response.Cookies.NameAt(i) + "=" + response.Cookies.ValueAt(i) +
                         "; path=/;");
}

// Parameters after ';' are cut before matching, so "text/html; charset=x" matches "text/html" and
// is rewritten with the host's Charset. Non-text types are left untouched. With Utf8 set, the body
// text is also converted from ANSI to UTF-8.
void THome::ApplyCharset(TResponse& response) const {
  std::string type = TrimControls(response.GetHeader("Content-Type"));
  if (size_t semicolon = type.find(';'); semicolon != std::string::npos) type.resize(semicolon);
  if (!IsTextType(type)) return;
  response.SetContentType(type + "; charset=" + Charset);
  if (Utf8) response.SetBodyText(AnsiToUtf8(response.GetBodyText()));
}

void THome::SendResponse(TCustomWinSocket& client, const TRequest& request, TResponse& response) {
  // Set last, from the body as it stands after ApplyCharset.
  response.SetHeader("Content-Length", std::to_string(response.Body.Size()));
  // The status line, the headers and the body leave in one send: the bytes are the
  // same, the system calls and packets fewer.
  std::string wire = "HTTP/1.1 " + StatusText(response.Status) + "\r\n" + response.GetHeaderText() + "\r\n";
  wire += response.Body.Bytes();
  // A short or failed send is only logged with the path; nothing is retried.
  if (client.SendFinal(wire) != static_cast<int>(wire.size())) Log("[Linux_Error] " + request.Path);
}

// Linear search of the table; a code it does not list gives "<code> Unknown", so 299 becomes "299
// Unknown".
std::string THome::StatusText(int32_t code) {
  struct Entry {
    int32_t code;
    const char* text;
  };
  // The first block is the host's own table, texts included; the rest are the
  // standard reason phrases for codes it does not list.
  static constexpr Entry kTable[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "None Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Unless True"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      // Standard phrases (RFC 9110 and friends).
      {102, "Processing"}, {103, "Early Hints"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {413, "Content Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Entry& e : kTable)
    if (e.code == code) return std::to_string(code) + " " + e.text;
  return std::to_string(code) + " Unknown";
}

std::string THome::HttpDate() {
  // Formatted once a second per thread.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    text = HttpDate(now);
    second = now;
  }
  return text;
}

std::string THome::CachedNowText() {
  // The local-time conversion takes a process-wide lock in the C library: once a second
  // per thread is enough.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    text = FormatNow("yyyy-MM-dd HH:nn:ss");
    second = now;
  }
  return text;
}

// tm_wday (0 to 6) and tm_mon (0 to 11) index the name tables, and tm_year counts from 1900. The
// fixed-width result, about 29 characters, fits the 40-byte buffer.
std::string THome::HttpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm utc {};
  UtcTime(when, utc);
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

// Skips the 9 characters of "boundary=" and returns everything after them to the end of the text;
// empty when the word is absent.
std::string THome::ExtractBoundary(std::string_view content_type) {
  size_t p = content_type.find("boundary=");
  if (p == std::string_view::npos) return {};
  return std::string(content_type.substr(p + 9));
}

std::string THome::EncodeWide(std::u16string_view text) { return WideToUtf8(text); }

}  // namespace castavel
