// Column resolution and subqueries inside whole statements: the evaluator's
// reading of rows and enclosing rows, and subqueries run through the executor.
#include <gtest/gtest.h>

#include "sql_fixture.h"

namespace kelm::sqltest {
namespace {

constexpr std::string_view kFixture = R"({
  "a": [{"x": 1, "k": 1}, {"x": 2, "k": 2}],
  "b": [{"x": 10, "y": 5, "k": 1}],
  "t": [{"x": 1}, {"x": 2}],
  "e": []
})";

TEST(SqlEvalQuery, ColumnsAndSubqueries) {
  struct Case {
    const char* sql;
    std::string want;  // flat rows, or "error:" and the message
  } cases[] = {
      {"SELECT x, y, z FROM a JOIN b ON a.k = b.k", "1|5|NULL"},
      {"SELECT b.x FROM a LEFT JOIN b ON a.k = b.k ORDER BY a.k", "10;NULL"},
      {"SELECT c.x FROM a", "error:no table or alias named \"c\" in this query"},
      {"SELECT A.x, a.X FROM a WHERE k = 1", "1|NULL"},
      {"SELECT (SELECT y FROM b WHERE b.k = a.k) FROM a ORDER BY k", "5;NULL"},
      // The inner row lacks k: the enclosing row's k is read.
      {"SELECT (SELECT k FROM t WHERE t.x = 1) FROM a ORDER BY k", "1;2"},
      // The binding a exists in the inner row: it decides, though it lacks k.
      {"SELECT (SELECT a.k FROM t AS a WHERE a.x = 1) FROM a ORDER BY k", "NULL;NULL"},
      {"SELECT (SELECT x FROM t)",
       "error:more than one row returned by a subquery used as an expression (2 rows)"},
      {"SELECT (SELECT x FROM e)", "NULL"},
      {"SELECT (SELECT x, x FROM e)",
       "error:a subquery used as an expression must return exactly one column, this one returns "
       "2"},
      {"SELECT x FROM a WHERE x IN (SELECT x FROM t WHERE x > 1)", "2"},
      {"SELECT x FROM a WHERE x NOT IN (SELECT x FROM t WHERE x > 1)", "1"},
      {"SELECT ARRAY(SELECT x FROM t ORDER BY x DESC)", "{2,1}"},
      {"SELECT x FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "1"},
      {"SELECT 1 = ANY(SELECT x FROM t), 3 = ALL(SELECT x FROM e)", "t|t"},
  };
  for (const auto& c : cases) {
    Result r = run(kFixture, c.sql);
    std::string got = r.error.empty() ? flat(r.rows) : "error:" + r.error;
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

TEST(SqlEvalQuery, SubqueryRunsAgainPerRow) {
  FixtureResolver res(kFixture);
  Result r = run(res, "SELECT (SELECT count(*) FROM b) FROM a");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(flat(r.rows), "1;1");
  EXPECT_EQ(res.calls, 3);  // a once, b once per row of a
}

}  // namespace
}  // namespace kelm::sqltest
