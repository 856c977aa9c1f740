/*
 * Pins down how the SQL evaluator treats JSON values: their text and number forms, what operators
 * return or throw, when two values are identical and what key a hash join gives them. The larger
 * tests walk tables whose operands are JSON texts parsed by J, and the loop at the end of each
 * test names the failing case. Results that must show their type go through shown(), whose int:,
 * float: and str: prefixes keep 2 and 2.0 apart. Identity and join keys have their own tests
 * because they draw the line between equal and different in different places.
 */
#include "sql/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "expr_builder.h"

namespace kelm::sqlselect {
namespace {

// The spelling in a case picks the type: 1 parses to an integer, 1.0 to a double and "1", quotes
// included, to a string.
Value J(std::string_view text) {
  return json::parse(text);
}

using test::shown;

// Plain digits turn into exponent form at 1e16 and again below 0.00001, so 1e15 is written out and
// 0.000001 becomes 1e-6. A whole double keeps ".0" in plain form, and negative zero keeps its
// sign. Digits are the fewest that still name the same double: 1234567890123456.7 is stored as
// ...456.75, since doubles there lie 0.25 apart, and shows as ...456.8.
TEST(SqlValue, FloatTextForm) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5, "1.5"},
      {12.25, "12.25"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {9.2e18, "9.2e18"},
      {1e21, "1e21"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1234567890123456.7, "1234567890123456.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_text(Value(c.d)), c.text) << c.d;
}

TEST(SqlValue, TextForms) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", ""},
      {"true", "t"},
      {"false", "f"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("a\"b")", "a\"b"},
      {R"(["a b", "", null, "x,y", "q\"r", "NULL", 1, true, [2, 3], {"k": "v"}])",
       R"({"a b","",NULL,"x,y","q\"r",NULL,1,t,{2,3},{"k":"v"}})"},
      {"[]", "{}"},
      {R"(["a\\b", "{", "}", "tab\tx", "nb\u00a0sp", "ideo\u3000sp", "ctl\u0001", "\u00e9"])",
       "{\"a\\\\b\",\"{\",\"}\",\"tab\tx\",\"nb\u00a0sp\",\"ideo\u3000sp\",ctl\x01,\u00e9}"},
      {"[1.0, 1e16, -0.0]", "{1.0,1e16,-0.0}"},
      {R"({"b": 1, "a": [1.5e300, "x/\n\u0001"], "c": null})",
       R"({"b":1,"a":[1.5e300,"x/\n\u0001"],"c":null})"},
      {R"({"k": "\u00e9\b\f"})", "{\"k\":\"\u00e9\\b\\f\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_text(J(c.json)), c.text) << c.json;
}

// A string counts as a number only when the whole text is one, so surrounding spaces, hex and
// digit grouping give no value. Out-of-range text still converts: 1e400 to infinity, 1e-400 to 0.
// The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so it becomes 2^53.
TEST(SqlValue, NumericView) {
  struct Case {
    const char* json;
    std::optional<double> want;
  } cases[] = {
      {R"("1e3")", 1000},
      {R"(".5")", 0.5},
      {R"("5.")", 5},
      {R"("-2.5E-1")", -0.25},
      {R"("+7")", 7},
      {R"(" 5")", {}},
      {R"("5 ")", {}},
      {R"(".")", {}},
      {R"("0x10")", {}},
      {R"("1,000")", {}},
      {R"("1e")", {}},
      {R"("abc")", {}},
      {R"("")", {}},
      {R"("-")", {}},
      {R"("Infinity")", HUGE_VAL},
      {R"("-inf")", -HUGE_VAL},
      {R"("1e400")", HUGE_VAL},
      {R"("-1e400")", -HUGE_VAL},
      {R"("1e-400")", 0},
      {"true", 1},
      {"false", 0},
      {"null", {}},
      {"[1]", {}},
      {"{}", {}},
      {"9007199254740993", 9007199254740992.0},
  };
  for (const auto& c : cases) EXPECT_EQ(num(J(c.json)), c.want) << c.json;
  // NaN stays out of the table because it never equals itself, so EXPECT_EQ would fail even on the
  // right result.
  auto n = num(Value("NaN"));
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan(*n));
}

TEST(SqlValue, FromF64) {
  EXPECT_EQ(shown(from_f64(2.0)), "int:2");
  EXPECT_TRUE(from_f64(2.0).is_uint64());
  EXPECT_TRUE(from_f64(-0.0).is_uint64());
  EXPECT_EQ(shown(from_f64(-3.0)), "int:-3");
  // 2^63 is one past the largest int64 and is clamped to it, whereas 1e19 lies further out and
  // stays a float.
  EXPECT_EQ(shown(from_f64(9223372036854775808.0)), "int:9223372036854775807");
  EXPECT_EQ(shown(from_f64(-9223372036854775808.0)), "int:-9223372036854775808");
  EXPECT_EQ(shown(from_f64(1e19)), "float:1e19");
  EXPECT_EQ(shown(from_f64(0.5)), "float:0.5");
  // JSON has no number for NaN or the infinities, so they become null.
  EXPECT_TRUE(from_f64(std::nan("")).is_null());
  EXPECT_TRUE(from_f64(HUGE_VAL).is_null());
  EXPECT_TRUE(from_f64(-HUGE_VAL).is_null());
}

// Arithmetic runs on doubles, so 9007199254740993 + 0 loses its last unit and 2^62 * 2 is clamped
// to the int64 maximum. A number compared with a numeric string compares as numbers, two strings
// as text: "10" < 9 is false but "10" < "9" is true. When the string is no number both sides
// become text, so 5 > "10x" holds because '5' sorts after '1'. A null operand wins over a zero
// divisor, and over a broken pattern.
TEST(SqlValue, Operators) {
  struct Case {
    const char* op;
    const char* left;
    const char* right;
    const char* want;  // shown() of the result, or "error:<message>"
  } cases[] = {
      {"/", "7", "2", "float:3.5"},
      {"/", "6", "3", "int:2"},
      {"/", "1", "3", "float:0.3333333333333333"},
      {"%", "5", "0", "error:division by zero"},
      {"/", "1", "0.0", "error:division by zero"},
      {"/", "1", "-0.0", "error:division by zero"},
      {"/", "null", "0", "null"},
      {"/", "0", "5", "int:0"},
      {"%", "-5", "3", "int:-2"},
      {"%", "5.5", "2", "float:1.5"},
      {"*", R"("2")", R"("3")", "int:6"},
      {"+", "true", "true", "int:2"},
      {"+", R"("abc")", "1", "null"},
      {"+", "null", "1", "null"},
      {"+", R"(" 5")", "1", "null"},
      {"+", R"("1e3")", "0", "int:1000"},
      {"+", "[1]", "1", "null"},
      {"+", "9007199254740993", "0", "int:9007199254740992"},
      {"*", "4611686018427387904", "2", "int:9223372036854775807"},
      {"*", "1e300", "1e300", "null"},
      {"-", "0.5", "0.25", "float:0.25"},
      {"<", R"("10")", "9", "false"},
      {"<", R"("10")", R"("9")", "true"},
      {"=", "1", "1.0", "true"},
      {"=", "null", "null", "null"},
      {"=", "true", R"("t")", "true"},
      {"=", "1", "true", "false"},
      {"=", "[1,2]", R"("{1,2}")", "true"},
      {">", "5", R"("10x")", "true"},
      {"=", R"("1e1")", "10", "true"},
      {"=", R"("nan")", "1", "null"},
      {"<", "false", "true", "true"},
      {"<>", "1", "2", "true"},
      {"!=", "1", "1", "false"},
      {"<=", "1", "1", "true"},
      {">=", "1", "2", "false"},
      {"<", R"("a")", R"("ab")", "true"},
      {"IS DISTINCT FROM", "null", "null", "false"},
      {"IS DISTINCT FROM", "1", "null", "true"},
      {"IS NOT DISTINCT FROM", R"("1")", "1", "true"},
      {"IS DISTINCT FROM", "1", "2", "true"},
      {"||", R"("abc")", "null", "null"},
      {"||", R"("a")", "1.5", "str:a1.5"},
      {"||", "1", "2", "str:12"},
      {"||", "[1]", R"("x")", "str:{1}x"},
      {"ILIKE", R"("ABC")", R"("a%")", "true"},
      {"LIKE", "5", R"("5")", "true"},
      {"NOT LIKE", R"("abc")", R"("a_c")", "false"},
      {"NOT ILIKE", R"("abc")", R"("X%")", "true"},
      {"LIKE", "null", R"("%")", "null"},
      {"~", R"("abc")", R"("b")", "true"},
      {"!~", R"("abc")", R"("B")", "true"},
      {"~*", R"("abc")", R"("B")", "true"},
      {"!~*", R"("abc")", R"("B")", "false"},
      {"~", "null", R"("(")", "null"},
      {"~", R"("x")", R"("a{2}")", "error:"},  // message checked below
      {"^", "1", "2", "error:unsupported operator \"^\""},
      {"and", "true", "true", "error:unsupported operator \"and\""},
      {"AND", "true", "true", "error:unsupported operator \"AND\""},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = shown(apply_op(c.op, J(c.left), J(c.right)));
    } catch (const Error& e) {
      // Errors are turned into text so that one column of the table can expect either a value or a
      // message.
      got = std::string("error:") + e.what();
    }
    std::string want = c.want;
    // A bare "error:" accepts whatever message follows the prefix.
    if (want == "error:") {
      EXPECT_TRUE(got.starts_with("error:")) << c.op << " " << c.left << " " << c.right;
    } else {
      EXPECT_EQ(got, want) << c.left << " " << c.op << " " << c.right;
    }
  }
}

// The message must quote the pattern with its quotes and backslashes escaped. Only the ending is
// compared, which leaves the wording before it free.
TEST(SqlValue, InvalidRegexMessage) {
  try {
    apply_op("~", Value(1), Value("a\"(\\"));
    FAIL();
  } catch (const Error& e) {
    std::string m = e.what();
    EXPECT_TRUE(
        m.ends_with(" \u2014 in \"a\\\"(\\\\\". The supported subset is ^ $ . | ( ) [ ] * + ? and "
                    "literal text"))
        << m;
  }
  // A valid pattern, then an invalid one, then the valid one again.
  EXPECT_TRUE(is_true(apply_op("~", Value("ab"), Value("b"))));
  EXPECT_THROW(apply_op("~*", Value("ab"), Value("[b")), Error);
  EXPECT_TRUE(is_true(apply_op("~", Value("ab"), Value("b"))));
}

// Identity is stricter than SQL's =: the number type, the sign of zero and the order of object
// keys all count. The appended key must agree with identical() in both directions, so ["a,b"] and
// ["a","b"] need different keys.
TEST(SqlValue, IdentityIsStrict) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1", R"("1")", false},
      {"0.0", "-0.0", false},
      {"null", "null", true},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1,[2]]", "[1,[2.0]]", false},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {"true", R"("t")", false},
      {R"("a")", R"("a")", true},
      {"[]", "{}", false},
      {R"(["a,b"])", R"(["a","b"])", false},
  };
  for (const auto& c : cases) {
    Value a = J(c.a), b = J(c.b);
    EXPECT_EQ(identical(a, b), c.same) << c.a << " vs " << c.b;
    std::string ka, kb;
    append_identity_key(ka, a);
    append_identity_key(kb, b);
    EXPECT_EQ(ka == kb, c.same) << ka << " vs " << kb;
    // Keys never hold the byte \x01, which leaves it free as a separator.
    EXPECT_EQ(ka.find('\x01'), std::string::npos);
  }
  // An integer stored signed is the same integer as one stored unsigned.
  EXPECT_TRUE(identical(Value(int64_t{5}), Value(uint64_t{5})));
  std::string k1, k2;
  append_identity_key(k1, Value(int64_t{5}));
  append_identity_key(k2, Value(uint64_t{5}));
  EXPECT_EQ(k1, k2);
  std::string ks;
  // The literal is split because a hex escape takes every hex digit after it, so "\x01b" would be
  // one escape and lose the letter b. The string really contains the byte, yet its key must not.
  append_identity_key(ks, Value("a\x01"
                                "b"));
  EXPECT_EQ(ks.find('\x01'), std::string::npos);
}

// Values that = treats as equal across types must get equal keys, or a hash join would lose the
// match: "1", "1.0" and 1 share one key, as do true and "t". 1 and true stay apart, just as =
// keeps them.
TEST(SqlValue, HashJoinKey) {
  using sqljoin::hkey;
  EXPECT_EQ(hkey(J(R"("1")")), hkey(J("1")));
  EXPECT_EQ(hkey(J(R"("1.0")")), hkey(J("1")));
  EXPECT_EQ(hkey(J("-0.0")), hkey(J("0")));
  EXPECT_EQ(hkey(J("true")), hkey(J(R"("t")")));
  EXPECT_NE(hkey(J("1")), hkey(J("true")));
  EXPECT_NE(hkey(J(R"("abc")")), hkey(J(R"("ABC")")));
  // Arrays and objects key by their text form, as SQL compares them.
  EXPECT_EQ(hkey(J("[1, 2.5]")), hkey(J(R"("{1,2.5}")")));
  EXPECT_EQ(hkey(J("[1,2]")), hkey(J(R"("{1,2}")")));
  EXPECT_NE(hkey(J("[1,2]")), hkey(J(R"("[1,2]")")));
  EXPECT_EQ(hkey(J(R"({"k": 1})")), hkey(J(R"("{\"k\":1}")")));
  // Null and the empty string have the same text form, so the key itself must tell them apart.
  EXPECT_TRUE(hkey(J("null")).is_null());
  EXPECT_FALSE(hkey(J(R"("")")).is_null());
}

}  // namespace
}  // namespace kelm::sqlselect
