// The SELECT executor end to end: statements parsed and run over a small JSON
// fixture, checked as output names, cell texts and EXPLAIN ANALYZE lines.
#include "sql/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/memory_resource.hpp>
#include <new>

#include "sql_fixture.h"

namespace kelm::sqltest {
namespace {

// Each table has a job: v holds equal values of different JSON types, s has documents with
// different keys, g mixes numeric text, other text and null, and e has no rows, hence no columns
// for a star.
constexpr std::string_view kFixture = R"({
  "t": [{"k": "a", "n": 1, "x": 2}, {"k": "b", "n": 2, "x": null}, {"k": "a", "n": 3, "x": 1}],
  "u": [{"id": 1, "y": "p"}, {"id": 3, "y": "q"}, {"id": 4, "y": "r"}],
  "v": [{"x": 1}, {"x": 1.0}, {"x": "1"}, {"x": 1}],
  "e": [],
  "s": [{"b": 1, "a": 2}, {"c": 3, "_id": "x", "a": 4}],
  "g": [{"x": "2"}, {"x": 3}, {"x": "x"}, {"x": null}],
  "ten": [{"i": 1}, {"i": 2}, {"i": 3}, {"i": 4}, {"i": 5}, {"i": 6}, {"i": 7}, {"i": 8}, {"i": 9}, {"i": 10}]
})";

// Cells are compared as text, so the number 1 and the string "1" look the same here. Rows without
// cells still leave their separators: three of them read ";;".
struct Case {
  const char* sql;
  const char* columns;  // output names joined by "|"
  const char* rows;     // cells joined by "|", rows by ";"
};

// The error is checked first, so a failing statement reports its message besides the mismatch in
// rows. EXPECT lets the remaining cases run.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result r = run(kFixture, c.sql);
    EXPECT_EQ(r.error, "") << c.sql;
    EXPECT_EQ(flat_columns(r.columns), c.columns) << c.sql;
    EXPECT_EQ(flat(r.rows), c.rows) << c.sql;
  }
}

struct ErrorCase {
  const char* sql;
  const char* message;
};

// The whole message must match, so a change of wording in the executor fails here.
void check_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) EXPECT_EQ(run(kFixture, c.sql).error, c.message) << c.sql;
}

// A star takes the union of the keys of the rows, in order of first appearance, and a missing key
// reads as NULL. It leaves out a column already selected before it, so `a, *` over s gives
// a|b|c|_id, whereas `*, a` repeats a at the end. A scalar subquery that finds no row gives NULL,
// as for n = 2.
TEST(Select, ProjectionAndNaming) {
  check({
      {"SELECT 1", "?column?", "1"},
      {"SELECT 1, 2", "?column?|?column?", "1|2"},
      {"SELECT 1 WHERE false", "?column?", ""},
      {"SELECT k, n FROM t WHERE n > 1", "k|n", "b|2;a|3"},
      {"SELECT a, a FROM s", "a|a", "2|2;4|4"},
      {"SELECT *, a FROM s", "b|a|c|_id|a", "1|2|NULL|NULL|2;NULL|4|3|x|4"},
      {"SELECT a, * FROM s", "a|b|c|_id", "2|1|NULL|NULL;4|NULL|3|x"},
      {"SELECT * FROM e", "", ""},
      {"SELECT CAST(x AS text), x + 1, x::int AS y FROM v LIMIT 1", "x|?column?|y", "1|2|1"},
      {"SELECT (SELECT y AS z FROM u LIMIT 1)", "z", "p"},
      {"SELECT (SELECT y FROM u WHERE id = n) FROM t", "y", "p;NULL;q"},
      {"SELECT upper(k), CASE WHEN n > 1 THEN 'big' END, EXISTS (SELECT 1 FROM u), ARRAY[n] FROM t "
       "LIMIT 1",
       "upper|case|exists|array", "A|NULL|t|{1}"},
      {"SELECT DISTINCT x FROM v", "x", "1;1.0;1"},
      {"SELECT x.* FROM t", "", ";;"},
      {"SELECT t.* FROM t LIMIT 1", "k|n|x", "a|1|2"},
  });
}

// NULL sorts as the largest value: last when ascending, first under DESC, unless NULLS FIRST or
// LAST says otherwise. OFFSET is applied before LIMIT however they are written, so OFFSET 5 LIMIT
// 2 over ten gives 6;7. DESC is not a reversed ascending sort, since ties keep input order there
// too.
TEST(Select, OrderOffsetLimit) {
  check({
      {"SELECT k, n FROM t ORDER BY 2 DESC", "k|n", "a|3;b|2;a|1"},
      {"SELECT x FROM t ORDER BY x DESC", "x", "NULL;2;1"},
      {"SELECT x FROM t ORDER BY x DESC NULLS LAST", "x", "2;1;NULL"},
      {"SELECT x FROM t ORDER BY x", "x", "1;2;NULL"},
      {"SELECT x FROM t ORDER BY x NULLS FIRST", "x", "NULL;1;2"},
      {"SELECT k FROM t ORDER BY n DESC", "k", "a;b;a"},
      {"SELECT k AS name FROM t ORDER BY name, n DESC", "name", "a;a;b"},
      {"SELECT k, count(*) AS total FROM t GROUP BY k ORDER BY total DESC", "k|total", "a|2;b|1"},
      {"SELECT i FROM ten OFFSET 5 LIMIT 2", "i", "6;7"},
      {"SELECT i FROM ten ORDER BY i DESC LIMIT 2", "i", "10;9"},
      {"SELECT i FROM ten LIMIT 0", "i", ""},
      {"SELECT i FROM ten OFFSET 20", "i", ""},
      {"SELECT n FROM generate_series(1, 6) AS g(n) OFFSET 5 LIMIT 2", "n", "6"},
      // Ties keep their input order.
      {"SELECT k, n FROM t ORDER BY k", "k|n", "a|1;a|3;b|2"},
      {"SELECT k, n FROM t ORDER BY k DESC", "k|n", "b|2;a|1;a|3"},
      {"SELECT k, n FROM t ORDER BY k LIMIT 2", "k|n", "a|1;a|3"},
      {"SELECT k, n FROM t ORDER BY k DESC LIMIT 2 OFFSET 1", "k|n", "a|1;a|3"},
      {"SELECT x FROM v ORDER BY x LIMIT 3", "x", "1;1.0;1"},
  });
  // An ORDER BY fault must give the same message with and without LIMIT, so a shortcut for small
  // limits may not skip checks. In the last two cases n - 3 is zero on the third row, and that
  // failure wins over the bad sort key.
  check_errors({
      {"SELECT k, n FROM t ORDER BY 3",
       "ORDER BY 3 is out of range: the select list has 2 column(s)"},
      {"SELECT n FROM t ORDER BY q.z", "no table or alias named \"q\" in this query"},
      {"SELECT n FROM t ORDER BY q.z LIMIT 1", "no table or alias named \"q\" in this query"},
      {"SELECT k, n FROM t ORDER BY 3 LIMIT 1",
       "ORDER BY 3 is out of range: the select list has 2 column(s)"},
      // Every row is projected before any is sorted.
      {"SELECT 1 / (n - 3) FROM t ORDER BY q.z LIMIT 1", "division by zero"},
      {"SELECT 1 / (n - 3) FROM t ORDER BY 5 LIMIT 1", "division by zero"},
  });
  // A small LIMIT keeps exactly the first rows of the full sort.
  for (const char* order : {"x", "x DESC", "x NULLS FIRST", "k, x DESC"}) {
    // For "k, x DESC" the full order is a|2;a|1;b|NULL, so LIMIT 2 must give a|2;a|1, with NULL
    // placement and ties decided just as in the full sort.
    std::string all = std::string("SELECT k, x FROM t ORDER BY ") + order;
    Result full = run(kFixture, all);
    Result two = run(kFixture, all + " LIMIT 2");
    // ASSERT ends the test on a wrong row count, before the rows themselves are compared.
    ASSERT_EQ(two.rows.size(), 2u) << order;
    EXPECT_EQ(flat(two.rows), flat({full.rows[0], full.rows[1]})) << order;
  }
}

// Without a column alias the output column is named after the function. Series values come from
// repeated addition: ten steps of 0.1 from 0 reach 0.9999999999999999, which is still within the
// stop, so there are 11 rows. A NULL step counts as 1, while a NULL or non-numeric start gives no
// rows. Of two subquery columns named a the first survives, unless aliases such as s(p, q) rename
// them by position.
TEST(Select, TableFunctions) {
  check({
      {"SELECT * FROM generate_series(1, 3)", "generate_series", "1;2;3"},
      {"SELECT * FROM generate_series(1, 3) AS g(n)", "n", "1;2;3"},
      {"SELECT * FROM generate_series(3, 1)", "", ""},
      {"SELECT * FROM generate_series(3, 1, -1)", "generate_series", "3;2;1"},
      {"SELECT * FROM generate_series(1, 3, NULL)", "generate_series", "1;2;3"},
      {"SELECT * FROM generate_series(NULL, 3)", "", ""},
      {"SELECT * FROM generate_series('a', 3)", "", ""},
      {"SELECT * FROM generate_series('1', '3')", "generate_series", "1;2;3"},
      {"SELECT * FROM generate_series(1, 2, 0.5)", "generate_series", "1;1.5;2"},
      {"SELECT count(*), max(g) FROM generate_series(0, 1, 0.1) AS s(g)", "count|max",
       "11|0.9999999999999999"},
      {"SELECT count(*) FROM generate_series(1, 1000000)", "count", "1000000"},
      {"SELECT * FROM unnest(ARRAY[1, NULL, 3])", "unnest", "1;NULL;3"},
      {"SELECT * FROM unnest(NULL)", "", ""},
      {"SELECT * FROM unnest('x')", "", ""},
      {"SELECT * FROM generate_subscripts(ARRAY['a', 'b'], 2)", "", ""},
      {"SELECT * FROM generate_subscripts(ARRAY['a', 'b'], 1)", "generate_subscripts", "1;2"},
      {"SELECT * FROM generate_subscripts(ARRAY['a', 'b'], NULL)", "generate_subscripts", "1;2"},
      {"SELECT * FROM generate_subscripts(ARRAY[])", "", ""},
      {"SELECT * FROM pg_partition_tree('x')", "", ""},
      {"SELECT * FROM (SELECT 1 AS a, 2 AS a, 3 AS c) AS s", "a|c", "1|3"},
      {"SELECT * FROM (SELECT 1 AS a, 2 AS a, 3 AS c) AS s(p, q)", "p|q|c", "1|2|3"},
      {"SELECT (SELECT count(*) FROM generate_series(1, n)) FROM t", "count", "1;2;3"},
  });
  // Kept in one variable because the message must be the same with and without arguments: the
  // unknown name is refused before its arguments matter.
  const char* not_implemented =
      "the table function foo() is not implemented. It is refused rather than answered with no "
      "rows, because an "
      "empty relation reads as missing DATA rather than a missing feature";
  // One million rows is the last accepted size, so 1000001 fails here while 1000000 passes in the
  // cases above. Bindings clash ignoring case and without their schema, so s.t and u.T are both t.
  check_errors({
      {"SELECT * FROM generate_series(1, 1000001)",
       "generate_series() would produce more than a million rows"},
      {"SELECT * FROM generate_series(1, 3, 0)", "generate_series() step cannot equal zero"},
      {"SELECT * FROM generate_series()", "generate_series() needs a start"},
      {"SELECT * FROM generate_series(1)", "generate_series() needs a stop"},
      {"SELECT * FROM unnest()", "unnest() needs an array"},
      {"SELECT * FROM generate_subscripts()", "generate_subscripts() needs an array"},
      {"SELECT * FROM foo(1)", not_implemented},
      {"SELECT * FROM foo()", not_implemented},
      {"SELECT * FROM Public.Users", "relation \"Public.Users\" does not exist"},
      {"SELECT 1 FROM t JOIN T ON true",
       "ambiguous relation binding: \"t\" appears more than once; use aliases (for "
       "example `FROM t JOIN t AS t2 ...`)"},
      {"SELECT 1 FROM t x JOIN u x ON true",
       "ambiguous relation binding: \"x\" appears more than once; use aliases "
       "(for example `FROM x JOIN x AS x2 ...`)"},
      {"SELECT 1 FROM s.t JOIN u.T ON true",
       "ambiguous relation binding: \"t\" appears more than once; use aliases "
       "(for example `FROM t JOIN t AS t2 ...`)"},
  });
}

// NULL is skipped by every aggregate here except count(*), count() and array_agg, which keeps it
// as an element. Over g, sum takes "2" and 3 and ignores 'x' and NULL, giving 5 and an average of
// 5 / 2 = 2.5. The maximum of '10' and 9 is 10, so numeric text compares as a number. Over no rows
// sum and array_agg give NULL while count gives 0.
TEST(Select, Aggregates) {
  check({
      {"SELECT count(*), count(), count(x), count(DISTINCT x) FROM v", "count|count|count|count",
       "4|4|4|3"},
      {"SELECT count(x) FROM t", "count", "2"},
      {"SELECT sum(x), count(*) FROM e", "sum|count", "NULL|0"},
      {"SELECT sum(x), avg(x) FROM g", "sum|avg", "5|2.5"},
      {"SELECT sum(x) FROM unnest(ARRAY[1.5, 1.5]) AS q(x)", "sum", "3"},
      {"SELECT max(x) FROM unnest(ARRAY['10', 9]) AS q(x)", "max", "10"},
      {"SELECT min(x) FROM unnest(ARRAY['b', 'a', NULL]) AS q(x)", "min", "a"},
      {"SELECT max(x) FROM unnest(ARRAY[NULL, NULL]) AS q(x)", "max", "NULL"},
      {"SELECT bool_and(x), every(x) FROM unnest(ARRAY[true, NULL]) AS q(x)", "bool_and|every",
       "t|t"},
      {"SELECT bool_and(x) FROM unnest(ARRAY[true, 1]) AS q(x)", "bool_and", "f"},
      {"SELECT bool_or(x) FROM unnest(ARRAY[false, NULL]) AS q(x)", "bool_or", "f"},
      {"SELECT bool_or(x) FROM unnest(ARRAY[NULL]) AS q(x)", "bool_or", "NULL"},
      {"SELECT array_agg(x) FROM t", "array_agg", "{2,NULL,1}"},
      {"SELECT array_agg(x ORDER BY x) FROM t", "array_agg", "{1,2,NULL}"},
      {"SELECT array_agg(x ORDER BY x DESC) FROM t", "array_agg", "{NULL,2,1}"},
      {"SELECT array_agg(DISTINCT k) FROM t", "array_agg", "{a,b}"},
      {"SELECT array_agg(DISTINCT x) FROM unnest(ARRAY[NULL, 1, NULL]) AS q(x)", "array_agg",
       "{NULL,1}"},
      {"SELECT array_agg(x) FROM e", "array_agg", "NULL"},
      {"SELECT string_agg(k, ', ' ORDER BY k DESC) FROM t", "string_agg", "b, a, a"},
      {"SELECT string_agg(k), string_agg(k, NULL) FROM t", "string_agg|string_agg", "aba|aba"},
      {"SELECT (SELECT max(id) FROM u), count(*) FROM t", "max|count", "4|3"},
      {"SELECT count(*) + 1, max(n) * 2 FROM t", "?column?|?column?", "4|6"},
  });
  // A grouped column is recognised by its name as written: GROUP BY k does not cover t.k, and
  // GROUP BY n + 1 does not cover the n inside the same expression. Select items are checked from
  // left to right, which decides the message when two of them fail.
  check_errors({
      {"SELECT array_agg(x ORDER BY 1) FROM t",
       "ORDER BY 1 inside an aggregate refers to a select-list position, which an aggregate does "
       "not have — name "
       "the column instead"},
      {"SELECT count(t.*) FROM t", "`*` is only valid in a select list or as count(*)"},
      {"SELECT sum() FROM t", "sum() needs an argument"},
      {"SELECT k, count(*) FROM t",
       "column \"k\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT t.k, count(*) FROM t GROUP BY k",
       "column \"t.k\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT n + 1, count(*) FROM t GROUP BY n + 1",
       "column \"n\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT *, count(*) FROM t", "`*` cannot be mixed with an aggregate outside count(*)"},
      // The grouped-column check comes before the failing aggregate it precedes.
      {"SELECT k, sum(1 / 0) FROM t",
       "column \"k\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT sum(1 / 0), k FROM t", "division by zero"},
  });
}

// Without GROUP BY there is one group even over no rows, so count(*) gives 0; with it, no rows
// means no groups. If no group survives, the result has no column names either. Grouping compares
// loosely and DISTINCT does not: over v, GROUP BY x makes one group of 4, while SELECT DISTINCT x
// keeps three values. Groups come out in order of first appearance.
TEST(Select, Grouping) {
  check({
      {"SELECT count(*) FROM e", "count", "0"},
      {"SELECT k, count(*) FROM t WHERE false GROUP BY k", "", ""},
      {"SELECT count(*) FROM t HAVING count(*) > 100", "", ""},
      {"SELECT k, count(*) FROM t GROUP BY k HAVING count(*) > 1", "k|count", "a|2"},
      {"SELECT k, count(*) FROM t GROUP BY k HAVING count(*) < 2", "k|count", "b|1"},
      {"SELECT k, sum(n) FROM t GROUP BY k", "k|sum", "a|4;b|2"},
      {"SELECT count(*) FROM v GROUP BY x", "count", "4"},
      {"SELECT x, count(*) FROM g GROUP BY x", "x|count", "2|1;3|1;x|1;NULL|1"},
      {"SELECT DISTINCT n % 2 FROM t GROUP BY n", "?column?", "1;0"},
      {"SELECT k, array_agg(n ORDER BY n DESC) FROM t GROUP BY k", "k|array_agg", "a|{3,1};b|{2}"},
      {"SELECT 1 GROUP BY 1", "?column?", "1"},
  });
}

// Columns of the same name from both sides of a join merge under a star, so joining s to itself
// gives four columns, not eight. For an unmatched left row, u.* can only be filled with NULL if
// another row supplied the names. With WHERE t.n = 2 no row does, so the one remaining row has no
// cells.
TEST(Select, JoinedStarsAndQualifiedColumns) {
  check({
      {"SELECT * FROM t JOIN u ON t.n = u.id", "k|n|x|id|y", "a|1|2|1|p;a|3|1|3|q"},
      {"SELECT * FROM s AS a JOIN s AS b ON a.a = b.a", "b|a|c|_id", "1|2|NULL|NULL;NULL|4|3|x"},
      {"SELECT u.* FROM t LEFT JOIN u ON t.n = u.id ORDER BY t.n DESC", "id|y",
       "3|q;NULL|NULL;1|p"},
      {"SELECT u.* FROM t LEFT JOIN u ON t.n = u.id WHERE t.n = 2", "", ""},
      {"SELECT T.k, U.y FROM t LEFT JOIN u ON T.n = U.id", "k|y", "a|p;b|NULL;a|q"},
  });
}

// Names come from the first arm. Operators apply from left to right with equal precedence: 1 UNION
// 2 INTERSECT 2 gives 2, where a tighter INTERSECT would give 1;2. With ALL, rows are kept or
// dropped by membership, not by count: {1,1,2} INTERSECT ALL {1} keeps both ones, and EXCEPT ALL
// drops both. A trailing ORDER BY or LIMIT covers the whole result unless an arm has its own
// parentheses.
TEST(Select, SetOperations) {
  check({
      {"SELECT 1 UNION SELECT 1", "?column?", "1"},
      {"SELECT 1 UNION ALL SELECT 1", "?column?", "1;1"},
      {"SELECT 1 AS x UNION SELECT 2 AS y", "x", "1;2"},
      {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 2", "?column?", "2"},
      {"SELECT * FROM unnest(ARRAY[1, 1, 2]) INTERSECT ALL SELECT 1", "unnest", "1;1"},
      {"SELECT * FROM unnest(ARRAY[1, 1, 2]) EXCEPT ALL SELECT 1", "unnest", "2"},
      {"SELECT * FROM unnest(ARRAY[1, 1, 2]) INTERSECT SELECT 1", "unnest", "1"},
      {"SELECT * FROM unnest(ARRAY[1, 1, 2]) EXCEPT SELECT 1", "unnest", "2"},
      {"SELECT * FROM unnest(ARRAY[1, 1, 2]) UNION SELECT n FROM t WHERE false", "unnest", "1;2"},
      {"SELECT * FROM unnest(ARRAY[1, 1, 2]) EXCEPT ALL SELECT n FROM t WHERE false", "unnest",
       "1;1;2"},
      {"SELECT 2 AS n UNION SELECT 1 ORDER BY n LIMIT 1", "n", "1"},
      {"SELECT 1 AS n UNION SELECT 3 UNION SELECT 2 ORDER BY 1 DESC", "n", "3;2;1"},
      {"SELECT 1 UNION (SELECT i FROM ten ORDER BY i DESC LIMIT 1)", "?column?", "1;10"},
      {"SELECT x FROM v UNION SELECT 1", "x", "1;1.0;1"},
      {"SELECT k FROM t UNION SELECT y FROM u", "k", "a;b;p;q;r"},
  });
  // The counts in the message are those of the left and the right arm, in that order.
  check_errors({
      {"SELECT k FROM t UNION SELECT id, y FROM u",
       "each UNION query must have the same number of columns: 1 vs 2"},
      {"SELECT 1 EXCEPT SELECT 1, 2",
       "each EXCEPT query must have the same number of columns: 1 vs 2"},
      // A star over no rows has no columns at all.
      {"SELECT * FROM unnest(ARRAY[1]) UNION SELECT * FROM e",
       "each UNION query must have the same number of columns: 1 vs 0"},
  });
}

// Row counts can be followed up each tree. In the LEFT JOIN case the prefilter on t keeps 2 of 3
// rows, both find a match in u, and u.y IS NULL then removes 2, leaving 0. That condition has to
// wait until after the join, because the join itself produces the NULLs it looks for. Aggregates
// and set operations have no tree node, so their lines follow the tree.
TEST(Select, ExplainLines) {
  struct PlanCase {
    const char* sql;
    std::vector<std::string> lines;
  } cases[] = {
      {"SELECT 1", {"Project  (1 columns) (actual rows=1)"}},
      {"SELECT 1 WHERE false",
       {"Project  (1 columns) (actual rows=0)", "  -> Filter  (removed 1) (actual rows=0)"}},
      {"SELECT i FROM ten",
       {"Project  (1 columns) (actual rows=10)", "  -> Seq Scan on ten  (actual rows=10)"}},
      {"SELECT i FROM ten AS x WHERE i > 3 ORDER BY i DESC OFFSET 1 LIMIT 2",
       {"Limit  (2, offset 1, from 7) (actual rows=2)", "  -> Sort  (1 key(s)) (actual rows=7)",
        "    -> Project  (1 columns) (actual rows=7)",
        "      -> Filter  (removed 3) (actual rows=7)",
        "        -> Seq Scan on ten x  (actual rows=10)"}},
      {"SELECT DISTINCT k FROM t",
       {"Unique  (removed 1) (actual rows=2)", "  -> Project  (1 columns) (actual rows=3)",
        "    -> Seq Scan on t  (actual rows=3)"}},
      {"SELECT count(*) FROM e",
       {"Project  (1 columns) (actual rows=1)", "  -> Seq Scan on e  (actual rows=0)",
        "Aggregate over 0 row(s) -> 1 row"}},
      {"SELECT count(*) FROM t HAVING count(*) > 100",
       {"Project  (0 columns) (actual rows=0)", "  -> Seq Scan on t  (actual rows=3)",
        "Aggregate over 3 row(s) -> 1 row"}},
      {"SELECT k, count(*) FROM t WHERE n > 1 GROUP BY k HAVING count(*) > 0",
       {"Project  (2 columns) (actual rows=2)", "  -> Filter  (removed 1) (actual rows=2)",
        "    -> Seq Scan on t  (actual rows=3)",
        "GroupAggregate on 1 key(s): 2 rows -> 2 group(s), HAVING kept 2"}},
      {"SELECT t.k FROM t JOIN u ON t.n = u.id WHERE u.y <> 'q' AND 1 = 1",
       {"Project  (1 columns) (actual rows=1)",
        "  -> Nested Loop Inner Join on u (1 hash key, left=3, right=2, post-join filter removed "
        "0) (actual rows=1)",
        "    -> Seq Scan on t  (actual rows=3)",
        "    -> Prefilter on u  (1 pushed, removed 1) (actual rows=2)",
        "      -> Seq Scan on u  (actual rows=3)",
        "Filter retained above join: predicate reads no column"}},
      {"SELECT t.k FROM t LEFT JOIN u ON t.n = u.id WHERE t.k = 'a' AND u.y IS NULL",
       {"Project  (1 columns) (actual rows=0)",
        "  -> Nested Loop Left Join on u (1 hash key, left=2, right=3, post-join filter removed 2) "
        "(actual rows=0)",
        "    -> Prefilter on t  (1 pushed, removed 1) (actual rows=2)",
        "      -> Seq Scan on t  (actual rows=3)", "    -> Seq Scan on u  (actual rows=3)",
        "Filter retained above join: predicate references nullable side of an outer join (u)"}},
      {"SELECT 1 UNION ALL SELECT 1",
       {"Project  (1 columns) (actual rows=1)",
        "UNION ALL: 1 + 1 rows -> 2 (each arm planned separately; only the first arm's plan is "
        "shown)"}},
      {"SELECT 1 UNION SELECT 1",
       {"Project  (1 columns) (actual rows=1)",
        "UNION: 1 + 1 rows -> 1 (each arm planned separately; only the first arm's plan is "
        "shown)"}},
  };
  for (const auto& c : cases) {
    Result r = run(kFixture, c.sql);
    EXPECT_EQ(r.error, "") << c.sql;
    // The whole list is compared, so an extra or missing line fails as much as a wrong count.
    EXPECT_EQ(r.plan, c.lines) << c.sql;
  }
}

// The budget is LIMIT plus OFFSET, here 5 + 10 = 15, as skipped rows must be produced too. It is
// set only for several relations with a LIMIT, and not when sorting, DISTINCT or grouping needs
// the full input. The sum stops at UINT64_MAX; wrapping around would turn the last case into a
// budget of 9 and lose rows.
TEST(Select, RowBudget) {
  struct {
    const char* sql;
    std::optional<uint64_t> budget;
  } cases[] = {
      {"SELECT 1 FROM t, u LIMIT 5 OFFSET 10", 15},
      {"SELECT 1 FROM t, u LIMIT 5", 5},
      {"SELECT 1 FROM t, u ORDER BY 1 LIMIT 5 OFFSET 10", std::nullopt},
      {"SELECT DISTINCT 1 FROM t, u LIMIT 5 OFFSET 10", std::nullopt},
      {"SELECT 1 FROM t, u GROUP BY 1 LIMIT 5 OFFSET 10", std::nullopt},
      {"SELECT count(*) FROM t, u LIMIT 5 OFFSET 10", std::nullopt},
      {"SELECT 1 FROM t LIMIT 5 OFFSET 10", std::nullopt},
      {"SELECT 1 FROM t, u OFFSET 10", std::nullopt},
      {"SELECT 1 FROM t, u LIMIT 18446744073709551615 OFFSET 10", UINT64_MAX},
  };
  for (const auto& c : cases) {
    FixtureResolver res(kFixture);
    // The inner entry point is called directly because the budget is a field of the plan and does
    // not appear among the printed lines.
    sqlselect::SelectOutput out = sqlselect::execute_inner(sqlselect::parse(c.sql), &res, nullptr);
    EXPECT_EQ(out.plan.row_budget, c.budget) << c.sql;
  }
  // The budget lets the last join stop early; the final LIMIT cuts the rest.
  Result r = run(kFixture, "SELECT t.n, u.id FROM t, u LIMIT 2");
  EXPECT_EQ(flat(r.rows), "1|1;1|3");
  // Index 2 is the join, below Limit and Project. It stops between left rows, not in the middle of
  // one: the first row of t pairs with all 3 rows of u, which already covers the budget of 2, so
  // it reports left=1 and 3 rows.
  EXPECT_EQ(r.plan[2],
            "    -> Nested Loop Cross Join on u (no equality key, left=1, right=3, stopped early) "
            "(actual rows=3)");
}

// The subquery sees the current left row, so for n = 1, 2, 3 it counts the ids 1, 3, 4 of u up to
// n and gives 1, 1, 2. The right count in the plan adds up the rows of the three runs.
TEST(Select, LateralRunsOncePerLeftRow) {
  Result r =
      run(kFixture,
          "SELECT t.n, s.c FROM t, LATERAL (SELECT count(*) AS c FROM u WHERE u.id <= t.n) s");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(flat(r.rows), "1|1;2|1;3|2");
  EXPECT_EQ(r.plan, (std::vector<std::string>{
                        "Project  (2 columns) (actual rows=3)",
                        "  -> Nested Loop Cross Join on (subquery) s (no equality key, left=3, "
                        "right=3) (actual rows=3)",
                        "    -> Seq Scan on t  (actual rows=3)",
                        "    -> Seq Scan on (subquery) s  (actual rows=3)",
                        "LATERAL s: the subquery ran once per left row (3 times)",
                    }));
  // No id equals t.n + 10, so each run is empty and LEFT keeps the row of t with NULL. The column
  // s.y must resolve even though no run ever returned a row.
  r = run(kFixture,
          "SELECT t.n, s.y FROM t LEFT JOIN LATERAL (SELECT y FROM u WHERE u.id = t.n + 10) AS s "
          "ON true");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(flat(r.rows), "1|NULL;2|NULL;3|NULL");
}

// Failures keep the order of a run that reads every row first, then filters,
// then groups: a read failure wins over an earlier filter failure.
class FailingResolver : public FixtureResolver {
 public:
  using FixtureResolver::FixtureResolver;
  // Only "bad" is replaced; other names go to the fixture, so one statement can join a good
  // relation with a failing one. Each call builds a new relation, so the statements sharing this
  // resolver do not affect each other.
  std::unique_ptr<sqlselect::Relation> resolve(const std::string& name) override {
    if (name != "bad") return FixtureResolver::resolve(name);
    struct Bad : sqlselect::Relation {
      // Three rows are served before the fourth read throws. Each has z = 0, so an expression such
      // as 1 / z already fails on the first row, well before the storage does.
      int left = 3;
      std::optional<json::value> next_row() override {
        if (left-- > 0) return json::parse(R"({"z": 0})");
        throw Error("storage read failed");
      }
      // The size is left unknown, as a real count could not foresee the failure.
      std::optional<uint64_t> size_hint() const override { return std::nullopt; }
    };
    return std::make_unique<Bad>();
  }
};

TEST(Select, FailuresEndTheStatement) {
  FailingResolver res(kFixture);
  EXPECT_EQ(run(res, "SELECT * FROM bad").error, "storage read failed");
  // The filter fails on the first row, yet the later read failure must be reported. An executor
  // that filters while it reads has to hold back its own error until the input ends.
  EXPECT_EQ(run(res, "SELECT * FROM bad WHERE 1 / z = 1").error, "storage read failed");
  EXPECT_EQ(run(res, "SELECT count(*) FROM bad GROUP BY 1 / z").error, "storage read failed");
  EXPECT_EQ(run(res, "SELECT * FROM t JOIN bad ON true").error, "storage read failed");
  EXPECT_EQ(run(res, "SELECT count(*) FROM t WHERE n / 0 = 1 GROUP BY 1 / 0").error,
            "division by zero");
  // The failure comes from a subquery inside WHERE and has to reach the caller as the error of the
  // whole statement.
  EXPECT_EQ(run(res, "SELECT * FROM t WHERE (SELECT 1 FROM nope) = 1").error,
            "relation \"nope\" does not exist");
}

// Counts the bytes that the documents of a relation hold at any one time.
class CountingResource : public boost::json::memory_resource {
 public:
  // Bytes allocated and not yet freed.
  size_t live = 0;
  // Highest value that `live` has reached, which is what the memory limits are checked against.
  size_t peak = 0;
  // Bytes ever allocated; never reduced, so it shows how much data passed through.
  size_t total = 0;

 private:
  void* do_allocate(size_t n, size_t align) override {
    live += n;
    total += n;
    // Must follow the increase of `live`, or the newest block would be missing from the peak.
    peak = std::max(peak, live);
    return ::operator new(n, std::align_val_t(align));
  }
  // Subtracts the size that was added on allocation, so `live` returns to zero once everything is
  // freed. Memory from the aligned operator new must go back through the matching aligned delete.
  void do_deallocate(void* p, size_t n, size_t align) override {
    live -= n;
    ::operator delete(p, std::align_val_t(align));
  }
  // Two resources are equal only if they are the same object. Boost.JSON hands storage over
  // between values with equal resources and copies otherwise, so a looser answer would let one
  // resource free, and count, the blocks of another.
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
};

// "big": n documents {"i": i, "k": i % 10}, made as they are read.
class StreamingResolver : public sqlselect::RelationResolver {
 public:
  // The resource is held by reference and must outlive the resolver and each document made through
  // it.
  StreamingResolver(CountingResource& res, uint64_t n) : res_(res), n_(n) {}
  std::unique_ptr<sqlselect::Relation> resolve(const std::string& name) override {
    if (name != "big") return nullptr;
    struct Gen : sqlselect::Relation {
      // Plain members without a value of their own; the resolver sets both before it hands the
      // relation out.
      CountingResource* res;
      uint64_t n, i = 0;
      std::optional<json::value> next_row() override {
        // Nothing is prepared in advance: a document exists only once it is asked for, so the
        // bytes held reflect what the executor keeps.
        if (i == n) return std::nullopt;
        // A storage_ptr made from a raw pointer does not own the resource, so freeing a document
        // leaves the counters in place.
        boost::json::object o{boost::json::storage_ptr(res)};
        o.emplace("i", i);
        o.emplace("k", i % 10);
        ++i;
        // Moving the object keeps it in the counted storage; a copy could land in the default
        // resource and escape the counters.
        return json::value(std::move(o));
      }
      std::optional<uint64_t> size_hint() const override { return n; }
    };
    auto g = std::make_unique<Gen>();
    g->res = &res_;
    g->n = n_;
    return g;
  }

 private:
  CountingResource& res_;
  uint64_t n_;
};

// A grouped or filtered statement should free each document once it has been used. The expected
// values follow from i = 0 to 99999: the sum is 99999 * 100000 / 2 = 4999950000, and the even
// values of i give k = 0, 2, 4, 6, 8 with 10000 rows each, of which HAVING k < 3 keeps two groups.
TEST(Select, GroupingHoldsGroupsNotRows) {
  struct Case {
    const char* sql;
    const char* rows;
    // True when documents can be dropped as they are read; false when the output rows have to be
    // held together.
    bool streams;
  } cases[] = {
      {"SELECT count(*), sum(i), max(k) FROM big", "100000|4999950000|9", true},
      {"SELECT k, count(*) FROM big WHERE i % 2 = 0 GROUP BY k HAVING k < 3", "0|10000;2|10000",
       true},
      {"SELECT count(DISTINCT k) FROM big", "10", true},
      {"SELECT i FROM big WHERE i = 7", "7", true},
      {"SELECT i FROM big LIMIT 1", "0", false},  // every row is an output row
  };
  for (const auto& c : cases) {
    // Declared first and so destroyed last, after the resolver and the result. A new one for each
    // case starts the counters at zero.
    CountingResource res;
    StreamingResolver resolver(res, 100000);
    Result r = run(resolver, c.sql);
    EXPECT_EQ(r.error, "") << c.sql;
    EXPECT_EQ(flat(r.rows), c.rows) << c.sql;
    // More than 10 MiB must have passed through the resource. Without this check a low peak could
    // simply mean that the documents were never counted.
    EXPECT_GT(res.total, size_t{10} << 20) << c.sql;
    if (c.streams) {
      // The limit of 64 KiB leaves room for a few documents at a time, far less than the total
      // above.
      EXPECT_LT(res.peak, size_t{64} << 10) << c.sql;
    } else {
      // The reverse check: LIMIT 1 over one relation sets no row budget, so the rows are held
      // until the limit cuts them. It also shows that the peak does rise when documents are kept.
      EXPECT_GT(res.peak, size_t{5} << 20) << c.sql;
    }
  }
}

}  // namespace
}  // namespace kelm::sqltest
