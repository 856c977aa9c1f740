/*
 * Checks how a sorted index orders JSON values, which values count as one key, and where range and
 * top-k queries cut. The fixture registers the pair "c"/"f" before a test body runs; the tests
 * then add hashes through put and read them back as plain lists, so an expected vector fixes
 * content and order at once. Keys follow value order, while hashes under one key follow insertion
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/sorted.h"

namespace kelm::sorted {
namespace {

using Hashes = std::vector<std::string>;
namespace bj = boost::json;

class SortedIndexesTest : public ::testing::Test {
 protected:
  // Registration has to come first: an insert for an unregistered pair is dropped, as
  // PairWithoutIndexIsInert shows.
  void SetUp() override { idx.register_index("c", "f"); }
  void put(const bj::value& v, const std::string& h) { idx.insert("c", "f", v, h); }
  // Null bounds leave both ends open, so this returns the whole index in walk order.
  Hashes all() const { return idx.range("c", "f", nullptr, nullptr, true, true); }

  SortedIndexes idx;
};

TEST_F(SortedIndexesTest, WalksKeysInValueOrderAcrossKinds) {
  // Inserted out of order; the walk must follow the value order, kinds first.
  put(bj::object{{"a", 1}}, "obj");
  put(bj::array{1}, "arr1");
  put("b", "str_b");
  put("B", "str_B");
  put(bj::array{0, 0}, "arr00");
  put(1.5, "num");
  // The expected order fits both one shared key in insertion order and two keys with -0.0 first.
  put(-0.0, "negzero");
  put(0.0, "poszero");
  put(-5, "neg");
  put(true, "true");
  put(false, "false");
  put(nullptr, "null");
  put(bj::array{}, "arr_empty");
  // Arrays compare element by element before length: [0,0] precedes [1] because 0 < 1, and the
  // empty array precedes both.
  EXPECT_EQ(all(), (Hashes{"null", "false", "true", "neg", "negzero", "poszero", "num", "str_B",
                           "str_b", "arr_empty", "arr00", "arr1", "obj"}));
}

TEST_F(SortedIndexesTest, NumbersOfEveryKindShareOneKey) {
  put(1, "u");                                           // unsigned integer
  put(1.0, "d");                                         // double
  put(static_cast<uint64_t>(1ULL << 53), "big");         // 2^53
  put(static_cast<uint64_t>((1ULL << 53) + 1), "big1");  // rounds to 2^53
  bj::value one = 1.0;
  EXPECT_EQ(idx.lookup("c", "f", one), (Hashes{"u", "d"}));
  // The probe is signed while the stored values are unsigned, so equality has to hold across
  // integer kinds too.
  bj::value big = static_cast<int64_t>(1LL << 53);
  EXPECT_EQ(idx.lookup("c", "f", big), (Hashes{"big", "big1"}));
  // Every object is the same key.
  put(bj::object{}, "o1");
  put(bj::object{{"x", 1}}, "o2");
  bj::value any_obj = bj::object{{"y", 2}};
  EXPECT_EQ(idx.lookup("c", "f", any_obj), (Hashes{"o1", "o2"}));
}

TEST_F(SortedIndexesTest, InsertAndRemoveKeepOneEntryPerHash) {
  put(4, "a");
  put(4, "a");
  EXPECT_EQ(all(), (Hashes{"a"}));
  idx.remove("c", "f", 4, "zzz");  // not listed: nothing changes
  idx.remove("c", "f", 5, "a");    // other value: nothing changes
  EXPECT_EQ(all(), (Hashes{"a"}));
  idx.remove("c", "f", 4, "a");
  bj::value four = 4;
  // Using one value as both inclusive bounds counts the hashes under that single key.
  EXPECT_EQ(idx.range_len("c", "f", &four, &four, true, true), 0u);
  EXPECT_TRUE(all().empty());
}

TEST_F(SortedIndexesTest, PairWithoutIndexIsInert) {
  idx.insert("c", "other", 1, "a");
  idx.remove("c", "other", 1, "a");
  EXPECT_FALSE(idx.has("c", "other"));
  EXPECT_FALSE(idx.has("d", "f"));
  EXPECT_TRUE(idx.range("c", "other", nullptr, nullptr, true, true).empty());
  EXPECT_EQ(idx.range_len("c", "other", nullptr, nullptr, true, true), 0u);
  EXPECT_TRUE(idx.top_k_asc("c", "other", 5).empty());
  EXPECT_TRUE(idx.lookup("c", "other", 1).empty());
  // Only the fixture's pair is counted; the insert above must not create an index.
  EXPECT_EQ(idx.count(), 1u);
  EXPECT_TRUE(idx.has_any("c"));
  EXPECT_FALSE(idx.has_any("d"));
}

TEST_F(SortedIndexesTest, RegisterTwiceKeepsEntries) {
  put(1, "a");
  idx.register_index("c", "f");
  EXPECT_EQ(all(), (Hashes{"a"}));
  EXPECT_EQ(idx.count(), 1u);
}

TEST_F(SortedIndexesTest, RangeBounds) {
  for (int v = 1; v <= 6; ++v) put(v, "h" + std::to_string(v));
  // A second hash under 4 shows that a bound takes or leaves a whole key: 4..4 gives both hashes
  // when inclusive and none when either side is exclusive.
  put(4, "h4b");
  struct Case {
    std::optional<int> lo, hi;
    bool lo_incl, hi_incl;
    Hashes want;
  };
  const Case cases[] = {
      {5, 3, true, true, {}},
      {4, 4, false, true, {}},
      {4, 4, true, false, {}},
      {4, 4, true, true, {"h4", "h4b"}},
      {2, 4, true, true, {"h2", "h3", "h4", "h4b"}},
      {2, 4, false, false, {"h3"}},
      {std::nullopt, 2, true, true, {"h1", "h2"}},
      {std::nullopt, 2, true, false, {"h1"}},
      {5, std::nullopt, false, true, {"h6"}},
      {std::nullopt, std::nullopt, true, true, {"h1", "h2", "h3", "h4", "h4b", "h5", "h6"}},
      {10, std::nullopt, true, true, {}},
  };
  for (const Case& c : cases) {
    // The 0 is only a filler. The pointers below decide whether a bound exists, so an absent one
    // is passed as null, not as 0.
    bj::value lo = c.lo.value_or(0), hi = c.hi.value_or(0);
    const bj::value* lp = c.lo ? &lo : nullptr;
    const bj::value* hp = c.hi ? &hi : nullptr;
    SCOPED_TRACE(::testing::Message()
                 << (c.lo ? std::to_string(*c.lo) : "-") << ".."
                 << (c.hi ? std::to_string(*c.hi) : "-") << " " << c.lo_incl << c.hi_incl);
    EXPECT_EQ(idx.range("c", "f", lp, hp, c.lo_incl, c.hi_incl), c.want);
    // The length counts hashes, not keys: 2..4 inclusive covers three keys but four hashes.
    EXPECT_EQ(idx.range_len("c", "f", lp, hp, c.lo_incl, c.hi_incl), c.want.size());
  }
}

TEST_F(SortedIndexesTest, TopKKeepsInsertionOrderWithinAKey) {
  put(1, "one");
  put(2, "A");
  put(2, "B");
  // Descending order reverses the keys but not the list inside a key, so A still precedes B. A
  // limit above the number of entries returns them all.
  EXPECT_EQ(idx.top_k_desc("c", "f", 10), (Hashes{"A", "B", "one"}));
  EXPECT_EQ(idx.top_k_desc("c", "f", 1), (Hashes{"A"}));
  EXPECT_EQ(idx.top_k_asc("c", "f", 2), (Hashes{"one", "A"}));
  EXPECT_TRUE(idx.top_k_asc("c", "f", 0).empty());
}

// A low-cardinality field puts many hashes under one value; the list must
// keep insertion order and uniqueness across removals and re-insertions.
TEST_F(SortedIndexesTest, LongListKeepsOrderAndUniqueness) {
  Hashes want;
  for (int i = 0; i < 200; ++i) {
    put(true, "h" + std::to_string(i));
    want.push_back("h" + std::to_string(i));
  }
  // Removes h0, h3, up to h198, which is 67 of the 200 hashes and leaves gaps all along the list.
  for (int i = 0; i < 200; i += 3) idx.remove("c", "f", true, "h" + std::to_string(i));
  std::erase_if(want, [](const std::string& h) { return std::stoi(h.substr(1)) % 3 == 0; });
  EXPECT_EQ(all(), want);
  put(true, "h1");  // already listed
  put(true, "h0");  // removed earlier: goes to the end
  want.push_back("h0");
  EXPECT_EQ(all(), want);
  for (const std::string& h : Hashes(want)) idx.remove("c", "f", true, h);
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(idx.range_len("c", "f", nullptr, nullptr, true, true), 0u);
}

}  // namespace
}  // namespace kelm::sorted
