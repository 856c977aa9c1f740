/*
 * Checks how JSON values become Postgres cells, and how a column's type and position are chosen
 * from rows of JSON. The cell tests go through small wrappers that write one cell to an empty
 * buffer, strip its four-byte length and hand back the bytes, no value for NULL, or the error
 * text. The typing tests call the rules directly on parsed rows. Numeric type OIDs connect the two
 * halves: the typing rules pick one, and the binary encoder must then fit a value to it or refuse.
 */
#include "pgwire/cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pgwire/encoded.h"
#include "pgwire/typing.h"

using namespace kelm;
using namespace kelm::pgwire;
using namespace std::string_literals;

namespace {

json::value parse(std::string_view s) {
  return json::parse(s);
}

// A NULL cell comes back as "<null>", and so does an error, but an error has already failed the
// EXPECT above the return. get_if gives a null pointer for the wrong alternative, so the helper
// does not throw.
std::string binary_ok(const json::value& v, int32_t oid) {
  auto r = cell_binary(&v, oid);
  EXPECT_TRUE(std::holds_alternative<std::optional<std::string>>(r));
  auto* c = std::get_if<std::optional<std::string>>(&r);
  return c && *c ? **c : "<null>";
}

std::string binary_err(const json::value& v, int32_t oid) {
  auto r = cell_binary(&v, oid);
  auto* e = std::get_if<std::string>(&r);
  return e ? *e : "<no error>";
}

}  // namespace

// A null pointer and a JSON null both give a NULL cell. A top-level string loses its quotes,
// booleans shrink to t or f, and arrays and objects are written as compact JSON. 100.0 keeps its
// fraction, so a double stays distinguishable from an integer.
TEST(Cells, Text) {
  EXPECT_EQ(cell(nullptr), std::nullopt);
  json::value null;
  EXPECT_EQ(cell(&null), std::nullopt);
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {{R"({"a": [1, true]})", R"({"a":[1,true]})"},
               {R"("x y")", "x y"},
               {"true", "t"},
               {"100.0", "100.0"},
               {"-3", "-3"}};
  for (const auto& c : cases) {
    json::value v = parse(c.json);
    EXPECT_EQ(cell(&v), c.text) << c.json;
  }
}

TEST(Cells, Binary) {
  // Numbers go out big-endian, and an integer is converted when the target is a float: 3 is 1.5
  // times 2, hence 40 08 and six zero bytes. The s suffix is needed where the expected bytes
  // contain NUL, since a plain literal would be cut at the first one.
  EXPECT_EQ(binary_ok(parse("3"), 701), "\x40\x08\0\0\0\0\0\0"s);
  EXPECT_EQ(binary_ok(parse("1.5"), 700), "\x3f\xc0\0\0"s);
  EXPECT_EQ(binary_ok(parse("true"), 25), "t");
  EXPECT_EQ(binary_ok(parse("false"), 16), "\0"s);
  EXPECT_EQ(binary_ok(parse("-2"), 21), "\xff\xfe");
  EXPECT_EQ(binary_ok(parse("258"), 23), "\0\0\x01\x02"s);
  EXPECT_EQ(binary_ok(parse("1"), 20), "\0\0\0\0\0\0\0\x01"s);
  // The jsonb form puts a version byte of 1 before the JSON text.
  EXPECT_EQ(binary_ok(parse(R"({"k":1})"), 3802), "\x01{\"k\":1}"s);
  // Null is settled before the type is looked at, so it succeeds for 1700, where the number 7
  // below is an error.
  EXPECT_EQ(binary_ok(json::value(), 1700), "<null>");

  // Being whole is not enough: 1.0 is held as a double and is refused. The next value is one above
  // the largest int64, so it fails with the same text.
  EXPECT_EQ(binary_err(parse("1.0"), 20), "not an integer");
  EXPECT_EQ(binary_err(parse("9223372036854775808"), 20), "not an integer");
  // Narrow types are range-checked, not truncated: int2 ends at 32767, and -2147483649 is one
  // below the smallest int4.
  EXPECT_EQ(binary_err(parse("40000"), 21), "40000 does not fit in int2");
  EXPECT_EQ(binary_err(parse("-2147483649"), 23), "-2147483649 does not fit in int4");
  std::string tail =
      " \u2014 the field holds more than one type across documents, so it cannot be described "
      "by a single Postgres type. Select it with a text cast, or use a text-format client";
  EXPECT_EQ(binary_err(parse(R"("a")"), 16),
            "cannot send a string in binary format as type OID 16" + tail);
  EXPECT_EQ(binary_err(parse("7"), 1700),
            "cannot send a number in binary format as type OID 1700" + tail);
  EXPECT_EQ(binary_err(parse("[1]"), 701),
            "cannot send an array in binary format as type OID 701" + tail);
}

TEST(Cells, FailedBinaryCellLeavesTheRowAlone) {
  Out o = Out::msg('D');
  json::value v = parse("1.5");
  EXPECT_TRUE(put_binary_cell(o, &v, 20).has_value());
  // Five bytes are the message type and the space for its length, so the refused cell has added
  // neither a length nor part of a value.
  EXPECT_EQ(o.size(), 5u);
}

// Finite values are written without an exponent, however large or small, and without a trailing
// .0. Negative zero keeps its sign. NaN and the infinities are wrapped in single quotes.
TEST(Cells, FloatLiterals) {
  struct Case {
    double d;
    std::string text;
  } cases[] = {{2.5, "2.5"},
               {1e15, "1000000000000000"},
               {-0.0, "-0"},
               {3, "3"},
               {0.1, "0.1"},
               {1e20, "100000000000000000000"},
               {1e-7, "0.0000001"},
               {std::nan(""), "'NaN'"},
               {std::numeric_limits<double>::infinity(), "'Infinity'"},
               {-std::numeric_limits<double>::infinity(), "'-Infinity'"}};
  for (const auto& c : cases) EXPECT_EQ(fmt_float(c.d), c.text) << c.d;
}

// Nulls, missing fields and rows that are not objects have no say in the type. Integers mixed with
// doubles give 701 in either order, while other mixtures give 25. With nothing left to judge, as
// in the row list null, g, 3, the answer is also 25.
TEST(Typing, ValueRule) {
  struct Case {
    std::string rows;
    int32_t oid;
  } cases[] = {
      {R"([{"f":1},{"f":2.5},{"f":null}])", 701},
      {R"([{"f":2.5},{"f":1}])", 701},
      {R"([{"f":1},{"f":"x"}])", 25},
      {R"([{"f":true},{"f":1}])", 25},
      {R"([{"f":null},{"f":true}])", 16},
      {R"([{"f":null},{"g":1},3])", 25},
      {R"([])", 25},
      {R"([{"f":[1]},{"f":1}])", 25},
  };
  for (const auto& c : cases) {
    json::array a = parse(c.rows).as_array();
    std::vector<json::value> rows(a.begin(), a.end());
    EXPECT_EQ(value_oid(rows, "f"), c.oid) << c.rows;
  }
}

// Ordinary names come in the order first met, with b listed once although both rows have it. Names
// with a leading underscore go last, and in a different order from the one met: _seq is seen first
// but ends up behind _coll and _id.
TEST(Typing, ColumnsFromRows) {
  json::array a =
      parse(R"([{"b":1,"_seq":2,"a":3,"_id":"x"},{"c":1,"_coll":"t","b":2}])").as_array();
  std::vector<json::value> rows(a.begin(), a.end());
  std::vector<std::string> names;
  for (const auto& c : columns_for(rows, {})) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "_coll", "_id", "_seq"}));
  std::vector<Col> declared{{"s", "n"}};
  // A declared column takes the front place under its declared name, even though no row has a
  // field n.
  EXPECT_EQ(columns_for(rows, declared).front().name, "n");
}
