#include "common/sharded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm {
namespace {

using TextMap = ShardedMap<std::string, int, TextHash, TextEqual>;

// Reserving resizes the shards' tables in place: what is already there stays
// findable, and later inserts and replaces behave as before. A smaller
// reserve after a larger one must not drop anything either.
TEST(ShardedMapTest, ReserveKeepsContentsAndLookups) {
  TextMap m;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(m.insert("k" + std::to_string(i), i));

  for (size_t total : {size_t{0}, size_t{100000}, size_t{10}}) {
    m.reserve(total);
    ASSERT_EQ(m.size(), 500u) << total;
    for (int i = 0; i < 500; ++i) {
      auto v = m.get(std::string_view("k" + std::to_string(i)));
      ASSERT_TRUE(v.has_value()) << total << " k" << i;
      EXPECT_EQ(*v, i);
    }
    EXPECT_FALSE(m.contains(std::string_view("k500")));
  }

  for (int i = 500; i < 5000; ++i) ASSERT_TRUE(m.insert("k" + std::to_string(i), i));
  EXPECT_FALSE(m.insert(std::string("k7"), -1));
  m.set(std::string("k7"), 70);
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_EQ(m.get(std::string_view("k7")), 70);
  EXPECT_EQ(m.get(std::string_view("k4999")), 4999);
}

// A bulk update is the same updates one by one: each item sees whether its
// key was absent just before it, and a key given twice sees its items in
// their given order, whichever shards the keys fall in. There are enough
// items for the shards to be filled in parallel.
TEST(ShardedMapTest, UpdateAllIsUpdateForEachItem) {
  TextMap m;
  ASSERT_TRUE(m.insert("old", 1));
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(i % 200));
  keys.push_back("old");
  ASSERT_GE(keys.size(), TextMap::kParallelUpdate);
  std::vector<int> seen(keys.size(), -1);
  std::vector<char> fresh(keys.size());
  m.update_all(
      keys.size(), [&](size_t i) { return std::string_view(keys[i]); },
      [&](size_t i) { return keys[i]; },
      [&](size_t i, int& v, bool inserted) {
        seen[i] = v;
        fresh[i] = inserted;
        v = static_cast<int>(i) + 10;
      });
  EXPECT_EQ(m.size(), 201u);
  for (size_t i = 0; i < 200; ++i) EXPECT_TRUE(fresh[i]) << i;
  for (size_t i = 200; i < 300; ++i) {  // k0..k99 again, after their first items
    EXPECT_FALSE(fresh[i]) << i;
    EXPECT_EQ(seen[i], static_cast<int>(i - 200) + 10) << i;
  }
  EXPECT_FALSE(fresh[300]);
  EXPECT_EQ(seen[300], 1);
  EXPECT_EQ(m.get(std::string_view("k5")), 215);
  EXPECT_EQ(m.get(std::string_view("k150")), 160);
  EXPECT_EQ(m.get(std::string_view("old")), 310);
}

}  // namespace
}  // namespace kelm
