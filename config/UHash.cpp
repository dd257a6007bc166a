#include "config/UHash.h"

namespace castavel {

uint32_t THash::HashOf(std::string_view key) {
  uint32_t h = 0;
  for (unsigned char c : key) h = ((h << 2) | (h >> 30)) ^ c;
  return h;
}

void THash::Add(std::string_view key, void* value) {
  if (key.empty()) return;
  auto item = std::make_unique<THashItem>();
  item->Key = std::string(key);
  item->Value = value;
  if (!heads_) heads_ = std::make_unique<Buckets>();
  THashItem*& head = (*heads_)[HashOf(key) % kBuckets];
  item->Next = head;
  head = item.get();
  order_.push_back(std::move(item));
}

THashItem* THash::Find(std::string_view key) const {
  if (!heads_) return nullptr;
  for (THashItem* item = (*heads_)[HashOf(key) % kBuckets]; item != nullptr; item = item->Next)
    if (item->Key == key) return item;
  return nullptr;
}

void* THash::Get(std::string_view key) const {
  THashItem* item = Find(key);
  return item ? item->Value : nullptr;
}

void THash::Clear() {
  order_.clear();
  if (heads_) heads_->fill(nullptr);
}

void* THash::Items(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return order_[static_cast<size_t>(index)]->Value;
}

std::unique_ptr<THashEnumerator> THash::GetEnumerator() const {
  return std::make_unique<THashEnumerator>(*this);
}

bool THashEnumerator::MoveNext() {
  if (position_ < table_.Count() - 1) {
    ++position_;
    return true;
  }
  return false;
}

}  // namespace castavel
