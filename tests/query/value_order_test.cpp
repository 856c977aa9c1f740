/*
 * Checks the total order that the query code puts on JSON values, and where plain equality departs
 * from it. Most cases go through a helper that compares the same pair directly, through two owned
 * keys, and through a key against a raw value, so the three paths cannot drift apart unnoticed.
 * The last test uses that order as a map comparator.
 */
#include "query/value_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "common/json.h"

namespace bj = boost::json;
using kelm::query::compare_values;
using kelm::query::OrderedValue;
using kelm::query::values_equal;

namespace {

bj::value J(std::string_view text) {
  return kelm::json::parse(text);
}

// Both comparison paths (on JSON values directly, and through owned keys)
// must agree.
int both(const bj::value& a, const bj::value& b) {
  int direct = compare_values(a, b);
  int keyed = OrderedValue::from(a).cmp(OrderedValue::from(b));
  int mixed = OrderedValue::from(a).cmp(b);
  EXPECT_EQ(direct, keyed);
  EXPECT_EQ(direct, mixed);
  return direct;
}

}  // namespace

// Kinds rank null, booleans, numbers, strings, arrays, objects. Arrays compare element by element
// before length counts, so [0,0] comes before [1]. All pairs are tried in both directions, and
// each value against itself, which also checks antisymmetry.
TEST(ValueOrder, AscendingChain) {
  std::vector<bj::value> chain = {J("null"), J("false"), J("true"),  J("-5"),    bj::value(-0.0),
                                  J("0"),    J("1"),     J("\"A\""), J("\"a\""), J("\"ab\""),
                                  J("[]"),   J("[0]"),   J("[0,0]"), J("[1]"),   J("{}")};
  for (size_t i = 0; i < chain.size(); ++i)
    for (size_t j = 0; j < chain.size(); ++j) {
      int c = both(chain[i], chain[j]);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), want) << i << " vs " << j;
    }
}

// Objects tie whatever their members, even inside arrays.
TEST(ValueOrder, EqualKeys) {
  struct Case {
    bj::value a, b;
  } cases[] = {
      {J("1"), J("1.0")},
      {J("9007199254740992"), J("9007199254740993")},  // both round to 2^53
      {J("-3"), bj::value(-3.0)},
      {J("{}"), J("{\"a\":1}")},
      {J("[{\"x\":1}]"), J("[{}]")},
  };
  for (auto& c : cases) {
    EXPECT_EQ(both(c.a, c.b), 0) << kelm::json::to_string(c.a);
    EXPECT_TRUE(values_equal(c.a, c.b));
  }
}

// The order must place every value, so it puts -0.0 before 0.0 and ties NaN with itself; equality
// follows IEEE and says the opposite in both cases.
TEST(ValueOrder, EqualityDiffersFromOrderOnlyOnNumbers) {
  bj::value negz(-0.0), posz(0.0), nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_LT(both(negz, posz), 0);
  EXPECT_TRUE(values_equal(negz, posz));
  EXPECT_TRUE(OrderedValue::from(negz).eq(OrderedValue::from(J("0"))));
  EXPECT_EQ(both(nan, nan), 0);
  EXPECT_FALSE(values_equal(nan, nan));
  EXPECT_FALSE(OrderedValue::from(nan).eq(OrderedValue::from(nan)));
  // Kinds never equal each other.
  EXPECT_FALSE(values_equal(J("5"), J("\"5\"")));
  EXPECT_FALSE(values_equal(J("null"), J("false")));
  EXPECT_FALSE(values_equal(J("[1]"), J("[1,2]")));
}

// The sign of a NaN decides which end it takes. In the last check the two integers become 2^64 and
// 2^63 as doubles.
TEST(ValueOrder, IeeeTotalOrderAtTheEnds) {
  double inf = std::numeric_limits<double>::infinity();
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> asc = {-nan, -inf, -1e308, -5e-324, -0.0, 0.0, 5e-324, 1e308, inf, nan};
  for (size_t i = 0; i + 1 < asc.size(); ++i)
    EXPECT_LT(kelm::query::compare_doubles(asc[i], asc[i + 1]), 0) << i;
  // A huge unsigned integer is the nearest double, above every signed one.
  EXPECT_GT(both(J("18446744073709551615"), J("9223372036854775807")), 0);
}

// Read as signed chars, 0xC3 would be negative and sort before 0x7F.
TEST(ValueOrder, StringsCompareAsUnsignedBytes) {
  // U+00E9 (0xC3 0xA9) sorts after every ASCII character, including DEL.
  EXPECT_GT(both(J("\"\\u00e9\""), J("\"\\u007f\"")), 0);
  EXPECT_LT(both(J("\"abc\""), J("\"abd\"")), 0);
  EXPECT_LT(both(J("\"\""), J("\"a\"")), 0);
}

// Lookup by raw JSON value goes by order, not equality, so {} finds the entry stored under
// {"a":1}, and such a map can hold only one object key.
TEST(ValueOrder, TransparentMapLookup) {
  std::map<OrderedValue, int, kelm::query::OrderedValueLess> m;
  m[OrderedValue::from(J("1"))] = 1;
  m[OrderedValue::from(J("\"x\""))] = 2;
  m[OrderedValue::from(J("{\"a\":1}"))] = 3;
  EXPECT_EQ(m.find(J("1.0"))->second, 1);
  EXPECT_EQ(m.find(J("\"x\""))->second, 2);
  EXPECT_EQ(m.find(J("{}"))->second, 3);
  EXPECT_EQ(m.find(J("2")), m.end());
  EXPECT_EQ(m.size(), 3u);
}
