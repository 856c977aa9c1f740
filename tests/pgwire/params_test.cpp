/*
 * Checks how Bind parameters become SQL text: $n marks are counted, each value is decoded into a
 * SQL literal by format code and type OID, and the literals are put in place of the marks. The
 * first tests take these steps one at a time, and the last sends whole message bodies through
 * bind_params. Bad input surfaces as a BindError, whose text is compared in full.
 */
#include "pgwire/params.h"

#include <gtest/gtest.h>

#include "pgwire/wire.h"

using namespace kelm::pgwire;
using namespace kelm::pgwire::test;
using namespace std::string_literals;

namespace {

std::string text_param(std::string_view text, int32_t oid) {
  return decode_param(text, 0, oid).value_or("<NULL>");
}

// Catches BindError only, so a different exception escapes and fails the test. A call that
// succeeds yields "<no error>", which matches none of the expected messages.
std::string bind_error(std::function<void()> f) {
  try {
    f();
  } catch (const BindError& e) {
    return e.text;
  }
  return "<no error>";
}

}  // namespace

TEST(Params, Counting) {
  EXPECT_EQ(param_count("SELECT * FROM t WHERE a = $1 AND b = '$2'"), 1u);
  EXPECT_EQ(param_count("'it''s' $3"), 3u);
  // The result is the highest number, not how many marks there are: $12 gives 12, a bare $ and $x
  // have no number, and "$4" sits inside a quoted identifier.
  EXPECT_EQ(param_count("$12 $ $x \"$4\""), 12u);
  EXPECT_EQ(param_count("none"), 0u);
}

TEST(Params, Substitution) {
  std::vector<std::optional<std::string>> v{"'Zo\u00eb'", std::nullopt, "3"};
  // Values arrive as finished literals, quotes included. A mark inside a quoted string stays as it
  // is, but one after -- is still replaced, so $3 there becomes 3.
  EXPECT_EQ(substitute_params("WHERE name = 'Zo\u00eb $1' AND id = $1 OR x = $2 -- $3", v),
            "WHERE name = 'Zo\u00eb $1' AND id = 'Zo\u00eb' OR x = NULL -- 3");
  // Inserted literals are not scanned again.
  std::vector<std::optional<std::string>> d{"'$2'", "x"};
  EXPECT_EQ(substitute_params("$1", d), "'$2'");
  std::vector<std::optional<std::string>> one{"1"};
  EXPECT_EQ(bind_error([&] { substitute_params("$1 $2", one); }),
            "bind message supplies 1 parameter(s) but the statement uses $2");
  EXPECT_EQ(bind_error([&] { substitute_params("$0", one); }),
            "bind message supplies 1 parameter(s) but the statement uses $0");
  EXPECT_EQ(probe_sql("a = $1 AND b = $2", 2), "a = 0 AND b = 0");
  // $0 lies outside the range that probe_sql fills, so it stays in the text and raises no error,
  // unlike in substitute_params.
  EXPECT_EQ(probe_sql("a = $0", 0), "a = $0");
}

TEST(Params, TextValues) {
  // For a numeric OID the text goes in bare only if the whole of it reads as a number: "1." does,
  // while "1e" and " 1" are quoted instead of refused. For OID 16 an unknown word such as "truex"
  // gives FALSE, not an error.
  struct Case {
    std::string text;
    int32_t oid;
    std::string literal;
  } cases[] = {
      {"O'Brien", 25, "'O''Brien'"},
      {"42", 23, "42"},
      {"4x", 23, "'4x'"},
      {"1e3", 20, "1e3"},
      {"-.5", 701, "-.5"},
      {"1.", 700, "1."},
      {"1e", 701, "'1e'"},
      {" 1", 20, "' 1'"},
      {"nan", 701, "'nan'"},
      {"-Infinity", 701, "'-Infinity'"},
      {"INF", 20, "'INF'"},
      {"x", 1082, "'x'"},
      {"True", 16, "TRUE"},
      {"YES", 16, "TRUE"},
      {"on", 16, "TRUE"},
      {"1", 16, "TRUE"},
      {"t", 16, "TRUE"},
      {"no", 16, "FALSE"},
      {"truex", 16, "FALSE"},
      {"\xff", 25, "'\uFFFD'"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_param(c.text, c.oid), c.literal) << c.text;
  // Null is settled before the format code is looked at; with a value present, code 7 is an error.
  EXPECT_EQ(decode_param(std::nullopt, 7, 23), std::nullopt);
}

TEST(Params, BinaryValues) {
  // Integers are big-endian, and the OID decides the sign: ff ff ff fe is -2 under OID 23, while
  // four ff bytes are 4294967295 under OID 26. OID 3802 drops a leading byte 1 but also takes a
  // body without it.
  struct Case {
    std::string bytes;
    int32_t oid;
    std::string literal;
  } cases[] = {
      {"\xff\xff\xff\xfe"s, 23, "-2"},
      {"\0\0\0\0\0\0\0\x07"s, 20, "7"},
      {"\x80\0"s, 21, "-32768"},
      {"\xff\xff\xff\xff"s, 26, "4294967295"},
      {"\x01"s, 16, "TRUE"},
      {"\0"s, 16, "FALSE"},
      {"\x7f\xf8\0\0\0\0\0\0"s, 701, "'NaN'"},
      {"\x3f\xc0\0\0"s, 700, "1.5"},
      {"\x01{\"a\":1}"s, 3802, "'{\"a\":1}'"},
      {"{}"s, 3802, "'{}'"},
      {"it's"s, 0, "'it''s'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_param(c.bytes, 1, c.oid).value_or("<NULL>"), c.literal) << c.oid;
  }
  EXPECT_EQ(bind_error([] { decode_param("\0\x01"s, 1, 23); }),
            "binary parameter of type OID 23 should be 4 bytes, got 2");
  EXPECT_EQ(bind_error([] { decode_param("x"s, 1, 1082); }),
            "parameter type OID 1082 is not supported in binary format \u2014 the supported set "
            "is bool, int2/int4/int8, float4/float8, text/varchar/json/jsonb. Send it as text, or "
            "cast it in the statement");
  EXPECT_EQ(bind_error([] { decode_param("x"s, 7, 25); }), "unsupported parameter format code 7");
}

TEST(Params, BindBody) {
  int32_t oids[] = {23, 25};
  // One format code for every parameter: binary int4 and binary text.
  std::string body = be16(1) + be16(1) + be16(2) + be32(4) + be32(9) + be32(-1) + be16(1) + be16(1);
  BoundText b = bind_params(body, 0, "a = $1 AND b = $2", oids);
  EXPECT_EQ(b.sql, "a = 9 AND b = NULL");
  EXPECT_EQ(b.result_formats, std::vector<int16_t>{1});

  // The first body announces 5 bytes and has 2; the second ends before the value's length. The
  // third supplies no parameters for "$1 $2", yet its result format code is what gets reported, so
  // the body is read to its end before the marks are filled.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {be16(0) + be16(1) + be32(5) + "ab", "truncated Bind parameter"},
      {be16(0) + be16(1), "truncated message"},
      {be16(0) + be16(0) + be16(1) + be16(2), "unknown result format code 2"},
      // A bad parameter is reported before a bad result format code.
      {be16(1) + be16(7) + be16(1) + be32(1) + "x" + be16(1) + be16(2),
       "unsupported parameter format code 7"},
      {be16(0) + be16(1) + be32(1) + "x" + be16(0),
       "bind message supplies 1 parameter(s) but the statement uses $2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bind_error([&] { bind_params(c.body, 0, "$1 $2", oids); }), c.error);
  }
}
