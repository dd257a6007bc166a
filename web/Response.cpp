/*
 * Collects a route handler's answer for the host to send: a status, header, cookie and session
 * lists, and a body stream. Write and WriteLine swallow any exception, so an append that fails
 * leaves the body as it was.
 */
#include "web/Vantoril.h"

namespace castavel {

TResponse::TResponse() = default;

void TResponse::Write(std::string_view text) noexcept {
  try {
    Body.Write(text);
  } catch (...) {
    // A handler's output is best effort: the body keeps what it had.
  }
}

void TResponse::WriteLine(std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    Body.Write(line);
  } catch (...) {
  }
}

void TResponse::SetHeader(std::string_view name, std::string_view value) {
  std::string stored;
  stored.reserve(value.size() + 1);
  // The blank after the colon is stored as part of the value. Setting "Content-Type" to
  // "text/html" stores " text/html", and GetHeader returns it with that blank.
  stored.push_back(' ');
  stored.append(value);
  Headers.SetValue(name, stored);
}

std::string TResponse::GetHeader(std::string_view name) const { return Headers.Value(name); }

std::string TResponse::GetHeaderText() const { return Headers.Text(); }

void TResponse::SetContentType(std::string_view type) { SetHeader("Content-Type", type); }

void TResponse::SetLocation(std::string_view url) { SetHeader("Location", url); }

void TResponse::Redirect(std::string_view url) {
  Status = 302;
  SetLocation(url);
}

void TResponse::SetCookie(std::string_view name, std::string_view value) { Cookies.SetValue(name, value); }

std::string TResponse::GetBodyText() {
  // The position is left at the end, so a later Write appends instead of overwriting.
  Body.Seek(Body.Size());
  return Body.Bytes();
}

void TResponse::SetBodyText(std::string_view text) {
  Body.Clear();
  Body.Write(text);
}

}  // namespace castavel
