/*
 * Checks the SQL parser mainly by printing the parsed tree and comparing it with a text in which
 * parentheses show the grouping. Two helpers do this for a whole statement and for a single select
 * item, and both turn a thrown kelm::Error into text, so tables can mix trees and messages. Later
 * tests look at the tree directly where printing hides a difference, such as the kind of a
 * literal, and at equality and the collected table names. The last ones feed in very deep and very
 * long statements to pin the limits and which error is reported first.
 */
#include "sql/parser.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/error.h"
#include "sql/print.h"

namespace {

using namespace kelm::sqlselect;

// The printed tree, or "error: <message>".
std::string parsed(std::string_view text) {
  // Lexer failures arrive here too, as parse runs the lexer itself. An exception of another type
  // is not caught and fails the running test.
  try {
    return to_string(parse(text));
  } catch (const kelm::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// The first select item of SELECT <expr>, printed.
std::string expr(std::string_view text) {
  // The text is parsed as the rest of a statement, so an alias or a FROM after the expression is
  // accepted but does not show in the result: "a b" would print as "a". Cases about those belong
  // in the statement tables, which print everything.
  std::string stmt = "SELECT " + std::string(text);
  try {
    Select s = parse(stmt);
    // This check does not stop the test, so at() below guards the access: on an empty list it
    // throws instead of reading past the end.
    EXPECT_EQ(s.items.size(), 1u) << text;
    return to_string(s.items.at(0).expr);
  } catch (const kelm::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// One row of a table: the input, and the exact printed tree or "error: " plus the message. The
// views point at string literals, which live as long as the program. CollectRelations reuses it
// with a comma-separated list of names in want.
struct Case {
  std::string_view text, want;
};

// Rows are grouped by topic, and the parentheses in want are the point of each precedence row: "a
// + b * c % d" gives "(a + ((b * c) % d))", so * and % share a level and group from the left,
// above +. In the same way || binds looser than + but tighter than a comparison, which is why IS
// DISTINCT FROM takes all of "y || z" yet stops before "= z".
TEST(SqlParser, Expressions) {
  // Several forms leave the parser rewritten. BETWEEN becomes two comparisons, SYMMETRIC adds the
  // pair with swapped bounds, IS NOT TRUE becomes "= false", SOME becomes ANY, and a subquery
  // under ALL is wrapped in ARRAY(...). Names lose their quotes and any schema before the last two
  // parts, so "s.t.a" prints as "t.a". Words such as exists, array, cast and any are plain columns
  // unless the bracket or parenthesis that makes them special follows. An infinite number such as
  // 1e999 becomes null.
  const Case cases[] = {
      // precedence and associativity
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a * b + c", "((a * b) + c)"},
      {"a || b + c", "(a || (b + c))"},
      {"a = b = c", "((a = b) = c)"},
      {"a + b * c % d", "(a + ((b * c) % d))"},
      {"NOT a = b", "(NOT (a = b))"},
      {"NOT a AND b", "((NOT a) AND b)"},
      {"NOT NOT a", "(NOT (NOT a))"},
      {"- a * b", "((- a) * b)"},
      {"+ 5", "5"},
      {"+ + - 5", "(- 5)"},
      {"- 5", "(- 5)"},
      {"a <> b", "(a <> b)"},
      {"x ~* 'a' AND y !~ 'b'", "((x ~* 'a') AND (y !~ 'b'))"},
      {"a like 'x%' OR a ILIKE 'y'", "((a LIKE 'x%') OR (a ILIKE 'y'))"},
      {"a NOT LIKE 'x%'", "(a NOT LIKE 'x%')"},
      {"a not ilike 'x%'", "(a NOT ILIKE 'x%')"},
      // postfix forms bind to the single operand before them
      {"a + b IS NULL", "(a + (b IS NULL))"},
      {"(a + b) IS NOT NULL", "((a + b) IS NOT NULL)"},
      {"x + 1 IN (2, 3)", "(x + (1 IN (2, 3)))"},
      {"a || b BETWEEN 1 AND 2", "(a || ((b >= 1) AND (b <= 2)))"},
      {"a NOT IN (1, 2)", "(a NOT IN (1, 2))"},
      {"a IN ()", "(a IN ())"},
      {"a IN (SELECT b FROM t)", "(a IN (SELECT b FROM t))"},
      {"a NOT IN (SELECT b FROM t)", "(a NOT IN (SELECT b FROM t))"},
      {"x BETWEEN 1 AND 5 AND y", "(((x >= 1) AND (x <= 5)) AND y)"},
      {"x NOT BETWEEN 1 AND 5", "(NOT ((x >= 1) AND (x <= 5)))"},
      {"x BETWEEN SYMMETRIC 5 AND 1", "(((x >= 5) AND (x <= 1)) OR ((x >= 1) AND (x <= 5)))"},
      {"x BETWEEN symmetric AND 1", "((x >= symmetric) AND (x <= 1))"},
      {"x IS TRUE", "(x = true)"},
      {"x IS NOT TRUE", "(x = false)"},
      {"x IS FALSE", "(x = false)"},
      {"x IS NOT FALSE", "(x = true)"},
      {"x IS DISTINCT FROM y || z", "(x IS DISTINCT FROM (y || z))"},
      {"x IS NOT DISTINCT FROM y = z", "((x IS NOT DISTINCT FROM y) = z)"},
      {"x IS NULL IS NULL", "((x IS NULL) IS NULL)"},
      {"a[1][2]", "a[1][2]"},
      {"(a[1])::int", "CAST(a[1] AS int)"},
      // quantified comparisons
      {"x = ANY (ARRAY[1, 2])", "(x = ANY (ARRAY[1, 2]))"},
      {"x > ALL (SELECT y FROM t)", "(x > ALL (ARRAY(SELECT y FROM t)))"},
      {"x = SOME (1)", "(x = ANY (1))"},
      {"x LIKE ANY (y)", "(x LIKE ANY (y))"},
      {"x = any", "(x = any)"},
      // OPERATOR(...)
      {"a OPERATOR(pg_catalog.=) b", "(a = b)"},
      {"a OPERATOR(pg_catalog.~) b AND c", "((a ~ b) AND c)"},
      {"a OPERATOR(+) b * c", "(a + (b * c))"},
      // casts and collations
      {"x::int", "CAST(x AS int)"},
      {"x::pg_catalog.int4", "CAST(x AS int4)"},
      {"x::text[]", "CAST(x AS text[])"},
      {"x::int::text", "CAST(CAST(x AS int) AS text)"},
      {"CAST(x AS text[])", "CAST(x AS text[])"},
      {"CAST(x AS \"My Type\")", "CAST(x AS My Type)"},
      {"x COLLATE \"C\"", "x"},
      {"x COLLATE pg_catalog.\"default\" = y", "(x = y)"},
      // operands
      {"count(*)", "count(*)"},
      {"COUNT(DISTINCT x)", "count(DISTINCT x)"},
      {"string_agg(x, ',' ORDER BY y DESC)", "string_agg(x, ',' ORDER BY y DESC)"},
      {"Sum(x ORDER BY 1)", "sum(x ORDER BY 1)"},
      {"count()", "count()"},
      {"t.*", "t.*"},
      {"s.t.*", "t.*"},
      {"s.t.a", "t.a"},
      {"\"T\".\"A b\"", "T.A b"},
      {"s.f(1)", "f(1)"},
      {"pg_catalog.Format_Type(1, NULL)", "format_type(1, null)"},
      {"\"Upper\"(x)", "upper(x)"},
      {"current_user", "current_user()"},
      {"SESSION_USER", "session_user()"},
      {"version()", "version()"},
      {"user(1)", "user(1)"},
      {"9223372036854775808", "9223372036854775807"},
      {"9223372036854775807", "9223372036854775807"},
      {"1e20", "1e+20"},
      {"1e999", "null"},
      {"2.0", "2"},
      {"2.5", "2.5"},
      {"NULL", "null"},
      {"true", "true"},
      {"'it''s'", "'it''s'"},
      {"*", "*"},
      {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 1 END"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END",
       "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END"},
      {"EXISTS (SELECT 1)", "EXISTS (SELECT 1)"},
      {"NOT EXISTS (SELECT 1)", "(NOT EXISTS (SELECT 1))"},
      {"exists", "exists"},
      {"ARRAY[]", "ARRAY[]"},
      {"ARRAY[1, ARRAY[2]]", "ARRAY[1, ARRAY[2]]"},
      {"ARRAY(SELECT 1)", "ARRAY(SELECT 1)"},
      {"array", "array"},
      {"cast", "cast"},
      {"(SELECT 1 FROM t)", "(SELECT 1 FROM t)"},
      {"((1))", "1"},
  };
  // Streaming the input names the failing row; EXPECT_EQ lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(expr(c.text), c.want) << c.text;
}

// Many messages name a token later than one might expect, because the parser first accepts what
// came before it as something else. In "a OPERATOR(pg_catalog.+ b" the form is not closed, so
// OPERATOR is taken as an alias and the "(" is left over. In "lower(DISTINCT x)" DISTINCT is read
// as a column, as lower is not an aggregate, and x is the surprise.
TEST(SqlParser, ExpressionErrors) {
  // The blank before the comma in texts like "expected FROM , got" is part of the message and must
  // match. Some rows depend on the lexer: ".5" is one number token, so "x::a.5" ends its type name
  // at a and leaves Num(0.5) over. A subscript takes no cast directly, so "a[1]::int" fails here
  // while "(a[1])::int" parses in the table above.
  const Case cases[] = {
      {"", "error: unexpected Eof in an expression"},
      {", 1", "error: unexpected Punct(',') in an expression"},
      {"1 +", "error: unexpected Eof in an expression"},
      {"(1", "error: expected ')', got Eof"},
      {"a[1", "error: expected ']', got Eof"},
      {"x IS UNKNOWN",
       R"(error: expected NULL, TRUE or FALSE after IS, got Word { upper: "UNKNOWN", raw: "UNKNOWN" })"},
      {"x IS DISTINCT y", R"(error: expected FROM , got Word { upper: "Y", raw: "y" })"},
      {"x BETWEEN 1 OR 2", R"(error: expected AND , got Word { upper: "OR", raw: "OR" })"},
      {"x IN 1", "error: expected '(', got Num(1.0)"},
      {"x IN (1 2)", "error: expected ')', got Num(2.0)"},
      {"x::1", "error: expected a type name after ::, got Num(1.0)"},
      {"x::a.5", "error: unexpected trailing tokens: Num(0.5)"},
      {"x::a.'b'", "error: expected a type name after ., got Str(\"b\")"},
      {"x::int[", "error: expected ']', got Eof"},
      {"CAST(x AS 1)", "error: expected a type name in CAST, got Num(1.0)"},
      {"CAST(x text)", R"(error: expected AS , got Word { upper: "TEXT", raw: "text" })"},
      {"CAST(x AS double precision)",
       R"(error: expected ')', got Word { upper: "PRECISION", raw: "precision" })"},
      {"x COLLATE 1", "error: expected a collation name after COLLATE, got Num(1.0)"},
      {"x COLLATE a.(", "error: expected a name after '.', got Punct('(')"},
      {"a.1", "error: unexpected trailing tokens: Num(0.1)"},
      {"a.'x'", "error: expected a name after '.', got Str(\"x\")"},
      {"CASE END", "error: CASE needs at least one WHEN branch"},
      {"CASE WHEN a 1 END", "error: expected THEN , got Num(1.0)"},
      {"CASE WHEN a THEN 1", "error: expected END , got Eof"},
      {"EXISTS (1)", "error: EXISTS (...) takes a subquery"},
      {"ARRAY(1)", "error: ARRAY(...) takes a subquery; for a list of values write ARRAY[...]"},
      {"ARRAY[1", "error: expected ']', got Eof"},
      {"lower(DISTINCT x)", R"(error: expected ')', got Word { upper: "X", raw: "x" })"},
      {"f(x ORDER BY y)", R"(error: expected ')', got Word { upper: "ORDER", raw: "ORDER" })"},
      {"count(x ORDER y)", R"(error: expected BY , got Word { upper: "Y", raw: "y" })"},
      {"a[1]::int", "error: unexpected trailing tokens: Op(\"::\")"},
      {"user.name", "error: unexpected trailing tokens: Punct('.')"},
      {"a OPERATOR(pg_catalog.+ b", "error: unexpected trailing tokens: Punct('(')"},
      {"x = ANY (1", "error: expected ')', got Eof"},
      {"DATE '2024-01-01'", "error: unexpected trailing tokens: Str(\"2024-01-01\")"},
      {")", "error: unexpected Punct(')') in an expression"},
      {"'a' 'b'", "error: unexpected trailing tokens: Str(\"b\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(expr(c.text), c.want) << c.text;
}

// The printed statement is in a normal form: keywords in upper case, clauses in a fixed order and
// defaults left out. NULLS LAST vanishes after an ascending key but stays after DESC, whose
// default is NULLS FIRST. A comma in FROM prints as CROSS JOIN, and the right side of a set
// operation gets parentheses. INTERSECT gets no higher precedence than UNION; the chain stays in
// written order.
TEST(SqlParser, Statements) {
  // LIMIT and OFFSET may come in either order, and a repeated LIMIT replaces the earlier one:
  // "LIMIT 3 LIMIT ALL" ends with no limit. A count too big for 64 bits is capped, so 1e30 prints
  // as 18446744073709551615. An ORDER BY inside a parenthesised first query is replaced by an
  // outer ORDER BY and dropped before UNION, but a LIMIT or OFFSET there decides which rows exist,
  // so anything after it except a semicolon is refused.
  const Case cases[] = {
      {"SELECT 1;", "SELECT 1"},
      {"select a from t", "SELECT a FROM t"},
      {"SELECT A FROM T", "SELECT A FROM T"},
      {"SELECT a b, c AS \"q\" FROM t x", "SELECT a AS b, c AS q FROM t AS x"},
      {"SELECT a from t", "SELECT a FROM t"},
      {"SELECT a AS from, b \"where\"", "SELECT a AS from, b AS where"},
      {"SELECT FROM t", "SELECT FROM AS t"},
      {"SELECT DISTINCT ALL a", "SELECT DISTINCT a"},
      {"SELECT ALL a", "SELECT a"},
      {"SELECT x::double precision", "SELECT CAST(x AS double) AS precision"},
      {"SELECT count(*) over", "SELECT count(*) AS over"},
      // set operations: flat, left to right; the tail belongs to the statement
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1",
       "SELECT a FROM t UNION (SELECT b FROM u) ORDER BY 1"},
      {"SELECT 1 UNION (SELECT 2 ORDER BY 1 LIMIT 1)",
       "SELECT 1 UNION (SELECT 2 ORDER BY 1 LIMIT 1)"},
      {"SELECT 1 UNION ALL SELECT 2 INTERSECT DISTINCT SELECT 3 EXCEPT SELECT 4",
       "SELECT 1 UNION ALL (SELECT 2) INTERSECT (SELECT 3) EXCEPT (SELECT 4)"},
      {"SELECT 1 UNION (SELECT 2 UNION SELECT 3)", "SELECT 1 UNION (SELECT 2 UNION (SELECT 3))"},
      // a parenthesised first query keeps its own tail
      {"(SELECT x FROM t ORDER BY x LIMIT 2)", "SELECT x FROM t ORDER BY x LIMIT 2"},
      {"(SELECT x FROM t ORDER BY x LIMIT 2);", "SELECT x FROM t ORDER BY x LIMIT 2"},
      {"(SELECT x FROM t ORDER BY x) LIMIT 2", "SELECT x FROM t ORDER BY x LIMIT 2"},
      {"(SELECT x FROM t ORDER BY x) ORDER BY y", "SELECT x FROM t ORDER BY y"},
      {"(SELECT 1) UNION SELECT 2 ORDER BY 1", "SELECT 1 UNION (SELECT 2) ORDER BY 1"},
      {"(SELECT 1 UNION SELECT 2) EXCEPT SELECT 3", "SELECT 1 UNION (SELECT 2) EXCEPT (SELECT 3)"},
      {"(SELECT 1 ORDER BY 1) UNION SELECT 2", "SELECT 1 UNION (SELECT 2)"},
      {"(SELECT x FROM t LIMIT 2) UNION SELECT 1",
       "error: a parenthesised first query with its own LIMIT or OFFSET cannot be followed by "
       "UNION, INTERSECT, EXCEPT, ORDER BY, LIMIT or OFFSET — write it as a subquery in FROM"},
      {"(SELECT x FROM t OFFSET 1) LIMIT 2",
       "error: a parenthesised first query with its own LIMIT or OFFSET cannot be followed by "
       "UNION, INTERSECT, EXCEPT, ORDER BY, LIMIT or OFFSET — write it as a subquery in FROM"},
      {"(1)", "error: expected SELECT , got Punct('(')"},
      // LIMIT and OFFSET
      {"SELECT 1 LIMIT 10 OFFSET 5", "SELECT 1 LIMIT 10 OFFSET 5"},
      {"SELECT 1 OFFSET 5 ROWS LIMIT 10", "SELECT 1 LIMIT 10 OFFSET 5"},
      {"SELECT 1 OFFSET 5 ROW", "SELECT 1 OFFSET 5"},
      {"SELECT 1 LIMIT 3 LIMIT 10 OFFSET 5", "SELECT 1 LIMIT 10 OFFSET 5"},
      {"SELECT 1 LIMIT 3 LIMIT ALL", "SELECT 1"},
      {"SELECT 1 LIMIT 1e30", "SELECT 1 LIMIT 18446744073709551615"},
      {"SELECT 1 LIMIT 0", "SELECT 1 LIMIT 0"},
      // ORDER BY
      {"SELECT a ORDER BY 2 DESC", "SELECT a ORDER BY 2 DESC"},
      {"SELECT a ORDER BY x NULLS LAST, y DESC NULLS LAST, z NULLS FIRST, w ASC",
       "SELECT a ORDER BY x, y DESC NULLS LAST, z NULLS FIRST, w"},
      {"SELECT a ORDER BY 0, 1.5, 2 + 1, 3", "SELECT a ORDER BY 0, 1.5, (2 + 1), 3"},
      // FROM items and joins
      {"SELECT * FROM a.b.c", "SELECT * FROM a.b.c"},
      {"SELECT * FROM a, b JOIN c ON a.id = c.id",
       "SELECT * FROM a CROSS JOIN b INNER JOIN c ON (a.id = c.id)"},
      {"SELECT * FROM a INNER JOIN b ON x LEFT OUTER JOIN c ON y RIGHT JOIN d ON z FULL "
       "OUTER JOIN e ON w CROSS JOIN f",
       "SELECT * FROM a INNER JOIN b ON x LEFT JOIN c ON y RIGHT JOIN d ON z FULL JOIN e ON w "
       "CROSS JOIN f"},
      {"SELECT * FROM a CROSS JOIN b ON true", "SELECT * FROM a CROSS JOIN b ON true"},
      {"SELECT * FROM a inner b",
       "error: unexpected trailing tokens: Word { upper: \"INNER\", raw: \"inner\" }"},
      {"SELECT 1 FROM LATERAL (SELECT 1) AS s", "SELECT 1 FROM LATERAL (SELECT 1) AS s"},
      {"SELECT 1 FROM t, LATERAL (SELECT t.a) s (x)",
       "SELECT 1 FROM t CROSS JOIN LATERAL (SELECT t.a) AS s (x)"},
      {"SELECT 1 FROM (SELECT 1 UNION SELECT 2 LIMIT 1) \"S\"",
       "SELECT 1 FROM (SELECT 1 UNION (SELECT 2) LIMIT 1) AS S"},
      {"SELECT * FROM s.t AS OF SYSTEM TIME 42 VALID AS OF '2024-01-01' SEARCH 'x' AS u (a, b)",
       "SELECT * FROM s.t AS OF SYSTEM TIME 42 VALID AS OF '2024-01-01' SEARCH 'x' AS u (a, b)"},
      {"SELECT * FROM t search", "SELECT * FROM t AS search"},
      {"SELECT * FROM t valid", "SELECT * FROM t AS valid"},
      {"SELECT * FROM generate_series(1, 3) AS g (n)",
       "SELECT * FROM generate_series(1, 3) AS g (n)"},
      {"SELECT * FROM pg_catalog.Generate_Series()", "SELECT * FROM generate_series()"},
      // grouping
      {"SELECT a, count(*) FROM t GROUP BY a, b HAVING count(*) > 1",
       "SELECT a, count(*) FROM t GROUP BY a, b HAVING (count(*) > 1)"},
      {"SELECT count(*) FROM t HAVING count(*) > 1",
       "SELECT count(*) FROM t HAVING (count(*) > 1)"},
      {"SELECT 1 WHERE true", "SELECT 1 WHERE true"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

// As with expressions, a word that starts no known clause may first be taken as an alias. NATURAL
// becomes the alias of a, and what fails is the plain join without ON. After SEARCH 'x' the AS OF
// clause is no longer possible, so OF becomes the alias and SYSTEM is the first token left over.
TEST(SqlParser, StatementErrors) {
  // The HAVING rows show that an aggregate counts only in the query itself: the count(*) inside a
  // nested SELECT does not make the outer query a grouped one. LIMIT -1 reports Op("-") because
  // the lexer never makes a sign part of a number. One closing semicolon is accepted, a second is
  // a trailing token.
  const Case cases[] = {
      {"", "error: expected SELECT , got Eof"},
      {";", "error: expected SELECT , got Punct(';')"},
      {"SELECT 1;;", "error: unexpected trailing tokens: Punct(';')"},
      {"WITH x AS (SELECT 1) SELECT 1",
       R"(error: expected SELECT , got Word { upper: "WITH", raw: "WITH" })"},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u",
       R"(error: unexpected trailing tokens: Word { upper: "UNION", raw: "UNION" })"},
      {"SELECT 1 FOR UPDATE",
       R"(error: unexpected trailing tokens: Word { upper: "FOR", raw: "FOR" })"},
      {"SELECT a FROM t WHERE b GROUP BY a WHERE c",
       R"(error: unexpected trailing tokens: Word { upper: "WHERE", raw: "WHERE" })"},
      {"SELECT 1 UNION 2", "error: expected SELECT , got Num(2.0)"},
      {"SELECT 1 UNION (2)", "error: expected SELECT , got Num(2.0)"},
      {"SELECT 1 LIMIT 1.5", "error: LIMIT expects a non-negative integer, got Num(1.5)"},
      {"SELECT 1 LIMIT -1", "error: LIMIT expects a non-negative integer, got Op(\"-\")"},
      {"SELECT 1 OFFSET 'a'", "error: OFFSET expects a non-negative integer, got Str(\"a\")"},
      {"SELECT 1 ORDER 1", "error: expected BY , got Num(1.0)"},
      {"SELECT a ORDER BY x NULLS 1", "error: expected FIRST or LAST after NULLS, got Num(1.0)"},
      {"SELECT DISTINCT ON (a) a", "error: DISTINCT ON is not supported"},
      {"SELECT a AS 1", "error: expected an alias after AS, got Num(1.0)"},
      {"SELECT * FROM a JOIN b USING (id)",
       "error: JOIN ... USING is not supported — write ON a.col = b.col"},
      {"SELECT * FROM a JOIN b", "error: a Inner JOIN needs an ON clause"},
      {"SELECT * FROM a LEFT JOIN b WHERE x", "error: a Left JOIN needs an ON clause"},
      {"SELECT * FROM a RIGHT OUTER JOIN b", "error: a Right JOIN needs an ON clause"},
      {"SELECT * FROM a FULL JOIN b", "error: a Full JOIN needs an ON clause"},
      {"SELECT * FROM a LEFT OUTER b",
       R"(error: expected JOIN , got Word { upper: "B", raw: "b" })"},
      {"SELECT 1 FROM a NATURAL JOIN b", "error: a Inner JOIN needs an ON clause"},
      {"SELECT 1 FROM LATERAL t",
       "error: LATERAL applies to a subquery in FROM; write LATERAL (SELECT ...)"},
      {"SELECT 1 FROM (SELECT 1)", "error: a subquery in FROM must have an alias"},
      {"SELECT 1 FROM (VALUES (1)) AS v",
       R"(error: expected a subquery after '(' in FROM, got Word { upper: "VALUES", raw: "VALUES" })"},
      {"SELECT 1 FROM 1", "error: expected a table name, got Num(1.0)"},
      {"SELECT 1 FROM", "error: expected a table name, got Eof"},
      {"SELECT 1 FROM a.(", "error: expected a name after '.', got Punct('(')"},
      {"SELECT 1 FROM f(1 2)", "error: expected ')', got Num(2.0)"},
      {"SELECT 1 FROM t AS OF SYSTEM TIME '2024-01-01'",
       "error: AS OF SYSTEM TIME takes a KELM sequence number here, not a timestamp (got "
       "Str(\"2024-01-01\")). KELM's history is sequence-addressed and never garbage-collected, "
       "so a seq is exact where a wall-clock time would be approximate"},
      {"SELECT 1 FROM t AS OF TIME 1",
       R"(error: expected SYSTEM , got Word { upper: "TIME", raw: "TIME" })"},
      {"SELECT 1 FROM t VALID AS OF 5",
       "error: VALID AS OF takes a date string here (got Num(5.0)). System time is a sequence "
       "and application-time validity is a date — they are different questions, so they take "
       "different arguments"},
      {"SELECT 1 FROM t SEARCH 'x' AS OF SYSTEM TIME 1",
       R"(error: unexpected trailing tokens: Word { upper: "SYSTEM", raw: "SYSTEM" })"},
      {"SELECT 1 FROM t AS u (a, 1)", "error: expected a column alias, got Num(1.0)"},
      {"SELECT 1 FROM t AS u (a b)", R"(error: expected ')', got Word { upper: "B", raw: "b" })"},
      {"SELECT a FROM t GROUP BY ALL",
       "error: GROUP BY ALL / DISTINCT is not supported — list the keys"},
      {"SELECT a FROM t GROUP BY a, cube",
       "error: GROUP BY ROLLUP / CUBE / GROUPING SETS is not supported"},
      {"SELECT a FROM t GROUP a", R"(error: expected BY , got Word { upper: "A", raw: "a" })"},
      {"SELECT a FROM t HAVING a > 1",
       "error: HAVING needs a GROUP BY or an aggregate — it filters groups, not rows; use WHERE "
       "to filter rows"},
      {"SELECT (SELECT count(*)) FROM t HAVING true",
       "error: HAVING needs a GROUP BY or an aggregate — it filters groups, not rows; use WHERE "
       "to filter rows"},
      // a lexer failure anywhere wins over an earlier parser failure
      {"SELECT 1 1 'unterminated", "error: unterminated string literal"},
      {"SELECT ((((( #", "error: unexpected character '#' in SQL"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

// Looks at fields that the printed text shows poorly or not at all. ASSERT is used where the next
// lines index a list or follow a pointer, since going on after a failure there would be undefined.
TEST(SqlParser, TreeFields) {
  Select s = parse("SELECT t.a, \"B\" FROM \"S\".t AS OF SYSTEM TIME 7 u ORDER BY 2 DESC");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].expr, Expr(Expr::Column{"t", "a"}));
  // A column without a table has nullopt, not an empty string, as its qualifier, and a quoted name
  // keeps its case.
  EXPECT_EQ(s.items[1].expr, Expr(Expr::Column{std::nullopt, "B"}));
  ASSERT_TRUE(s.from);
  // The parts of a table name are joined with a dot and lose their quotes, so the name no longer
  // tells whether S was quoted.
  EXPECT_EQ(s.from->name, "S.t");
  EXPECT_EQ(s.from->as_of, 7u);
  // The alias wins as the name other clauses use; without one it falls back to the table or
  // function name, as checked for generate_series below.
  EXPECT_EQ(s.from->binding(), "u");
  ASSERT_EQ(s.order_by.size(), 1u);
  // A bare integer sort key is stored as a position and leaves expr empty, so code reading a key
  // has to look at both fields.
  EXPECT_EQ(s.order_by[0].position, 2u);
  EXPECT_FALSE(s.order_by[0].expr);
  EXPECT_TRUE(s.order_by[0].desc);
  // No NULLS clause was written: DESC alone sets nulls_first.
  EXPECT_TRUE(s.order_by[0].nulls_first);

  // Literals keep their JSON kinds.
  Select n = parse("SELECT 2.0, 2.5, 'x', 1e999");
  // A number without a fraction becomes an integer even when written as 2.0. Printing could not
  // prove this, as the text is "2" either way.
  EXPECT_TRUE(n.items[0].expr.as<Expr::Literal>()->value.is_int64());
  EXPECT_TRUE(n.items[1].expr.as<Expr::Literal>()->value.is_double());
  EXPECT_TRUE(n.items[2].expr.as<Expr::Literal>()->value.is_string());
  // 1e999 overflows to infinity, which JSON has no number for.
  EXPECT_TRUE(n.items[3].expr.as<Expr::Literal>()->value.is_null());

  // Exists is never negated in a parsed tree; functions from FROM are
  // table functions with args.
  Select e = parse("SELECT NOT EXISTS (SELECT 1) FROM generate_series(1, 3)");
  // as<> gives a pointer that is null when the node is of another kind, hence the check before it
  // is used.
  const auto* u = e.items[0].expr.as<Expr::Unary>();
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->operand->is<Expr::Exists>());
  EXPECT_FALSE(u->operand->as<Expr::Exists>()->negated);
  // Presence and size are checked apart, because a call with an empty argument list, such as
  // generate_series(), still differs from a plain table name.
  ASSERT_TRUE(e.from->args);
  EXPECT_EQ(e.from->args->size(), 2u);
  EXPECT_EQ(e.from->binding(), "generate_series");

  // The BETWEEN operand appears twice, as equal copies.
  Select b = parse("SELECT f(x) BETWEEN 1 AND 2");
  // The root is the AND of (f(x) >= 1) and (f(x) <= 2), so the operand is the left child on both
  // sides.
  const auto* both = b.items[0].expr.as<Expr::Binary>();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->left->as<Expr::Binary>()->left, both->right->as<Expr::Binary>()->left);
}

// Equality follows the tree, not the text: blanks, redundant parentheses and keyword case leave no
// trace, whereas the case of a name and the spelling of an operator do, so <> and != differ
// although they mean the same.
TEST(SqlParser, EqualityOfParsedTrees) {
  // The item is returned by value, so it is copied out before the temporary Select that holds it
  // is destroyed.
  auto item = [](std::string_view e) { return parse("SELECT " + std::string(e)).items[0].expr; };
  EXPECT_EQ(item("a + 1"), item("(a)+1"));
  EXPECT_NE(item("a + 1"), item("A + 1"));
  EXPECT_NE(item("x <> 1"), item("x != 1"));
  EXPECT_EQ(parse("select a from t where b"), parse("SELECT a FROM t WHERE (b)"));
  EXPECT_NE(parse("SELECT a FROM t"), parse("SELECT a FROM t LIMIT 1"));
  // Puts subqueries in the select list and in a join condition, so copying and comparing both have
  // to reach into nested statements.
  Select s = parse("SELECT (SELECT x FROM u), y FROM t JOIN v ON EXISTS (SELECT 1 FROM w)");
  Select copy = s;
  EXPECT_EQ(copy, s);
}

// Fixes the order of the walk: FROM, then joins with their ON, the select list, WHERE, GROUP BY,
// HAVING and ORDER BY, and last the set operation branches. The first row gives t, u, t, v from
// FROM and the joins, then t from the select list. Duplicates stay in. Aliases of subqueries and
// table functions are not reported, but tables inside them or their arguments are.
TEST(SqlParser, CollectRelations) {
  const Case cases[] = {
      {"SELECT (SELECT 1 FROM t), x FROM t, u JOIN t ON EXISTS (SELECT 1 FROM v)", "t,u,t,v,t"},
      {"SELECT 1 FROM (SELECT * FROM t) AS s", "t"},
      {"SELECT * FROM generate_series(1, (SELECT max(n) FROM t))", "t"},
      {"SELECT * FROM pg_catalog.pg_class WHERE x IN (SELECT 1 FROM \"A\".b) UNION SELECT 1 FROM "
       "z ORDER BY (SELECT 1 FROM o)",
       "pg_catalog.pg_class,A.b,o,z"},
      {"SELECT count(x ORDER BY (SELECT 1 FROM q)) FROM t GROUP BY (SELECT 1 FROM g) HAVING "
       "ARRAY(SELECT 1 FROM h) IS NULL",
       "t,q,g,h"},
      {"SELECT 1", ""},
  };
  for (const Case& c : cases) {
    // The first entry shows that collect_relations appends to the list instead of clearing it; the
    // loop below starts at 1 to skip it.
    std::vector<std::string> names{"kept"};
    parse(c.text).collect_relations(names);
    std::string got;
    for (size_t i = 1; i < names.size(); ++i) got += (i > 1 ? "," : "") + names[i];
    EXPECT_EQ(names[0], "kept");
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Hostile input answers with a message, never by exhausting the stack.
TEST(SqlParser, DeepNestingIsRefused) {
  // The same message is expected whichever construct nests, so all of them have to count against
  // one kind of limit.
  const std::string limit = "error: statement is nested too deeply: the limit is 256 levels";
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(parsed("SELECT " + repeat("(", 100000) + "1" + repeat(")", 100000)), limit);
  // The parentheses are never closed, yet the depth error is expected: it has to be raised on the
  // way down, before the parser reaches the missing ")".
  EXPECT_EQ(parsed("SELECT " + repeat("(", 100000)), limit);
  // Prefix operators nest without any bracket, so they need the depth check as well.
  EXPECT_EQ(parsed("SELECT " + repeat("NOT ", 100000) + "a"), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("- ", 100000) + "1"), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("(SELECT ", 100000)), limit);
  EXPECT_EQ(parsed("SELECT 1 FROM " + repeat("(SELECT 1 FROM ", 100000)), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("f(", 100000)), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("CASE WHEN ", 100000)), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("ARRAY[", 100000)), limit);
  EXPECT_EQ(parsed("SELECT 1 UNION " + repeat("(SELECT 1 UNION ", 100000)), limit);
  // Chains built by loops make deep trees too.
  EXPECT_EQ(parsed("SELECT 1" + repeat(" + 1", 100000)), limit);
  // Postfix forms wrap what has been parsed so far, one level per repetition, so a recursive walk
  // over the result would go 100000 calls deep.
  EXPECT_EQ(parsed("SELECT a" + repeat("[1]", 100000)), limit);
  EXPECT_EQ(parsed("SELECT a" + repeat("::int", 100000)), limit);
  EXPECT_EQ(parsed("SELECT a" + repeat(" IS NULL", 100000)), limit);
  // Stacked BETWEENs double the tree each time (a trailing BETWEEN binds to
  // the bound before it, so only parentheses stack them).
  EXPECT_EQ(parsed("SELECT a" + repeat(" BETWEEN 1 AND 2", 100)).substr(0, 16), "SELECT ((a >= 1)");
  // Depth 100 is within the nesting limit, so size is what stops this. A level turns n nodes into
  // 2n + 5: two copies of the operand, two bounds, two comparisons and the AND. From the single
  // node a, 18 levels already make 1572859 nodes, past the 1000000 allowed.
  EXPECT_EQ(parsed("SELECT " + repeat("(", 100) + "a" + repeat(" BETWEEN 1 AND 2)", 100)),
            "error: statement is too large: BETWEEN repeats its operand, and the copies exceed "
            "1000000 nodes");
  // SYMMETRIC uses the operand four times, so the tree grows about fourfold per level and passes
  // the limit much sooner.
  EXPECT_EQ(parsed("SELECT " + repeat("(", 100) + "a" + repeat(" BETWEEN SYMMETRIC 1 AND 2)", 100)),
            "error: statement is too large: BETWEEN repeats its operand, and the copies exceed "
            "1000000 nodes");
  // Ordinary nesting is well inside the limit.
  EXPECT_EQ(parsed("SELECT " + repeat("(", 100) + "1" + repeat(")", 100)), "SELECT 1");
  // Only the start is compared, enough to tell a printed tree from an error text.
  EXPECT_EQ(parsed("SELECT 1" + repeat(" + 1", 100)).substr(0, 8), "SELECT (");
  // Flat lists are not nesting.
  EXPECT_EQ(parsed("SELECT 1" + repeat(", 1", 100000)).size(), 7 + 3 * 100000 + 1);
  // The list is a single IN node with many children, so its length adds no depth.
  EXPECT_EQ(parsed("SELECT 1 WHERE x IN (1" + repeat(", 1", 100000) + ")").substr(0, 24),
            "SELECT 1 WHERE (x IN (1,");
}

// These inputs are large but flat, so they must be accepted or refused for their content, not
// their size.
TEST(SqlParser, LongStatements) {
  // 10 MB in one string literal, in one quoted name, in a comment.
  const std::string big(10 << 20, 'x');
  Select s = parse("SELECT '" + big + "'");
  // Compares lengths only, since a mismatch of the strings themselves would print megabytes.
  EXPECT_EQ(s.items[0].expr.as<Expr::Literal>()->value.as_string().size(), big.size());
  EXPECT_EQ(parse("SELECT \"" + big + "\"").items[0].expr.as<Expr::Column>()->name.size(),
            big.size());
  EXPECT_EQ(parsed("SELECT 1 /*" + big + "*/"), "SELECT 1");
  // 10 MB of tokens after a failure is only scanned for lexer failures.
  std::string tail;
  while (tail.size() < (10u << 20)) tail += " x 1";
  // The message names just the first token left over, the second 1, so it stays short however long
  // the tail is.
  EXPECT_EQ(parsed("SELECT 1 1" + tail), "error: unexpected trailing tokens: Num(1.0)");
  // The bad character is the very last one, and it still wins over the parser failure near the
  // start, because the whole text is lexed before a parser error is reported.
  EXPECT_EQ(parsed("SELECT 1 1" + tail + " #"), "error: unexpected character '#' in SQL");
}

}  // namespace
