// String-keyed hash table with 256 fixed buckets that also keeps insertion order.
// The table owns its entries but never its values: whoever adds a value frees it.
// Not thread safe: filled on one thread, then only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace castavel {

struct THashItem {
  std::string Key;
  THashItem* Next = nullptr;  // next entry of the same bucket; not owned
  int32_t Tag = 0;
  void* Value = nullptr;  // not owned
  std::u16string Note;
};

class THashEnumerator;

class THash {
 public:
  static constexpr size_t kBuckets = 256;

  THash() = default;
  virtual ~THash() = default;
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;

  // Rotate left by 2, then xor each byte (taken unsigned).
  static uint32_t HashOf(std::string_view key);

  // An empty key is ignored; a repeated key adds a second entry that Find prefers.
  void Add(std::string_view key, void* value);
  THashItem* Find(std::string_view key) const;
  void* Get(std::string_view key) const;
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(order_.size()); }
  void* Items(int32_t index) const;  // nullptr out of range
  std::unique_ptr<THashEnumerator> GetEnumerator() const;

 private:
  using Buckets = std::array<THashItem*, kBuckets>;
  // Newest entry of each bucket; made by the first Add, so that the many tables
  // that stay empty (the children of every XML leaf) cost no bucket array.
  std::unique_ptr<Buckets> heads_;
  std::vector<std::unique_ptr<THashItem>> order_;  // owns every entry, in insertion order
};

// Walks a table's values in insertion order. Must not outlive its table.
class THashEnumerator {
 public:
  explicit THashEnumerator(const THash& table) : table_(table) {}
  bool MoveNext();
  void* Current() const { return table_.Items(position_); }

 private:
  int32_t position_ = -1;
  const THash& table_;
};

class TXmlNode;

// The table holding an XML node's children.
class TXmlHash : public THash {
 public:
  void Add(std::string_view key, TXmlNode* node) { THash::Add(key, node); }
  TXmlNode* Nodes(int32_t index) const { return static_cast<TXmlNode*>(Items(index)); }
};

}  // namespace castavel
