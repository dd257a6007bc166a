// The common base object of the route tree, the response and the XML walker, the
// program-path functions, and the name/value list that every list of the system uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace castavel {

// Full file name of the running program, 8-bit text.
std::string AppFileName();
// Directory of AppFileName with its trailing "/".
std::u16string AppPath();

// Ordered text lines "name<separator>value". Lookups compare the name (the text
// before the first separator) without regard to ASCII letter case; the first
// matching line wins. Not thread safe; owned by value.
class TNameValueList {
 public:
  explicit TNameValueList(char separator = '=', std::string line_break = "\r\n");

  char Separator() const { return separator_; }
  const std::string& LineBreak() const { return line_break_; }

  // Replaces the content with `text` split at the line break; the CR LF break also
  // splits at a lone CR or LF. A break at the very end adds no empty line. Lines past
  // `max_lines` are dropped.
  void SetText(std::string_view text, size_t max_lines = SIZE_MAX);
  // Every line followed by the line break, the last one too.
  std::string Text() const;

  int IndexOfName(std::string_view name) const;  // -1 when absent
  std::string Value(std::string_view name) const;  // "" when absent
  // Replaces the first matching line in place (with `name` as written here) or
  // appends one; an empty value removes the first matching line.
  void SetValue(std::string_view name, std::string_view value);

  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Delete(size_t index) { lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index)); }
  void Clear() { lines_.clear(); }
  size_t Count() const { return lines_.size(); }
  bool Empty() const { return lines_.empty(); }
  const std::string& Line(size_t index) const { return lines_[index]; }
  std::string NameAt(size_t index) const;   // "" for a line without separator
  std::string ValueAt(size_t index) const;  // "" for a line without separator
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  char separator_;
  std::string line_break_;
  std::vector<std::string> lines_;
};

// Base of the route tree, the route items, the response and the XML walker.
class TRoot {
 public:
  using MessageEvent = std::function<void(TRoot& sender, const std::u16string& text)>;

  TRoot() = default;
  virtual ~TRoot() = default;
  TRoot(const TRoot&) = delete;
  TRoot& operator=(const TRoot&) = delete;

  virtual std::string GetName() const { return Name; }

  // These read no field; they are members so descendants reach them unqualified.
  // Pattern letters: yyyy MM dd HH nn ss; ":" is the time separator; anything else is copied.
  static std::string FormatNow(std::string_view pattern);
  static std::string FormatTime(std::string_view pattern, const struct tm& time);
  // Non-overlapping left-to-right replacement; a match never starts inside a
  // multi-byte 8-bit (GB18030) character; an empty pattern changes nothing.
  static std::string ReplaceAll(std::string_view s, std::string_view pattern,
                                std::string_view replacement);
  // `count` capital letters drawn uniformly; empty for count <= 0.
  static std::u16string RandomLetters(int count);

  std::string Name;
  MessageEvent OnMessage;
};

// Removes bytes 0..32 from both ends.
std::string TrimControls(std::string_view s);
// ASCII case-insensitive equality.
bool SameText(std::string_view a, std::string_view b);

}  // namespace castavel
