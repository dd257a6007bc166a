#include <optional>

#include "platform/TextCodec.h"
#include "web/Vantoril.h"

namespace castavel {

namespace {

constexpr size_t kSearchPiece = 8192;
constexpr size_t kLinePiece = 8191;
// The longest boundary multipart allows; a longer one would also make the delimiter
// search cost grow with its length for every piece of the body.
constexpr size_t kMaxBoundary = 70;

// Position of the first `delimiter` at or after `from`, reading the body in pieces
// and carrying the tail of each piece into the next so that a delimiter straddling
// two pieces is found. Moves the body's position.
std::optional<size_t> FindDelimiter(TMemoryStream& body, size_t from, std::string_view delimiter) {
  body.Seek(from);
  std::string window;  // carried tail followed by the latest piece
  size_t window_start = from;
  std::string piece(kSearchPiece, '\0');
  for (;;) {
    size_t got = body.Read(piece.data(), piece.size());
    if (got == 0) return std::nullopt;
    window.append(piece, 0, got);
    size_t hit = window.find(delimiter);
    if (hit != std::string::npos) return window_start + hit;
    size_t keep = std::min(window.size(), delimiter.size() - 1);
    window_start += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
}

}  // namespace

TRequest::TRequest(const TUrlDecoder& home) : Home(home) {}

void TRequest::SetPath(std::string path) { Path = std::move(path); }

std::string TRequest::GetParam(std::string_view name) const {
  int index = QueryParams.IndexOfName(name);
  if (index < 0) return {};
  return Home.UrlDecode(QueryParams.ValueAt(static_cast<size_t>(index)));
}

std::u16string TRequest::GetParamW(std::string_view name) const { return AnsiToWide(GetParam(name)); }

void TRequest::ClearPostItems() { PostItems.clear(); }

std::string TRequest::ReadUntil(TMemoryStream& stream, std::string_view delimiter) {
  const size_t start = stream.Position();
  std::string read;
  size_t search_from = 0;
  for (;;) {
    const size_t before = read.size();
    read.resize(before + kLinePiece);
    size_t got = stream.Read(read.data() + before, kLinePiece);
    read.resize(before + got);
    if (got == 0) return read;
    if (delimiter.empty()) continue;
    size_t hit = read.find(delimiter, search_from);
    if (hit != std::string::npos) {
      stream.Seek(start + hit + delimiter.size());
      read.resize(hit);
      return read;
    }
    // A delimiter may begin in the bytes already read and end in the next piece.
    search_from = read.size() - std::min(read.size(), delimiter.size() - 1);
  }
}

TNameValue TRequest::SplitHeaderLine(std::string_view line) const {
  std::string converted;
  if (Utf8) {
    converted = Utf8ToAnsiOrEmpty(line);
    line = converted;
  }
  TNameValue pair;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return pair;
  pair.Name = TrimControls(line.substr(0, colon));
  pair.Value = TrimControls(line.substr(colon + 1));
  return pair;
}

std::string TRequest::QuotedAttribute(std::string_view text, std::string_view name) {
  std::string key(name);
  key += "=\"";
  size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  size_t begin = at + key.size();
  size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string TRequest::MultipartBoundary(std::string_view boundary) {
  size_t begin = 0;
  while (begin < boundary.size() && (boundary[begin] == ' ' || boundary[begin] == '\t')) ++begin;
  boundary.remove_prefix(begin);
  if (!boundary.empty() && boundary.front() == '"') {
    size_t close = boundary.find('"', 1);
    if (close != std::string_view::npos) return std::string(boundary.substr(1, close - 1));
    boundary.remove_prefix(1);  // an unmatched quote: read the rest as unquoted
  }
  size_t end = 0;
  while (end < boundary.size() && boundary[end] != ';' &&
         static_cast<unsigned char>(boundary[end]) > 32)
    ++end;
  return std::string(boundary.substr(0, end));
}

void TRequest::ParseMultipart() {
  ClearPostItems();
  const std::string boundary = MultipartBoundary(Boundary);
  const size_t size = Body.Size();
  if (size == 0 || boundary.empty() || boundary.size() > kMaxBoundary) return;
  const std::string delimiter = "--" + boundary;
  Body.Rewind();
  // Each pass moves the position forward, so size + 1 passes bound even hostile input.
  for (size_t passes = 1; passes <= size + 1; ++passes) {
    std::optional<size_t> at = FindDelimiter(Body, Body.Position(), delimiter);
    if (!at) return;
    const size_t start = *at + delimiter.size() + 2;
    if (start >= size) return;
    std::optional<size_t> next = FindDelimiter(Body, start, delimiter);
    if (!next) return;
    Body.Seek(start);
    // The part ends before the CR LF that precedes the next delimiter; an empty or
    // negative length is a part without content, skipped rather than ending the parse.
    if (*next <= start + 2) continue;
    const size_t length = *next - start - 2;
    if (start + length >= size) return;

    // A body of tiny parts must not turn into millions of items.
    if (PostItems.size() >= kMaxPostItems) return;
    TMemoryStream part;
    part.Write(Body.View(start, length));
    part.Rewind();
    auto owned = std::make_unique<TPostItem>();
    TPostItem& item = *owned;
    PostItems.push_back(std::move(owned));
    while (part.Position() < part.Size()) {
      std::string line = ReadUntil(part, "\r\n");
      if (line.empty()) break;
      TNameValue header = SplitHeaderLine(line);
      if (header.Name == "Content-Disposition") {
        item.Disposition = header.Value;
        item.Name = QuotedAttribute(header.Value, "name");
        item.FileName = QuotedAttribute(header.Value, "filename");
      } else if (header.Name == "Content-Type") {
        item.ContentType = header.Value;
      }
    }
    item.Data.assign(part.View(part.Position(), part.Size() - part.Position()));
    item.Size = static_cast<int64_t>(item.Data.size());
    Body.Seek(start + length);
  }
}

}  // namespace castavel
