// An in-memory byte stream with a position: request and response bodies, and the
// source that a connection sends from. Not thread safe; owned by value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace castavel {

class TMemoryStream {
 public:
  // Copies up to `count` bytes from the position on; returns how many, moving the position.
  size_t Read(void* buffer, size_t count) {
    size_t n = std::min(count, data_.size() - position_);
    if (n > 0) std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
  }
  // Writes at the position (overwriting, then growing) and moves past what was written.
  void Write(const void* buffer, size_t count) {
    if (count == 0) return;
    if (position_ + count > data_.size()) data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
  }
  void Write(std::string_view text) { Write(text.data(), text.size()); }

  size_t Position() const { return position_; }
  void Seek(size_t position) { position_ = std::min(position, data_.size()); }
  void Rewind() { position_ = 0; }
  size_t Size() const { return data_.size(); }
  void Clear() {
    data_.clear();
    position_ = 0;
  }
  // The whole content, whatever the position.
  const std::string& Bytes() const { return data_; }
  // Bytes from `offset` on, at most `count` of them.
  std::string_view View(size_t offset, size_t count) const {
    if (offset >= data_.size()) return {};
    return std::string_view(data_).substr(offset, count);
  }

 private:
  std::string data_;
  size_t position_ = 0;
};

}  // namespace castavel
