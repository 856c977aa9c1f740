/*
 * Pins down the JSON reader and writer by exact text: number kinds, rounding, escapes, key order,
 * nesting depth and error positions. Most tests walk a table of cases, parse or write each one and
 * compare the result, with SCOPED_TRACE naming the failing case in many of them. Where it matters,
 * written text is parsed again to show that nothing was lost. Text comparison through same_text is
 * held to the same writer, so a change to the output format affects both.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelm::json {
namespace {

// Returns a marker when parsing succeeds, so a test that expects a message fails instead of
// passing silently. An exception other than ParseError leaves the helper.
std::string parse_error(std::string_view text, const ParseOptions& opts = {}) {
  try {
    parse(text, opts);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "<no error>";
}

// The kind depends on how the number is spelled, not just on its value. Integers without a sign
// become uint64, negative ones int64, and those outside these ranges double. A fraction or
// exponent forces double, so 5 and 5.0 stay distinct when written. "-0" is a double because an
// integer could not keep its sign.
TEST(JsonNumbers, KindsFollowTheRawText) {
  struct Case {
    const char* text;
    boost::json::kind kind;
    const char* written;
  };
  const Case cases[] = {
      {"0", boost::json::kind::uint64, "0"},
      {"5", boost::json::kind::uint64, "5"},
      {"9223372036854775807", boost::json::kind::uint64, "9223372036854775807"},
      {"18446744073709551615", boost::json::kind::uint64, "18446744073709551615"},
      {"18446744073709551616", boost::json::kind::double_, "1.8446744073709552e+19"},
      {"-1", boost::json::kind::int64, "-1"},
      {"-9223372036854775808", boost::json::kind::int64, "-9223372036854775808"},
      {"-9223372036854775809", boost::json::kind::double_, "-9.223372036854776e+18"},
      {"-0", boost::json::kind::double_, "-0.0"},
      {"5.0", boost::json::kind::double_, "5.0"},
      {"1e2", boost::json::kind::double_, "100.0"},
      {"1E2", boost::json::kind::double_, "100.0"},
      {"0e0", boost::json::kind::double_, "0.0"},
      {"-0.0", boost::json::kind::double_, "-0.0"},
      {"1e-400", boost::json::kind::double_, "0.0"},
      {"-1e-400", boost::json::kind::double_, "-0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    value v = parse(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(to_string(v), c.written);
  }
}

// The decimal cases sit at or near rounding boundaries. For example, 9007199254740993 is 2^53 + 1,
// halfway between two doubles, and goes to the even one, 9007199254740992; the ".0" keeps it from
// being read as an exact uint64.
TEST(JsonNumbers, DoublesAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"0.30000000000000004441", 0.30000000000000004},
      // Exactly halfway between 1 and the next double: ties to even.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"9007199254740993.0", 9007199254740992.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    value v = parse(c.text);
    // The kind is a precondition of get_double, so a wrong kind has to end the test here.
    ASSERT_TRUE(v.is_double());
    EXPECT_EQ(v.get_double(), c.expected);
  }
}

// Overflow is an error, while underflow such as 1e-400 is read as zero. In "[-1.8e308]" the number
// ends at column 9 and the error names column 10, the character after it.
TEST(JsonNumbers, OutOfRangeIsRefusedNotInfinity) {
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 6");
  EXPECT_EQ(parse_error("[-1.8e308]"), "number out of range at line 1 column 10");
  EXPECT_EQ(parse_error("1e99999999999"), "number out of range at line 1 column 12");
}

TEST(JsonWriter, FloatRule) {
  struct Case {
    double d;
    const char* written;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {1765650000.25, "1765650000.25"},
      {1.0 / 3, "0.3333333333333333"},
      // Lower edge of plain notation: 1e-5 is plain, anything below is not.
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9.99999e-6, "9.99999e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      // Upper edge: below 1e16 plain, from 1e16 scientific.
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string written;
    write_double(written, c.d);
    EXPECT_EQ(written, c.written);
    // NaN and the infinities are written as null, which cannot be read back as a number.
    if (std::isfinite(c.d)) {
      // What is written reads back as the same double.
      value back = parse(c.written);
      // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(back.to_number<double>()), std::signbit(c.d));
      EXPECT_EQ(back.to_number<double>(), c.d);
    }
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\xc3\xa9\xe2\x80\x94", "\"\xc3\xa9\xe2\x80\x94\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(parse(out).get_string(), c.in);
  }
}

TEST(JsonWriter, NodeBodyRoundTripsByteForByte) {
  const std::string body =
      R"({"id":"a","coll":"users","seq":0,"data":{"name":"Ann","age":30},"prev":null,)"
      R"("caused_by":[],"ts":1765650000.25,"valid_from":null,"valid_to":null})";
  // The fixed size guards the sample itself: an accidental edit to the literal stops the test
  // before the round trip.
  ASSERT_EQ(body.size(), 144u);
  EXPECT_EQ(to_string(parse(body)), body);
  // Key order inside objects is kept as read.
  EXPECT_EQ(to_string(parse(R"({"b":1,"a":[true,false,null,{}],"c":{"z":[]}})")),
            R"({"b":1,"a":[true,false,null,{}],"c":{"z":[]}})");
  EXPECT_EQ(to_string(parse(" [ 1 ,\n\t2 ] \r\n")), "[1,2]");
}

// A later value replaces the earlier one without moving the key: a:1, b:2, a:3 gives a:3 before
// b:2. The values are not merged, as the nested case shows.
TEST(JsonReader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(to_string(parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  EXPECT_EQ(to_string(parse(R"({"x":{"a":1,"a":{"b":2}}})")), R"({"x":{"a":{"b":2}}})");
}

TEST(JsonReader, RecordFieldsRefuseDuplicatesAtTopLevelOnly) {
  ParseOptions opts{.record_fields = {"id", "coll"}};
  EXPECT_EQ(parse_error(R"({"id":1,"id":2})", opts), "duplicate field `id` at line 1 column 12");
  EXPECT_EQ(parse_error(R"({"c\u006fll":1,"coll":2})", opts),
            "duplicate field `coll` at line 1 column 21");
  // Undeclared keys and nested objects keep the ordinary rule.
  EXPECT_NO_THROW(parse(R"({"x":1,"x":2,"id":{"id":1,"id":2}})", opts));
  EXPECT_NO_THROW(parse(R"([{"id":1,"id":2}])", opts));
}

TEST(JsonReader, DepthLimit) {
  std::string ok(kMaxDepth, '[');
  ok.append(kMaxDepth, ']');
  EXPECT_NO_THROW(parse(ok));
  std::string deep(kMaxDepth + 1, '[');
  deep.append(kMaxDepth + 1, ']');
  // The limit is 128 levels, so the bracket at column 129 is the first one refused. The error
  // comes on opening a level, before its contents are read.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails cleanly instead of exhausting the stack.
  std::string very_deep(1'000'000, '[');
  EXPECT_EQ(parse_error(very_deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Each level adds five characters, so the 129th brace stands at 128 * 5 + 1 = 641. This shows
  // that objects count towards the same limit as arrays.
  for (int i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonReader, ErrorsCarryDescriptionAndPosition) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"1234x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"a":123)", "EOF while parsing an object at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"(["ab)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[nope]", "invalid literal at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      // Records a failure without stopping, so the remaining cases still run.
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(e.is_syntax());
    }
  }
}

TEST(JsonReader, UnicodeEscapesDecodeToUtf8) {
  // The surrogate pair d83d de00 joins into U+1F600, four bytes in UTF-8. With two bytes for
  // U+00E9 and one for the zero byte the string has 7, given explicitly so that the final zero is
  // kept.
  EXPECT_EQ(parse(R"("\u00e9\ud83d\ude00\u0000")").get_string(),
            std::string("\xc3\xa9\xf0\x9f\x98\x80\0", 7));
  // A high half at the end, before a plain character or before an escape that is no low half, and
  // a low half with nothing before it.
  for (const char* lone : {R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")"}) {
    SCOPED_TRACE(lone);
    // The prefix of 28 characters is the message without its position.
    EXPECT_EQ(parse_error(lone).substr(0, 28), "lone surrogate in hex escape");
  }
}

// Scalars are described with their value in written form, so 100.0 keeps its fraction, while
// containers are named by type alone.
TEST(JsonDescribe, UnexpectedValues) {
  EXPECT_EQ(describe_unexpected(parse(R"("a\"b")")), R"(string "a\"b")");
  EXPECT_EQ(describe_unexpected(parse("5")), "integer `5`");
  EXPECT_EQ(describe_unexpected(parse("-5")), "integer `-5`");
  EXPECT_EQ(describe_unexpected(parse("100.0")), "floating point `100.0`");
  EXPECT_EQ(describe_unexpected(parse("true")), "boolean `true`");
  EXPECT_EQ(describe_unexpected(parse("null")), "null");
  EXPECT_EQ(describe_unexpected(parse("[]")), "sequence");
  EXPECT_EQ(describe_unexpected(parse("{}")), "map");
}

// same_text must agree with comparing the written texts, above all where
// equal numbers are written apart or different kinds are written alike.
TEST(JsonWriter, SameTextAgreesWithTheWrittenText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The table has no expected results, because the written texts decide. uint64 5 and int64 5
  // agree, and so do NaN and null, both written "null"; 5 and 5.0 differ, as do objects with the
  // same keys in another order.
  const std::pair<value, value> pairs[] = {
      {value(uint64_t{5}), value(int64_t{5})},
      {value(int64_t{-5}), value(uint64_t{5})},
      {value(uint64_t{5}), value(5.0)},
      {value(0.0), value(-0.0)},
      {value(0.1 + 0.2), value(0.3)},
      {value(nan), value(nullptr)},
      {value(inf), value(-inf)},
      {value(uint64_t{1} << 63), value(std::numeric_limits<int64_t>::min())},
      {parse(R"({"a":1,"b":2})"), parse(R"({"b":2,"a":1})")},
      {parse(R"({"a":1,"b":2})"), parse(R"({"a":1,"b":2})")},
      {parse(R"({"a":1})"), parse(R"({"a":1,"b":2})")},
      {parse(R"([1,[2,"x"]])"), parse(R"([1,[2,"x"]])")},
      {parse(R"([1,[2,"x"]])"), parse(R"([1,[2,"y"]])")},
      {parse("[1]"), parse("[1,1]")},
      {value("1"), value(uint64_t{1})},
      {value(true), value(uint64_t{1})},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(same_text(a, b), to_string(a) == to_string(b))
        << to_string(a) << " vs " << to_string(b);
    // A value must match itself even when it is NaN, which a plain comparison of doubles would
    // deny.
    EXPECT_TRUE(same_text(a, a)) << to_string(a);
  }
}

}  // namespace
}  // namespace kelm::json
