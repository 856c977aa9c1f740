#include "common/sharded_map.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelm
