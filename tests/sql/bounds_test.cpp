// The evaluator under a statement's bounds: what joins, sorts, groups,
// aggregates and set operations hold is charged to the guard, so a statement
// that would hold more than the budget stops with OverBudget early instead
// of growing; a stop set from outside ends the statement at its next row.
#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/statement_guard.h"
#include "sql_fixture.h"

namespace kelm::sqltest {
namespace {

// What running `sql` under `guard` ends with: "ok" or the error kind's name.
std::string outcome(StatementGuard& guard, std::string_view sql) {
  FixtureResolver res(R"({"t": [{"n": 1}, {"n": 2}, {"n": 3}]})");
  res.guard = &guard;
  try {
    sqlselect::execute_inner(sqlselect::parse(sql), &res, nullptr);
    return "ok";
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::OverBudget) return "over budget";
    if (e.kind() == ErrorKind::Cancelled) return "cancelled";
    return e.what();
  }
}

TEST(SqlBounds, StatementsThatWouldHoldTooMuchStopEarly) {
  const std::string kilo(1000, 'x');
  const struct {
    std::string sql;
    const char* want;
  } cases[] = {
      {"SELECT count(*) FROM generate_series(1,1000) a, generate_series(1,1000) b", "over budget"},
      {"SELECT * FROM generate_series(1,100000) a, t ORDER BY 1 DESC LIMIT 5", "over budget"},
      {"SELECT a FROM generate_series(1,100000) a ORDER BY a DESC", "over budget"},
      {"SELECT length(string_agg('" + kilo + "', ',')) FROM generate_series(1,10000)",
       "over budget"},
      {"SELECT array_agg(a) FROM generate_series(1,1000000) a", "over budget"},
      {"SELECT count(DISTINCT a) FROM generate_series(1,1000000) AS g(a)", "over budget"},
      {"SELECT a, count(*) FROM generate_series(1,1000000) AS g(a) GROUP BY a", "over budget"},
      {"SELECT a FROM generate_series(1,100000) a EXCEPT SELECT 1", "over budget"},
      {"SELECT g.a, t.n FROM generate_series(1,100000) AS g(a) JOIN t ON true", "over budget"},
      // What streams past holds nothing: counted rows, small groups, a join
      // within the budget.
      {"SELECT count(*) FROM generate_series(1,100000) a", "ok"},
      {"SELECT count(*) FROM generate_series(1,20000) AS g(a) GROUP BY a % 10", "ok"},
      {"SELECT count(*) FROM t a, t b, t c", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    StatementGuard guard(StatementLimits{.memory_bytes = 1 << 20});
    EXPECT_EQ(outcome(guard, c.sql), c.want);
  }
}

TEST(SqlBounds, AStopFromOutsideEndsTheStatement) {
  std::atomic<bool> gone{true};
  StatementGuard guard(StatementLimits{}, &gone);
  EXPECT_EQ(outcome(guard, "SELECT count(*) FROM generate_series(1,10) a"), "cancelled");
  StatementGuard timed(StatementLimits{.timeout = std::chrono::milliseconds(1)});
  EXPECT_EQ(outcome(timed, "SELECT count(*) FROM generate_series(1,1000000) a, t"), "cancelled");
}

}  // namespace
}  // namespace kelm::sqltest
