/*
 * Checks how a parsed predicate is evaluated against a row. Most cases pair a WHERE text with a
 * JSON row and go through holds, which parses both and evaluates the filter. The others call
 * like_match and cmp_op directly, supply field values through a lookup function, or build
 * predicate nodes by hand. The last test runs patterns over a very long text, where a matcher that
 * backtracks would take far too long.
 */
#include "kelmql/predicate.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "kelmql/parser.h"
#include "query/regex.h"

namespace bj = boost::json;
using kelm::kelmql::cmp_op;
using kelm::kelmql::eval_pred_on_row;
using kelm::kelmql::eval_pred_with;
using kelm::kelmql::like_match;
using kelm::kelmql::parse;
using kelm::kelmql::Pred;

namespace {

// The parsed query is kept in a local because the predicate belongs to it and must outlive the
// evaluation.
bool holds(std::string_view where, std::string_view row) {
  auto q = parse("FROM c WHERE " + std::string(where));
  return eval_pred_on_row(kelm::json::parse(row), *q.where);
}

}  // namespace

// Null makes every ordering comparison false, yet the negated forms differ: on a missing field NOT
// IN and NOT BETWEEN hold, while NOT LIKE and `!~` do not. Across kinds, booleans rank below
// numbers, numbers below strings and strings below arrays, so `b < 0` holds for true.
// 9007199254740993 is 2^53 + 1, which no double can hold; it rounds to 2^53 and so equals the
// row's value.
TEST(Predicate, RowCases) {
  struct Case {
    std::string_view where, row;
    bool want;
  } cases[] = {
      // A missing field reads as null.
      {"x = NULL", "{}", true},
      {"x != 5", "{}", true},
      {"x < 5", "{}", false},
      {"x >= 5", "{}", false},
      {"x IS NULL", "{}", true},
      {"x IS NOT NULL", "{}", false},
      {"x IN (NULL, 1)", "{}", true},
      {"x NOT IN (1, 2)", "{}", true},
      {"x BETWEEN 1 AND 5", "{}", false},
      {"x NOT BETWEEN 1 AND 5", "{}", true},
      {"x LIKE \"%\"", "{}", false},
      {"x NOT LIKE \"a%\"", "{}", false},  // a null field fails the test, NOT or not
      {"NOT (x LIKE \"a%\")", "{}", true},
      {"x ~ \"\"", "{\"x\":null}", false},
      {"x !~ \"a\"", "{}", false},
      {"NOT x ~ \"a\"", "{}", true},
      // NOT chains and De Morgan.
      {"NOT NOT x = 1", "{\"x\":1}", true},
      {"NOT NOT NOT x = 1", "{\"x\":1}", false},
      {"NOT (a = 1 AND b = 2)", "{\"a\":1,\"b\":3}", true},
      {"NOT (a = 1 AND b = 2)", "{\"a\":1,\"b\":2}", false},
      {"a = 1 OR b = 2 AND c = 3", "{\"a\":1}", true},
      {"(a = 1 OR b = 2) AND c = 3", "{\"a\":1}", false},
      // Kinds: equality never crosses them, order ranks them.
      {"n = \"5\"", "{\"n\":5}", false},
      {"n = 5", "{\"n\":5}", true},
      {"n = 5", "{\"n\":5.0}", true},
      {"n > \"a\"", "{\"n\":5}", false},
      {"s > 5", "{\"s\":\"abc\"}", true},
      {"b < 0", "{\"b\":true}", true},
      {"b = TRUE", "{\"b\":true}", true},
      {"o = \"x\"", "{\"o\":{}}", false},
      {"o > \"zzz\"", "{\"o\":[1]}", true},
      // Signed zero: equal, but ordered below +0.
      {"x = 0", "{\"x\":-0.0}", true},
      {"x <= 0", "{\"x\":-0.0}", true},
      {"x >= 0", "{\"x\":-0.0}", false},
      {"x < 0", "{\"x\":-0.0}", true},
      {"x BETWEEN 0 AND 1", "{\"x\":-0.0}", false},
      {"x IN (0)", "{\"x\":-0.0}", true},
      // Big integers compare as doubles.
      {"x = 9007199254740993", "{\"x\":9007199254740992}", true},
      {"x > 1", "{\"x\":18446744073709551615}", true},
      {"x BETWEEN -5 AND -1", "{\"x\":-3}", true},
      {"s BETWEEN \"a\" AND \"c\"", "{\"s\":\"b\"}", true},
      {"s BETWEEN \"a\" AND \"c\"", "{\"s\":\"cz\"}", false},
      // Non-strings are matched as their compact JSON.
      {"n LIKE \"1%\"", "{\"n\":12}", true},
      {"n LIKE \"1.5\"", "{\"n\":1.5}", true},
      {"n LIKE \"100.0\"", "{\"n\":100.0}", true},
      {"tags LIKE \"[%\"", "{\"tags\":[1,2]}", true},
      {"tags LIKE \"[1,2]\"", "{\"tags\":[1,2]}", true},
      {"b LIKE \"true\"", "{\"b\":true}", true},
      {"o LIKE \"{\\\"a\\\":1}\"", "{\"o\":{\"a\":1}}", true},
      {"s LIKE \"abc\"", "{\"s\":\"abc\"}", true},  // a string without its quotes
      {"n ~ \"^1[0-9]$\"", "{\"n\":12}", true},
      {"s ILIKE \"STRA%E\"", "{\"s\":\"stra\u00dfe\"}", true},
      {"s ILIKE \"%SS%\"", "{\"s\":\"stra\u00dfe\"}", false},  // lower-casing, not upper-casing
      {"s ~* \"^\u00c4B$\"", "{\"s\":\"\u00e4b\"}", true},
      {"s !~* \"^[Z-a]$\"", "{\"s\":\"_\"}", true},  // refused once lower-cased: matches nothing
      {"s ~ \"^[Z-a]$\"", "{\"s\":\"_\"}", true},
      // Field names are whole keys, dots included.
      {"a.b = 1", "{\"a.b\":1,\"a\":{\"b\":2}}", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holds(c.where, c.row), c.want) << c.where << " on " << c.row;
}

// `%` takes any run of characters, even none, and `_` exactly one. For `xaab` against `%ab` the
// first `a` is followed by another `a`, so the matcher has to go back and let `%` take one more
// character. `mississippi` has four s, so a pattern asking for three matches and one asking for
// five cannot.
TEST(Predicate, LikeMatch) {
  struct Case {
    std::string_view text, pattern;
    bool ci, want;
  } cases[] = {
      {"a%b", "a%", false, true},
      {"abc", "a_c", false, true},
      {"abc", "ab", false, false},
      {"abc", "abc%", false, true},
      {"", "%", false, true},
      {"", "", false, true},
      {"", "_", false, false},
      {"a", "", false, false},
      {"ABC", "abc", true, true},
      {"ABC", "abc", false, false},
      {"\u00e9t\u00e9", "_t_", false, true},  // characters, not bytes
      {"\u00c9T\u00c9", "\u00e9t\u00e9", true, true},
      {"a\\b", "a\\b", false, true},  // no escape character
      {"ab", "a\\%", false, false},
      {"mississippi", "%iss%ppi", false, true},
      {"mississippi", "m%s%s%s%i", false, true},
      {"mississippi", "m%s%s%s%s%s%i", false, false},
      {"mississippi", "%s_s%", false, true},
      {"aaa", "%%a%%", false, true},
      {"xaab", "%ab", false, true},
      {"abcabd", "%abd", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(like_match(c.text, c.pattern, c.ci), c.want) << c.text << " LIKE " << c.pattern;
}

TEST(Predicate, PseudoFieldsThroughALookup) {
  // A node lookup: pseudo-fields win over document keys.
  bj::value doc = kelm::json::parse(R"({"_id":"doc-own","x":1})");
  bj::value seq(uint64_t{12}), id("k1");
  // The names are tested before the document, which is what lets `_id` give "k1" although the
  // document has its own. A key found nowhere comes back as a null pointer.
  auto lookup = [&](std::string_view name) -> const bj::value* {
    if (name == "_seq") return &seq;
    if (name == "_id") return &id;
    return doc.as_object().if_contains(name);
  };
  auto check = [&](std::string_view where) {
    // The temporary Query lives until the end of this expression, so the predicate it owns stays
    // valid for the whole evaluation.
    return eval_pred_with(lookup, *parse("FROM c WHERE " + std::string(where)).where);
  };
  EXPECT_TRUE(check("_seq >= 10"));
  EXPECT_FALSE(check("_seq > 12"));
  EXPECT_TRUE(check("_id = \"k1\""));
  EXPECT_FALSE(check("_id = \"doc-own\""));
  // The bare word k1 on the right is a string value, not a reference to another field.
  EXPECT_TRUE(check("_id = k1 AND x = 1"));

  // A lookup that returns values by copy works too.
  auto by_value = [](std::string_view name) { return name == "n" ? bj::value(3) : bj::value(); };
  EXPECT_TRUE(eval_pred_with(by_value, *parse("FROM c WHERE n = 3 AND m IS NULL").where));
}

TEST(Predicate, CmpOpByText) {
  bj::value one(1), two(2.0), nul;
  EXPECT_TRUE(cmp_op(one, "<", two));
  EXPECT_TRUE(cmp_op(two, ">=", two));
  EXPECT_FALSE(cmp_op(nul, "<=", one));
  EXPECT_TRUE(cmp_op(nul, "=", nul));
  // An operator text that is not known gives false whatever the operands: `<>` fails for two
  // different values and `==` for two equal ones. A caller cannot tell this from a comparison that
  // simply does not hold.
  EXPECT_FALSE(cmp_op(one, "<>", two));
  EXPECT_FALSE(cmp_op(one, "==", one));
}

TEST(Predicate, NodesBuiltFieldByFieldStillMatch) {
  // Without the factories the pattern is compiled on demand.
  Pred like;
  like.kind = Pred::Kind::Like;
  like.field = "s";
  // The upper-case pattern meets a lower-case row, so it matches only if the case-insensitive flag
  // is honoured in a node built by hand too.
  like.pattern = "A%";
  like.case_insensitive = true;
  Pred re;
  re.kind = Pred::Kind::Regex;
  re.field = "s";
  re.pattern = "^a.c$";
  bj::value row = kelm::json::parse(R"({"s":"abc"})");
  EXPECT_TRUE(eval_pred_on_row(row, like));
  EXPECT_TRUE(eval_pred_on_row(row, re));
}

TEST(Predicate, LongTextsAnswerQuickly) {
  // About a million characters and no `b` in them. A backtracking matcher could try the two equal
  // branches of `(a|a)*` in exponentially many ways before it failed. No time is measured, so a
  // regression would show as a test that hangs.
  std::string big(1 << 20, 'a');
  bj::value row = {{"s", bj::string_view(big)}};
  EXPECT_FALSE(eval_pred_on_row(row, *parse("FROM c WHERE s ~ \"(a|a)*b\"").where));
  EXPECT_FALSE(eval_pred_on_row(row, *parse("FROM c WHERE s LIKE \"%a%a%a%b\"").where));
  EXPECT_TRUE(eval_pred_on_row(row, *parse("FROM c WHERE s ILIKE \"%A\"").where));
}
