// Expressions written in SQL, parsed and evaluated without any relation: the
// value (as "kind:text") or the exact message of each.
#include <gtest/gtest.h>

#include "expr_builder.h"

namespace kelm::sqlselect {
namespace {

using test::eval_sql;

// One expression and its expected outcome. No relation is in scope, so a bare column such as x
// reads as NULL, while a qualified one such as t.x is an error.
struct Case {
  const char* sql;
  // Numbers, strings and JSON carry a kind prefix; true, false and null stand alone, and a failure
  // is "error:" plus the full message.
  std::string want;
};

void run(const std::vector<Case>& cases) {
  // EXPECT, not ASSERT, so one wrong case does not hide those after it.
  for (const auto& c : cases) EXPECT_EQ(eval_sql(c.sql), c.want) << c.sql;
}

// The kind follows the value, not the operands: 6 / 3 is an int, 7 / 2 a float, and 1.5 + 1.5 an
// int again. Near 1e16 doubles are 2 apart, so adding 0.5 is lost and the whole number prints as
// an int; at 1e15 the half survives. 1e21 is whole but beyond int64, so it stays a float.
TEST(SqlEvalText, Arithmetic) {
  // Text takes part if all of it reads as a number: '1e3' does, ' 5' with its space does not and
  // gives null, not an error. Doubling 2^62 gives 2^63, which is held at the int64 maximum, and a
  // result too large for a double is null. A zero divisor is an error, even as 0.0.
  run({
      {"7 / 2", "float:3.5"},
      {"6 / 3", "int:2"},
      {"1 / 3", "float:0.3333333333333333"},
      {"5 % 0", "error:division by zero"},
      {"1 / 0.0", "error:division by zero"},
      {"0 / 5", "int:0"},
      {"-5 % 3", "int:-2"},
      {"5.5 % 2", "float:1.5"},
      {"'2' * '3'", "int:6"},
      {"TRUE + TRUE", "int:2"},
      {"'abc' + 1", "null"},
      {"NULL + 1", "null"},
      {"' 5' + 1", "null"},
      {"'1e3' + 0", "int:1000"},
      {"4611686018427387904 * 2", "int:9223372036854775807"},
      {"1e308 * 10", "null"},
      {"-'5'", "int:-5"},
      {"-'x'", "null"},
      {"-(9223372036854775807)", "int:-9223372036854775808"},
      {"2 + 3 * 4", "int:14"},
      {"1.5 + 1.5", "int:3"},
      {"0.1 + 0.2", "float:0.30000000000000004"},
      {"1e15 + 0.5", "float:1000000000000000.5"},
      {"1e16 + 0.5", "int:10000000000000000"},
      {"1e20 * 10", "float:1e21"},
      {"1 / 100000", "float:0.00001"},
      {"1 / 1000000", "float:1e-6"},
  });
}

// A number against numeric text compares as numbers, so '10' < 9 is false. Two texts compare as
// text, so '10' < '9' is true. Text that is no number pulls the other side to text: 5 > '10x'
// holds because "5" sorts after "1".
TEST(SqlEvalText, Comparison) {
  // Concatenation works on the written forms, so ARRAY[1] || 'x' gives the text {1}x and appends
  // no element. An interval in a regex is refused with an error, but a NULL operand is answered
  // first: NULL ~ 'a{2}' is null.
  run({
      {"'10' < 9", "false"},
      {"'10' < '9'", "true"},
      {"1 = 1.0", "true"},
      {"NULL = NULL", "null"},
      {"TRUE = 't'", "true"},
      {"1 = TRUE", "false"},
      {"5 > '10x'", "true"},
      {"'1e1' = 10", "true"},
      {"'nan' = 1", "null"},
      {"ARRAY[1, 2] = '{1,2}'", "true"},
      {"1 <> 2", "true"},
      {"1 != 1", "false"},
      {"2 BETWEEN 1 AND 3", "true"},
      {"NULL IS DISTINCT FROM NULL", "false"},
      {"1 IS DISTINCT FROM NULL", "true"},
      {"'1' IS NOT DISTINCT FROM 1", "true"},
      {"'abc' || NULL", "null"},
      {"'a' || 1.5", "str:a1.5"},
      {"1 || 2", "str:12"},
      {"ARRAY[1] || 'x'", "str:{1}x"},
      {"'ABC' ILIKE 'a%'", "true"},
      {"5 LIKE '5'", "true"},
      {"'abc' NOT LIKE 'a_'", "true"},
      {"'abc' ~ 'b'", "true"},
      {"'abc' !~ 'B'", "true"},
      {"'abc' ~* 'B'", "true"},
      {"'abc' ~ 'a{2}'",
       "error:regex uses '{' (an interval like a{2,3}), which this engine does not implement "
       "\u2014 in \"a{2}\". The supported subset is ^ $ . | ( ) [ ] * + ? and literal text"},
      {"NULL ~ 'a{2}'", "null"},
  });
}

// 1/0 serves as a probe: an error shows that the operand was evaluated. AND, OR and CASE stop once
// the result is known. IN does not stop at a match, so 1 IN (1, 1/0) fails, yet a NULL left side
// returns null before the list is touched. A value that is not boolean counts as unknown, so TRUE
// AND 5 is null.
TEST(SqlEvalText, Logic) {
  // Over an empty array ALL is true and SOME is false. Subscripts start at 1 and drop the
  // fraction, so [2.9] reads element 2; outside the range they give null. Casts here leave the
  // value as it was: 5::text is still an int, and CAST('abc' AS integer) is still that string.
  run({
      {"NULL OR TRUE", "true"},
      {"NULL OR FALSE", "null"},
      {"FALSE AND (1/0 = 1)", "false"},
      {"TRUE OR (1/0 = 1)", "true"},
      {"TRUE AND (1/0 = 1)", "error:division by zero"},
      {"TRUE AND 5", "null"},
      {"NOT 'x'", "null"},
      {"NOT NULL", "null"},
      {"NULL IS NULL", "true"},
      {"1 IS NOT NULL", "true"},
      {"x IS NULL", "true"},
      {"TRUE IS TRUE", "true"},
      {"NULL IS NOT TRUE", "null"},
      {"1 IN (NULL, 1)", "true"},
      {"2 IN (NULL, 1)", "null"},
      {"2 NOT IN (1, 3)", "true"},
      {"NULL IN ()", "null"},
      {"3 IN ()", "false"},
      {"'1' IN (1, 2)", "true"},
      {"1 IN (1, 1/0)", "error:division by zero"},
      {"NULL IN (1/0)", "null"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "int:2"},
      {"CASE WHEN 1 THEN 'a' END", "null"},
      {"CASE 1 WHEN 1.0 THEN 'one' WHEN 1/0 THEN 'x' END", "str:one"},
      {"CASE WHEN FALSE THEN 1/0 ELSE 3 END", "int:3"},
      {"1 = ANY(ARRAY[1, NULL])", "true"},
      {"2 = ANY(ARRAY[1, NULL])", "null"},
      {"2 = ALL(ARRAY[])", "true"},
      {"2 = SOME(ARRAY[])", "false"},
      {"1 < ALL(ARRAY[2, 3])", "true"},
      {"1 = ANY('abc')", "error:ANY requires an array or a subquery on its right side, got abc"},
      {"1 = SOME(5)", "error:ANY requires an array or a subquery on its right side, got 5"},
      {"1 = ALL(NULL)", "null"},
      {"ARRAY[10, 20][1]", "int:10"},
      {"ARRAY[10, 20][2.9]", "int:20"},
      {"ARRAY[10, 20][3]", "null"},
      {"ARRAY[10, 20][0]", "null"},
      {"'abc'[1]", "null"},
      {"ARRAY[ARRAY[1, 2], ARRAY[3]][1][2]", "int:2"},
      {"CAST('7' AS integer) + 1", "int:8"},
      {"CAST('7' AS integer) || 'x'", "str:7x"},
      {"CAST('abc' AS integer)", "str:abc"},
      {"5::text", "int:5"},
      {"ARRAY['a b', '', NULL, 'x,y', 'q\"r', 'NULL', 1, TRUE]::text",
       R"(json:["a b","",null,"x,y","q\"r","NULL",1,true])"},
      {"(SELECT 1)", "error:a subquery cannot run here: this evaluation has no relation resolver"},
      {"EXISTS (SELECT 1)",
       "error:a subquery cannot run here: this evaluation has no relation resolver"},
      {"t.x", "error:no table or alias named \"t\" in this query"},
  });
}

// Case mapping is full Unicode and may change the length: ß becomes SS, İ becomes i plus a
// combining dot, and a sigma ending a word takes its final form. length counts code points, not
// bytes, and measures a number by its text: 12.5 has 4.
TEST(SqlEvalText, Functions) {
  // coalesce stops at the first value that is not null, so its 1/0 is never reached;
  // pg_table_is_visible answers without evaluating its argument. 1536 bytes stay in bytes, while
  // 10485760 is 10 * 1024 * 1024 and prints as 10 MB. The second argument of current_setting must
  // be TRUE itself; 1 does not silence the error.
  run({
      {"upper('straße')", "str:STRASSE"},
      {"lower('İSTANBUL')", "str:i\u0307stanbul"},
      {"upper('istanbul')", "str:ISTANBUL"},
      {"lower('ΣΊΣΥΦΟΣ')", "str:σίσυφος"},
      {"initcap('ΣΊΣΥΦΟΣ straße')", "str:Σίσυφος Straße"},
      {"length('héllo')", "int:5"},
      {"length(lower('İ'))", "int:2"},
      {"length(12.5)", "int:4"},
      {"length(NULL)", "null"},
      {"int4('12.7')", "int:12"},
      {"int4('-0.5')", "int:0"},
      {"int8(TRUE)", "int:1"},
      {"int4('x')", "null"},
      {"int4(ARRAY[1])", "null"},
      {"coalesce(NULL, 1, 1/0)", "int:1"},
      {"nullif(1, '1')", "null"},
      {"nullif(NULL, 1)", "null"},
      {"nullif(2, 1)", "int:2"},
      {"quote_literal('it''s')", "str:'it''s'"},
      {"quote_ident('My Table')", "str:My Table"},
      {"format('%s-%L-%%', 'a', NULL)", "str:a-NULL-%"},
      {"format('%L', 'x''y')", "str:'x''y'"},
      {"format('%d', 1)", "error:format(): unsupported conversion %d"},
      {"format('50%')", "error:format(): unsupported conversion %"},
      {"array_length(ARRAY[1,2,3], 1)", "int:3"},
      {"array_length(ARRAY[], 1)", "null"},
      {"cardinality(ARRAY[])", "int:0"},
      {"array_lower(ARRAY[7], 1)", "int:1"},
      {"array_to_string(ARRAY[1, NULL, 3], '-')", "str:1--3"},
      {"pg_catalog.array_to_string(ARRAY['a', 'b'], ',')", "str:a,b"},
      {"format_type(1043, 20)", "str:character varying"},
      {"format_type(25, NULL)", "str:text"},
      {"format_type('x', NULL)", "str:text"},
      {"format_type(NULL, NULL)", "null"},
      {"format_type(99999999999, -1)", "str:text"},
      {"pg_catalog.format_type(23, NULL)", "str:integer"},
      {"pg_size_pretty(1536)", "str:1536 bytes"},
      {"pg_size_pretty(10485760)", "str:10 MB"},
      {"pg_size_pretty('abc')", "null"},
      {"current_setting('TimeZone')", "str:UTC"},
      {"current_setting('nope', true)", "null"},
      {"current_setting('nope')", "error:unrecognized configuration parameter \"nope\""},
      {"current_setting('nope', 1)", "error:unrecognized configuration parameter \"nope\""},
      {"pg_table_is_visible(1/0)", "true"},
      {"pg_get_viewdef(c.oid)", "null"},
      {"current_user", "str:kelm"},
      {"CURRENT_SCHEMA", "str:public"},
      {"generate_series(1, 3)",
       "error:generate_series() returns a set of rows \u2014 write it in FROM, not in the select "
       "list"},
      {"current_date()",
       "error:the function current_date() is not implemented. It is refused rather than answered "
       "with NULL, because a NULL column reads as missing DATA rather than a missing feature"},
      {"sum(1)",
       "error:sum() is an aggregate and has no value for one row \u2014 it is reduced over a "
       "GROUP. Reaching this point is an engine bug, not a problem with the query"},
  });
}

}  // namespace
}  // namespace kelm::sqlselect
