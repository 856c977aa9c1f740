/*
 * Checks the library of SQL functions by calling them through the evaluator with literal
 * arguments, and checks a few of its C++ entry points directly. Most tests hand a table to run,
 * which builds a call node for each case, evaluates it against an empty Bound and compares the
 * rendered result or error message. A failing division among the arguments shows whether a
 * function evaluates that argument at all: the error surfaces only if it does.
 */
#include "sql/functions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "expr_builder.h"
#include "sql/types.h"

namespace kelm::sqlselect {
namespace {

using test::call;
using test::eval_shown;
using test::lit;

struct Case {
  const char* name;
  std::vector<const char*> args;  // JSON literals; "1/0" is a failing division
  std::string want;               // test::shown() of the result, or "error:<message>"
};

// The label is built from the case's own strings, since the argument expressions are moved into
// the call. A failure then reads like "nullif 2 1".
void run(const std::vector<Case>& cases) {
  Bound b;
  for (const auto& c : cases) {
    std::vector<Expr> args;
    for (const char* a : c.args) args.push_back(lit(a));
    std::string label = c.name;
    for (const char* a : c.args) label += std::string(" ") + a;
    EXPECT_EQ(eval_shown(call(c.name, std::move(args)), b), c.want) << label;
  }
}

// Case mapping follows Unicode and can change the length: ß becomes SS, and a sigma at the end of
// a word gets its final form even before a full stop. Lengths count characters, not bytes, so the
// three Japanese characters give 3. Values that are not strings are first turned into text: true
// becomes "t", and 12.5 has length 4. A missing argument to length behaves like null.
TEST(SqlFunctions, Text) {
  // For initcap a word starts after a character that is neither letter nor digit, so the hyphen in
  // wORLD-foo starts a new word, but the x after the 9 stays lower case. An initial ß becomes Ss,
  // not SS.
  run({
      {"upper", {R"("straße")"}, "str:STRASSE"},
      {"lower", {R"("ΟΔΟΣ ΟΔΟΣ.")"}, "str:οδος οδος."},
      {"lower", {R"("İ")"}, "str:i\u0307"},
      {"upper", {R"("ıi")"}, "str:II"},
      {"upper", {"null"}, "null"},
      {"upper", {"1.5"}, "str:1.5"},
      {"lower", {"true"}, "str:t"},
      {"initcap", {R"("hello wORLD-foo bar9x")"}, "str:Hello World-Foo Bar9x"},
      {"initcap", {R"("straße ßa")"}, "str:Straße Ssa"},
      {"initcap", {R"("ΟΔΟΣ")"}, "str:Οδος"},
      {"length", {R"("héllo")"}, "int:5"},
      {"length", {R"("日本語")"}, "int:3"},
      {"char_length", {"12.5"}, "int:4"},
      {"character_length", {"[1, 2]"}, "int:5"},
      {"length", {"null"}, "null"},
      {"length", {}, "null"},
      {"text", {"5"}, "str:5"},
      {"text", {"null"}, "null"},
      {"text", {R"({"a": [1, "x"]})"}, R"(str:{"a":[1,"x"]})"},
      {"to_char", {"2.0", R"("999")"}, "str:2.0"},
      {"quote_literal", {R"("it's")"}, "str:'it''s'"},
      {"quote_literal", {"null"}, "str:''"},
      {"quote_ident", {R"("My Table")"}, "str:My Table"},
      {"quote_ident", {"null"}, "str:"},
  });
}

// Integer conversions cut toward zero: "12.7" gives 12 and -3.9 gives -3. The functions do not
// narrow by width, so int2 keeps 70000, and a number too large for an integer, such as 1e300,
// stays a float. Input that is not numeric gives null. format_type also cuts its type number, so
// 701.9 is looked up as 701; it ignores its second argument and answers "text" for numbers it does
// not know, but null for null.
TEST(SqlFunctions, Conversions) {
  // Sizes stay in bytes below 10240 and then move up a unit, rounding to the nearest whole: 15871
  // / 1024 is about 15.499 and gives 15 kB, while 15872 / 1024 is exactly 15.5 and gives 16 kB.
  // The sign is kept, so -20480 is -20 kB. Infinity is capped at the largest 64-bit integer in the
  // largest unit.
  run({
      {"int4", {R"("12.7")"}, "int:12"},
      {"int4", {R"("-0.5")"}, "int:0"},
      {"int2", {"70000"}, "int:70000"},
      {"int8", {"true"}, "int:1"},
      {"int8", {"-3.9"}, "int:-3"},
      {"int4", {R"("x")"}, "null"},
      {"int4", {"[1]"}, "null"},
      {"int4", {"null"}, "null"},
      {"int8", {R"("1e300")"}, "float:1e300"},
      {"format_type", {"1043", "20"}, "str:character varying"},
      {"format_type", {"25", "null"}, "str:text"},
      {"format_type", {R"("x")", "null"}, "str:text"},
      {"format_type", {"null", "null"}, "null"},
      {"format_type", {"99999999999", "-1"}, "str:text"},
      {"format_type", {"16", "1/0"}, "str:boolean"},
      {"format_type", {"701.9"}, "str:double precision"},
      {"format_type", {R"("nan")"}, "str:text"},
      {"pg_size_pretty", {"1536"}, "str:1536 bytes"},
      {"pg_size_pretty", {"10239"}, "str:10239 bytes"},
      {"pg_size_pretty", {"10240"}, "str:10 kB"},
      {"pg_size_pretty", {"-20480"}, "str:-20 kB"},
      {"pg_size_pretty", {"10485760"}, "str:10 MB"},
      {"pg_size_pretty", {"1e30"}, "str:888178419700125 PB"},
      {"pg_size_pretty", {"15871"}, "str:15 kB"},
      {"pg_size_pretty", {"15872"}, "str:16 kB"},
      {"pg_size_pretty", {R"("abc")"}, "null"},
      {"pg_size_pretty", {R"("inf")"}, "str:9223372036854775807 PB"},
  });
}

// coalesce evaluates from left to right and stops at the first value that is not null, so a
// failing division after 1 is harmless but one after null surfaces. nullif treats 1 and "1" as
// equal, and without a second argument it returns the first.
TEST(SqlFunctions, NullsAndArrays) {
  // An empty array has null length and null lower bound, but cardinality 0. The dimension argument
  // is not evaluated by array_upper. In array_to_string a null element becomes empty text and
  // keeps its separators, giving 1--3, and a missing or null separator counts as empty. A string
  // that merely looks like an array, such as "{1,2}", is not one and gives null.
  run({
      {"coalesce", {"null", "1", "1/0"}, "int:1"},
      {"coalesce", {"null", "1/0"}, "error:division by zero"},
      {"coalesce", {"null", "null"}, "null"},
      {"coalesce", {}, "null"},
      {"nullif", {"1", R"("1")"}, "null"},
      {"nullif", {"null", "1"}, "null"},
      {"nullif", {"2", "1"}, "int:2"},
      {"nullif", {"2"}, "int:2"},
      {"array_length", {"[1,2,3]", "1"}, "int:3"},
      {"array_length", {"[]", "1"}, "null"},
      {"array_upper", {"[1,2]", "1/0"}, "int:2"},
      {"cardinality", {"[]"}, "int:0"},
      {"cardinality", {R"("{1,2}")"}, "null"},
      {"array_lower", {"[7]", "1"}, "int:1"},
      {"array_lower", {"[]", "1"}, "null"},
      {"array_to_string", {"[1, null, 3]", R"("-")"}, "str:1--3"},
      {"array_to_string", {R"(["a", null, "b"])", R"(",")"}, "str:a,,b"},
      {"array_to_string", {R"(["a", [1, "x y"]])"}, R"(str:a{1,"x y"})"},
      {"array_to_string", {R"("abc")", R"(",")"}, "null"},
      {"pg_catalog.array_to_string", {"[1,2]", "null"}, "str:12"},
  });
}

// In the first case %s takes "a", %L turns null into the bare word NULL, and %% prints a percent
// sign without using an argument. Arguments that run out act as null, so "%s|%s|%L" with only 1
// gives 1||NULL. A null or absent format string gives empty text, not null.
TEST(SqlFunctions, Format) {
  // The message for an unsupported conversion names the whole character after the percent sign,
  // even one of several bytes such as é, and names nothing when the string ends there.
  run({
      {"format", {R"("%s-%L-%%")", R"("a")", "null"}, "str:a-NULL-%"},
      {"format", {R"("%L")", R"("x'y")"}, "str:'x''y'"},
      {"format", {R"("%I.%s")", R"("My T")", "1.0"}, "str:My T.1.0"},
      {"format", {R"("%s|%s|%L")", "1"}, "str:1||NULL"},
      {"format", {R"("%s")", "null"}, "str:"},
      {"format", {"null"}, "str:"},
      {"format", {}, "str:"},
      {"format", {R"("%d")", "1"}, "error:format(): unsupported conversion %d"},
      {"format", {R"("50%")"}, "error:format(): unsupported conversion %"},
      {"format", {R"("%é")"}, "error:format(): unsupported conversion %é"},
      {"format", {R"("%s %s")", "1/0", "2"}, "error:division by zero"},
  });
}

// Setting names ignore case and appear in lower case in the error. Only a boolean true as second
// argument turns an unknown name into null; 1 and "t" still raise the error. When the setting
// exists, the second argument is not evaluated.
TEST(SqlFunctions, SessionAndCatalogue) {
  // Several catalogue functions give a fixed answer without evaluating their arguments, which is
  // why a failing division does no harm to current_database or pg_table_is_visible. Set-returning
  // functions, aggregates and unimplemented names are each refused with a message of their own, so
  // the caller learns what kind of misuse it was.
  run({
      {"current_setting", {R"("TimeZone")"}, "str:UTC"},
      {"current_setting", {R"("search_path")"}, "str:\"$user\", public"},
      {"current_setting", {R"("DateStyle")"}, "str:ISO, MDY"},
      {"current_setting", {R"("application_name")"}, "str:"},
      {"current_setting", {R"("session_authorization")"}, "str:kelm"},
      {"current_setting", {R"("max_identifier_length")"}, "str:63"},
      {"current_setting", {"null"}, "null"},
      {"current_setting", {R"("nope")", "true"}, "null"},
      {"current_setting", {R"("NoPe")"}, "error:unrecognized configuration parameter \"nope\""},
      {"current_setting",
       {R"("nope")", "1"},
       "error:unrecognized configuration parameter \"nope\""},
      {"current_setting",
       {R"("nope")", R"("t")"},
       "error:unrecognized configuration parameter \"nope\""},
      {"current_setting", {R"("timezone")", "1/0"}, "str:UTC"},
      {"current_user", {}, "str:kelm"},
      {"current_database", {"1/0"}, "str:kelm"},
      {"pg_get_userbyid", {"10"}, "str:kelm"},
      {"current_schema", {}, "str:public"},
      {"pg_encoding_to_char", {"6"}, "str:UTF8"},
      {"txid_current", {}, "int:0"},
      {"pg_is_in_recovery", {}, "false"},
      {"pg_table_is_visible", {"1/0"}, "true"},
      {"has_table_privilege", {R"("x")", R"("select")"}, "true"},
      {"pg_get_viewdef", {"1/0"}, "null"},
      {"pg_total_relation_size", {"1"}, "null"},
      {"generate_series",
       {"1", "3"},
       "error:generate_series() returns a set of rows \u2014 write it in FROM, not in the select "
       "list"},
      {"unnest",
       {"[1]"},
       "error:unnest() returns a set of rows \u2014 write it in FROM, not in the select list"},
      {"count",
       {"1"},
       "error:count() is an aggregate, which is only meaningful over a whole result set \u2014 it "
       "is evaluated by the executor, never per row"},
      {"current_date",
       {},
       "error:the function current_date() is not implemented. It is refused rather than answered "
       "with NULL, because a NULL column reads as missing DATA rather than a missing feature"},
  });
  // The full text is spelled out here, so a change to the reported version or its wording has to
  // be made in this string too.
  EXPECT_EQ(eval_shown(call("version", {}), Bound{}),
            "str:PostgreSQL 15.0 (KELM 6.1.0) \u2014 tamper-evident, append-only, permanent "
            "history. SELECT + INSERT/UPDATE/DELETE; an UPDATE is a new version, so prior values "
            "stay readable with AS OF SYSTEM TIME.");
  // The setting and the version function must report the same text, so clients reading either one
  // see no difference.
  EXPECT_EQ(setting_value("server_version"), version_text());
  // The process id differs on each run, so the expected text is built from getpid in this same
  // process.
  EXPECT_EQ(eval_shown(call("pg_backend_pid", {}), Bound{}), "int:" + std::to_string(getpid()));
}

TEST(SqlFunctions, Timestamps) {
  EXPECT_EQ(utc_timestamp_text(0), "1970-01-01 00:00:00+00");
  // Times before the epoch are clamped to it rather than shown as 1969.
  EXPECT_EQ(utc_timestamp_text(-5), "1970-01-01 00:00:00+00");
  // 2000 is divisible by 400 and so is a leap year, although other century years are not.
  EXPECT_EQ(utc_timestamp_text(951782400), "2000-02-29 00:00:00+00");
  EXPECT_EQ(utc_timestamp_text(1781740799), "2026-06-17 23:59:59+00");
  // The year may grow to five digits; it is not cut or wrapped after 9999.
  EXPECT_EQ(utc_timestamp_text(253402300800), "10000-01-01 00:00:00+00");
  std::string now = test::shown(eval(call("now", {}), Bound{}));
  // The current time cannot be compared exactly, so only its shape is checked: the same length as
  // a sample timestamp, including the "str:" prefix, and a UTC offset at the end.
  ASSERT_EQ(now.size(), std::string("str:2026-01-01 00:00:00+00").size()) << now;
  EXPECT_TRUE(now.ends_with("+00")) << now;
}

// Numbers without an entry of their own, including negative ones and the largest 32-bit value,
// fall back to "text" instead of failing.
TEST(SqlFunctions, TypeNames) {
  struct {
    int32_t oid;
    const char* name;
  } cases[] = {{16, "boolean"},
               {20, "bigint"},
               {21, "smallint"},
               {23, "integer"},
               {700, "real"},
               {701, "double precision"},
               {1043, "character varying"},
               {25, "text"},
               {19, "text"},
               {-1, "text"},
               {2147483647, "text"}};
  for (const auto& c : cases) EXPECT_EQ(sqltypes::type_name_pub(c.oid), c.name) << c.oid;
}

// Join key analysis and push-down move only calls the table marks pure: a
// clock, a process id or a name the library does not know must stay put.
TEST(SqlFunctions, Purity) {
  // The name is matched without regard to case. False covers both functions that exist but are not
  // marked pure, such as format and initcap, and names that are unknown, so false does not mean
  // that a function is missing.
  struct {
    const char* name;
    bool pure;
  } cases[] = {
      {"lower", true},
      {"LOWER", true},
      {"Coalesce", true},
      {"current_user", true},
      {"int8", true},
      {"now", false},
      {"clock_timestamp", false},
      {"pg_backend_pid", false},
      {"format", false},
      {"initcap", false},
      {"pg_catalog.array_to_string", false},
      {"count", false},
      {"no_such_function", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pure_function(c.name), c.pure) << c.name;
  // Every name the table answers is callable by that name.
  ASSERT_NE(find_function("lower"), nullptr);
  // The assertion above ends the test on a null result, which keeps this dereference valid.
  EXPECT_EQ(find_function("lower")->name, "lower");
  // Unlike is_pure_function, this lookup is exact, so callers have to pass the name in lower case.
  EXPECT_EQ(find_function("LOWER"), nullptr);
}

}  // namespace
}  // namespace kelm::sqlselect
