/*
 * Checks THash against worked hash and bucket values, then checks its behaviour. Repeated keys are
 * kept side by side, and the empty key is refused. Lookup must match the whole key exactly, even
 * inside a shared bucket, and out-of-range indexes give none. The enumerator follows insertion
 * order and sees items added mid-walk. Clear drops entries without destroying the values they
 * point to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/UHash.h"

namespace castavel {
namespace {

TEST(HashTest, HashOfWorkedValues) {
  struct Case {
    std::string key;
    uint32_t hash;
    uint32_t bucket;
  };
  // Each case gives the key, its hash and hash % kBuckets. For example, "abc" hashes to 2043 and
  // lands in bucket 251. The empty key hashes to 0.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 2043, 251},
      {"index.do", 1919007, 31},
      {"player", 111158, 54},
      {"\xC4", 196, 196},                          // the byte enters unsigned
      {"abcdefghijklmnopq", 1529147839u, 191},     // long enough for bits to rotate round
  };
  for (const Case& c : cases) {
    // The trace names the failing key, since one loop checks every case.
    SCOPED_TRACE("key \"" + c.key + "\"");
    EXPECT_EQ(THash::HashOf(c.key), c.hash);
    EXPECT_EQ(THash::HashOf(c.key) % THash::kBuckets, c.bucket);
  }
}

TEST(HashTest, RepeatedKeyKeepsBothAndFindPrefersTheNewer) {
  THash table;
  int first = 1, second = 2;
  table.Add("a", &first);
  // A second Add with the same key appends rather than replaces, so Count is 2. Get returns the
  // later entry.
  table.Add("a", &second);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.Items(0), &first);
  EXPECT_EQ(table.Items(1), &second);
  EXPECT_EQ(table.Get("a"), &second);
}

TEST(HashTest, EmptyKeyIsIgnored) {
  THash table;
  int value = 0;
  // An empty key is refused outright, so Count stays 0 and Find("") finds nothing.
  table.Add("", &value);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Find(""), nullptr);
}

TEST(HashTest, FindIsExactAndWalksASharedBucket) {
  THash table;
  int abc = 1, other = 2;
  // "abc" and the single byte 251 land in the same bucket.
  ASSERT_EQ(THash::HashOf("\xFB") % THash::kBuckets, THash::HashOf("abc") % THash::kBuckets);
  table.Add("abc", &abc);
  table.Add("\xFB", &other);
  EXPECT_EQ(table.Get("abc"), &abc);
  EXPECT_EQ(table.Get("\xFB"), &other);
  // Lookup is case-sensitive and never matches a prefix, even though "ab" is a prefix of "abc".
  EXPECT_EQ(table.Get("ABC"), nullptr);
  EXPECT_EQ(table.Get("ab"), nullptr);
  THashItem* item = table.Find("abc");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Key, "abc");
  // Add leaves Tag at 0 and Note empty.
  EXPECT_EQ(item->Tag, 0);
  EXPECT_TRUE(item->Note.empty());
}

TEST(HashTest, ItemsOutOfRangeGiveNone) {
  THash table;
  int value = 0;
  table.Add("x", &value);
  // -1, the count itself and anything beyond all give nullptr rather than failing.
  for (int32_t index : {-1, 1, 2, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(table.Items(index), nullptr);
  }
}

TEST(HashTest, EnumeratorWalksInInsertionOrder) {
  THash empty;
  // On an empty table, the very first MoveNext already reports the end.
  EXPECT_FALSE(empty.GetEnumerator()->MoveNext());

  THash table;
  int values[3] = {};
  // Keys in reverse bucket order, so insertion order is not bucket order.
  table.Add("z", &values[0]);
  table.Add("m", &values[1]);
  table.Add("a", &values[2]);
  auto walk = table.GetEnumerator();
  std::vector<void*> seen;
  while (walk->MoveNext()) seen.push_back(walk->Current());
  // The walk yields values in Add order, z, m, a, not in bucket order.
  EXPECT_EQ(seen, (std::vector<void*>{&values[0], &values[1], &values[2]}));
  EXPECT_FALSE(walk->MoveNext());
}

TEST(HashTest, EnumeratorReadsTheCountAtEachStep) {
  THash table;
  int a = 0, b = 0;
  table.Add("a", &a);
  auto walk = table.GetEnumerator();
  ASSERT_TRUE(walk->MoveNext());
  // An item added after the walk began is still reached, because MoveNext compares against the
  // current Count each time.
  table.Add("b", &b);
  ASSERT_TRUE(walk->MoveNext());
  EXPECT_EQ(walk->Current(), &b);
  EXPECT_FALSE(walk->MoveNext());
}

TEST(HashTest, ClearDropsEntriesButNotValues) {
  struct Counted {
    int* destroyed;
    ~Counted() { ++*destroyed; }
  };
  int destroyed = 0;
  {
    Counted one{&destroyed}, two{&destroyed};
    THash table;
    table.Add("one", &one);
    table.Add("two", &two);
    table.Clear();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.Get("one"), nullptr);
    EXPECT_EQ(table.Get("two"), nullptr);
    EXPECT_EQ(table.Items(0), nullptr);
    // Clear destroyed nothing: the table holds pointers it does not own.
    EXPECT_EQ(destroyed, 0);
    // The table is usable again after clearing.
    table.Add("one", &one);
    EXPECT_EQ(table.Get("one"), &one);
  }
  // Both values are destroyed once, when one and two leave scope.
  EXPECT_EQ(destroyed, 2);  // by their owner only
}

}  // namespace
}  // namespace castavel
