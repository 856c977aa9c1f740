/*
 * Reads JSON text against a RecordSpec, a table of fields with their kinds and presence, and
 * checks both the values and the exact errors. read_record returns RecordValues, whose accessors
 * take a field's position in the spec, so the order of declaration is part of the contract. The
 * same order governs the array form of a record and which missing field is reported first. Nested
 * specs let the tests follow a value or an error path through records inside lists. Failures
 * arrive as ParseError, where is_syntax separates malformed JSON from JSON that does not fit the
 * spec.
 */
#include "common/record.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::json {
namespace {

// These are positions in node_spec, so both lists must be kept in the same order; otherwise an
// accessor would read another field.
enum NodeField { kId, kColl, kSeq, kData, kPrev, kCausedBy, kTs, kValidFrom, kValidTo, kHash };

// Fields with no stated presence are required. Optional ones may be missing or null, and both
// count as absent. A Defaulted field such as hash may be missing, but an explicit null is refused.
const RecordSpec& node_spec() {
  static const RecordSpec spec("Node", {
                                           {"id", FieldKind::String},
                                           {"coll", FieldKind::String},
                                           {"seq", FieldKind::U64},
                                           {"data", FieldKind::Any},
                                           {"prev", FieldKind::String, Presence::Optional},
                                           {"caused_by", FieldKind::StringList},
                                           {"ts", FieldKind::F64},
                                           {"valid_from", FieldKind::String, Presence::Optional},
                                           {"valid_to", FieldKind::String, Presence::Optional},
                                           {"hash", FieldKind::String, Presence::Defaulted},
                                       });
  return spec;
}

const RecordSpec& op_spec() {
  static const RecordSpec spec("BatchOp", {
                                              {"op", FieldKind::String},
                                              {"coll", FieldKind::String, Presence::Optional},
                                              {"doc", FieldKind::Any, Presence::Optional},
                                          });
  return spec;
}

// The outer spec holds a pointer to op_spec's static object, which is built on first use here and
// lives until the program ends. A local spec would leave that pointer dangling.
const RecordSpec& batch_spec() {
  static const RecordSpec spec("BatchBody",
                               {{"ops", FieldKind::RecordList, Presence::Required, &op_spec()}});
  return spec;
}

// No field is required, so an error case can give just the field under test without first meeting
// a missing-field error.
const RecordSpec& kinds_spec() {
  static const RecordSpec spec("Kinds",
                               {
                                   {"i", FieldKind::I64, Presence::Defaulted},
                                   {"f", FieldKind::F64, Presence::Defaulted},
                                   {"b", FieldKind::Bool, Presence::Defaulted},
                                   {"o", FieldKind::Object, Presence::Defaulted},
                                   {"a", FieldKind::Array, Presence::Optional},
                                   {"r", FieldKind::Record, Presence::Optional, &op_spec()},
                               });
  return spec;
}

const char* kBody =
    R"({"id":"a","coll":"users","seq":7,"data":{"name":"Ann","age":30},"prev":null,)"
    R"("caused_by":["h1","h2"],"ts":1765650000.25,"valid_from":"2024","valid_to":null})";

TEST(Record, ReadsAnObject) {
  RecordValues v = read_record(kBody, node_spec());
  EXPECT_EQ(v.str(kId), "a");
  EXPECT_EQ(v.str(kColl), "users");
  EXPECT_EQ(v.u64(kSeq), 7u);
  EXPECT_EQ(to_string(v.val(kData)), R"({"name":"Ann","age":30})");
  // prev is present in the text as null and hash is not there at all, yet both report as absent.
  // Taking the absent hash below yields an empty string.
  EXPECT_FALSE(v.has(kPrev));
  EXPECT_EQ(v.take_strings(kCausedBy), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(v.f64(kTs), 1765650000.25);
  EXPECT_EQ(v.take_opt_string(kValidFrom), std::optional<std::string>("2024"));
  EXPECT_EQ(v.take_opt_string(kValidTo), std::nullopt);
  EXPECT_FALSE(v.has(kHash));
  EXPECT_EQ(v.take_string(kHash), "");
}

// Undeclared keys may stand anywhere and hold anything well formed; the repeated "id" inside
// "extra" is not a duplicate of the record's own field. The seq value is the largest a uint64 can
// hold.
TEST(Record, OrderAndUndeclaredKeysDoNotMatter) {
  RecordValues v =
      read_record(R"({"extra":{"deep":[1,{"id":"x","id":"y"}],"s":"\u0041"},"hash":"hh","ts":5,)"
                  R"("valid_to":"z","caused_by":[],"data":null,"seq":18446744073709551615,)"
                  R"("coll":"c\n","id":"i","more":[[]]})",
                  node_spec());
  EXPECT_EQ(v.str(kId), "i");
  EXPECT_EQ(v.str(kColl), "c\n");
  EXPECT_EQ(v.u64(kSeq), UINT64_MAX);
  // A required field of kind Any holds null as a real value, unlike an Optional field, where null
  // means absent.
  EXPECT_TRUE(v.has(kData));
  EXPECT_TRUE(v.val(kData).is_null());
  EXPECT_EQ(v.f64(kTs), 5.0);  // an integer time is converted
  EXPECT_EQ(v.str(kHash), "hh");
  EXPECT_EQ(v.str(kValidTo), "z");
}

TEST(Record, ArrayFormTakesFieldsInDeclarationOrder) {
  // Nine elements are enough, because only the Defaulted hash at the end is left off. Optional
  // fields still need their place, written as null; eight elements would be refused.
  RecordValues v = read_record(R"(["a","c",1,{"k":[]},"p",["x"],2.5,null,null])", node_spec());
  EXPECT_EQ(v.str(kId), "a");
  EXPECT_EQ(v.str(kPrev), "p");
  EXPECT_EQ(to_string(v.val(kData)), R"({"k":[]})");
  EXPECT_FALSE(v.has(kHash));
  RecordValues w = read_record(R"(["a","c",1,{},null,[],2.5,null,null,"h"])", node_spec());
  EXPECT_EQ(w.str(kHash), "h");
}

TEST(Record, DataKeepsNumberKindsAndRepeatedKeyRule) {
  RecordValues v = read_record(
      R"({"id":"a","coll":"c","seq":0,"data":{"u":5,"d":5.0,"e":1e2,"n":-1,"z":-0,"u":6},)"
      R"("caused_by":[],"ts":0})",
      node_spec());
  // Values of kind Any follow the ordinary reader: 5 and 5.0 stay apart, and the second "u"
  // replaces the first value in its original place.
  EXPECT_EQ(to_string(v.val(kData)), R"({"u":6,"d":5.0,"e":100.0,"n":-1,"z":-0.0})");
}

// Each case checks the message and the path to the value at fault. "Invalid type" means the wrong
// kind of JSON value, while "invalid value" means an integer outside the field's range, as with -1
// for u64 or 2^63 for i64.
TEST(Record, ErrorsNameTheFieldAndPosition) {
  struct Case {
    const RecordSpec* spec;
    std::string text;
    const char* message;
    const char* path;
  };
  const RecordSpec* node = &node_spec();
  const RecordSpec* batch = &batch_spec();
  const RecordSpec* kinds = &kinds_spec();
  // For a wrong value the column depends on its form: a string reports its closing quote, a number
  // the character after it, and null, a map or a sequence its first character. So "abc" starting
  // at column 8 gives 12, and -1 starting there gives 10. A missing field or a wrong length is
  // reported at the closing bracket. Surplus array elements are read and counted first, which is
  // why the message can say 12.
  const Case cases[] = {
      {node, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", ""},
      {node, R"({"prev":null,"prev":"x"})", "duplicate field `prev` at line 1 column 19", ""},
      {node, R"({"id":"a","coll":"c","seq":0,"data":1,"caused_by":[]})",
       "missing field `ts` at line 1 column 53", ""},
      // The first missing field in declaration order, not in text order.
      {node, R"({"ts":1,"data":1})", "missing field `id` at line 1 column 17", ""},
      {node, R"({"seq":"abc"})", "invalid type: string \"abc\", expected u64 at line 1 column 12",
       "seq"},
      {node, R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10",
       "seq"},
      {node, R"({"seq":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 11", "seq"},
      {node, R"({"seq":{}})", "invalid type: map, expected u64 at line 1 column 8", "seq"},
      {node, R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 8",
       "id"},
      {node, R"({"ts":null})", "invalid type: null, expected f64 at line 1 column 7", "ts"},
      {node, R"({"ts":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 9", "ts"},
      {node, R"({"hash":null})", "invalid type: null, expected a string at line 1 column 9",
       "hash"},
      {node, R"({"caused_by":"h"})",
       "invalid type: string \"h\", expected a sequence at line 1 column 16", "caused_by"},
      {node, R"({"caused_by":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 20", "caused_by[1]"},
      {node, R"({"caused_by":["a",[]]})",
       "invalid type: sequence, expected a string at line 1 column 19", "caused_by[1]"},
      {node, R"(["a","c",1,{},null,[],2.5,null])",
       "invalid length 8, expected struct Node with 10 elements at line 1 column 31", ""},
      {node, R"(["a","c",1,{},null,[],2.5,null,null,"h",{"x":1},2])",
       "invalid length 12, expected struct Node with 10 elements at line 1 column 50", ""},
      {node, R"(["a","c","1"])", "invalid type: string \"1\", expected u64 at line 1 column 12",
       "seq"},
      {node, R"("abc")", "invalid type: string \"abc\", expected struct Node at line 1 column 5",
       ""},
      {node, "5", "invalid type: integer `5`, expected struct Node at line 1 column 2", ""},
      {node, "null", "invalid type: null, expected struct Node at line 1 column 1", ""},
      {kinds, R"({"i":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25", "i"},
      {kinds, R"({"i":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 9",
       "i"},
      {kinds, R"({"b":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 11", "b"},
      {kinds, R"({"o":[]})", "invalid type: sequence, expected a map at line 1 column 6", "o"},
      {kinds, R"({"a":{}})", "invalid type: map, expected a sequence at line 1 column 6", "a"},
      {kinds, R"({"r":"x"})",
       "invalid type: string \"x\", expected struct BatchOp at line 1 column 8", "r"},
      {kinds, R"({"r":{"op":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 13", "r.op"},
      {kinds, R"({"r":{}})", "missing field `op` at line 1 column 7", "r"},
      {batch, R"({"ops":[{"op":"put"},{"op":"put","op":"del"}]})",
       "duplicate field `op` at line 1 column 37", "ops[1]"},
      {batch, R"({"ops":[{"op":"put"},{"op":"a","coll":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 40", "ops[1].coll"},
      {batch, R"({"ops":[{"op":"put"},7]})",
       "invalid type: integer `7`, expected struct BatchOp at line 1 column 23", "ops[1]"},
      {batch, R"({"ops":[["put",null]]})",
       "invalid length 2, expected struct BatchOp with 3 elements at line 1 column 20", "ops[0]"},
      {batch, R"({"ops":{}})", "invalid type: map, expected a sequence at line 1 column 8", "ops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_record(c.text, *c.spec);
      ADD_FAILURE() << "read";
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // Paths join names with dots and put list positions in brackets, counted from 0, as in
      // "ops[1].coll". A missing or duplicate field gives the path of its record, which is empty
      // at the top level.
      EXPECT_EQ(e.path(), c.path);
      // The text is valid JSON in all these cases; only its fit to the spec fails.
      EXPECT_FALSE(e.is_syntax());
    }
  }
}

// A value under an undeclared key is dropped but still parsed in full, so a bad number such as
// 1e400 inside it is reported. Text that ends early gives the EOF error, although required fields
// are missing too.
TEST(Record, MalformedJsonIsASyntaxErrorEvenInsideSkippedValues) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"zz":[1,2 3]})", "expected `,` or `]` at line 1 column 12"},
      {R"({"zz":{"a":1e400}})", "number out of range at line 1 column 17"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_record(c.text, node_spec());
      ADD_FAILURE() << "read";
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(e.is_syntax());
    }
  }
  try {
    // kBody has 155 characters, so after the space the x stands at column 157. A complete record
    // does not excuse text behind it.
    read_record(std::string(kBody) + " x", node_spec());
    ADD_FAILURE() << "read";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "trailing characters at line 1 column 157");
  }
  // The arrays alone would just fit the limit, but the enclosing object adds one level. Depth
  // therefore counts from the top of the text, through skipped values too.
  std::string deep = R"({"zz":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  EXPECT_THROW(read_record(deep, node_spec()), ParseError);
}

TEST(Record, NestedRecordsAndOptionalValues) {
  // One list may mix both forms. The array form spells out its absent fields as null, while the
  // first and third objects name just the fields they use.
  RecordValues v = read_record(
      R"({"ops":[{"op":"put","coll":"c","doc":{"x":[1]}},["del",null,null],{"op":"put","doc":null}]})",
      batch_spec());
  auto& ops = v.records(0);
  // Stops the test on a wrong count, since the lines below index the list without a check.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].str(0), "put");
  EXPECT_EQ(ops[0].str(1), "c");
  EXPECT_EQ(to_string(ops[0].val(2)), R"({"x":[1]})");
  EXPECT_EQ(ops[1].str(0), "del");
  EXPECT_FALSE(ops[1].has(1));
  EXPECT_FALSE(ops[1].has(2));
  EXPECT_FALSE(ops[2].has(2));  // an Optional value given as null is absent

  RecordValues k = read_record(R"({"i":-5,"f":3,"b":true,"o":{"a":1},"a":[null],)"
                               R"("r":{"op":"o"}})",
                               kinds_spec());
  EXPECT_EQ(k.i64(0), -5);
  // An integer is accepted for an F64 field and converted, though 1.0 is refused for an integer
  // field.
  EXPECT_EQ(k.f64(1), 3.0);
  EXPECT_TRUE(k.boolean(2));
  EXPECT_EQ(to_string(k.val(3)), R"({"a":1})");
  EXPECT_EQ(to_string(k.val(4)), "[null]");
  // A single nested record is reached through the same accessor as a list, as a list of one.
  ASSERT_EQ(k.records(5).size(), 1u);
  EXPECT_EQ(k.records(5)[0].str(0), "o");
}

}  // namespace
}  // namespace kelm::json
