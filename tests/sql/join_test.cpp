// Joins: key analysis, the strategy rule, and every join statement run with
// the hash join forced and with the nested loop forced, which must give the
// same rows in the same order.
#include "sql/join.h"

#include <gtest/gtest.h>

#include "sql/print.h"
#include "sql_fixture.h"

namespace kelm::sqltest {
namespace {

using sqlplan::Strategy;

// Values that SQL comparison calls equal across kinds: 1, "1", 1.0, "1.0";
// true and "t"; an array and its literal text; an object and its JSON text.
constexpr std::string_view kFixture = R"({
  "a": [{"id": 1, "x": 1, "k": "One"}, {"id": 2, "x": "1", "k": "two"}, {"id": 3, "x": null, "k": "x"},
        {"id": 4, "x": true, "k": "T"}, {"id": 5, "x": [1, 2]}, {"id": 6, "x": {"p": 1}}, {"id": 7, "x": "1.0"},
        {"id": 8, "x": "nan"}, {"id": 9, "x": -0.0}],
  "b": [{"y": 1, "n": "one"}, {"y": "1", "n": "t"}, {"y": null, "n": "z"}, {"y": "t", "n": "q"},
        {"y": "{1,2}", "n": "arr"}, {"y": "{\"p\":1}", "n": "obj"}, {"y": 1.0, "n": "f"}, {"y": "nan"},
        {"y": 0, "n": "zero"}, {"y": "x9"}],
  "c": [{"id": 1, "w": "p"}, {"id": 2, "w": "q"}],
  "e": []
})";

std::string rows_with(Strategy s, std::string_view sql) {
  sqljoin::ForceStrategy force(s);
  Result r = run(kFixture, sql);
  if (!r.error.empty()) return "error: " + r.error;
  return flat(r.rows);
}

TEST(Join, HashJoinAndNestedLoopAgree) {
  struct Case {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT a.id, b.n FROM a JOIN b ON a.x = b.y",
       "1|one;1|t;1|f;2|one;2|t;2|f;4|q;5|arr;6|obj;7|one;7|f;8|NULL;9|zero"},
      {"SELECT a.id, b.n FROM a JOIN b ON b.y = a.x AND a.id < 3", "1|one;1|t;1|f;2|one;2|t;2|f"},
      {"SELECT a.id, b.n FROM a LEFT JOIN b ON a.x = b.y AND b.n <> 't' WHERE a.id <= 3",
       "1|one;1|f;2|one;2|f;3|NULL"},
      {"SELECT a.id, b.n FROM a RIGHT JOIN b ON a.x = b.y AND a.id <= 2",
       "1|one;1|t;1|f;2|one;2|t;2|f;NULL|z;NULL|q;"
       "NULL|arr;NULL|obj;NULL|NULL;NULL|zero;"
       "NULL|NULL"},
      {"SELECT a.id, b.n FROM a FULL JOIN b ON a.x = b.y AND a.id = 1",
       "1|one;1|t;1|f;2|NULL;3|NULL;4|NULL;5|NULL;6|NULL;7|NULL;8|NULL;9|NULL;NULL|z;NULL|q;NULL|"
       "arr;NULL|obj;"
       "NULL|NULL;NULL|zero;NULL|NULL"},
      {"SELECT a.id, c.w FROM a CROSS JOIN c ON a.id = c.id", "1|p;2|q"},
      {"SELECT a.id, c.w FROM a JOIN c ON lower(a.k) = lower(c.w) OR a.id = c.id", "1|p;2|q"},
      {"SELECT a.id, c.w FROM a JOIN c ON lower(a.k) = lower(c.w)", ""},
      {"SELECT a.id, b.n FROM a JOIN b ON lower(a.k) = lower(b.n)", "1|one;4|t"},
      {"SELECT a.id, b.n FROM a JOIN b ON a.x = b.y AND a.id > b.y",
       "2|one;2|t;2|f;7|one;7|f;9|zero"},
      {"SELECT a.id, b.n, c.w FROM a JOIN b ON a.x = b.y JOIN c ON c.id = a.id",
       "1|one|p;1|t|p;1|f|p;2|one|q;2|t|q;2|f|q"},
      {"SELECT a.id FROM a LEFT JOIN e ON a.id = e.id WHERE a.id < 3", "1;2"},
      {"SELECT a.id, b.n FROM a JOIN b ON a.x = b.y LIMIT 2", "1|one;1|t"},
      {"SELECT a.id, b.n FROM a JOIN b ON a.x = b.y WHERE b.n = 'f' LIMIT 2", "1|f;2|f"},
      {"SELECT a.id, b.n FROM a JOIN b ON (a.id, 1) IS NULL", "error: "},
      // More left rows than the hash join reads ahead at a time.
      {"SELECT g.a, c.w FROM generate_series(1, 40) AS g(a) JOIN c ON g.a % 20 = c.id",
       "1|p;2|q;21|p;22|q"},
      {"SELECT g.a, c.w FROM generate_series(1, 40) AS g(a) LEFT JOIN c ON g.a % 20 = c.id "
       "WHERE g.a > 37 OR c.w IS NOT NULL",
       "1|p;2|q;21|p;22|q;38|NULL;39|NULL;40|NULL"},
  };
  for (const auto& c : cases) {
    std::string hash = rows_with(Strategy::HashJoin, c.sql);
    std::string loop = rows_with(Strategy::NestedLoop, c.sql);
    EXPECT_EQ(hash, loop) << c.sql;
    if (std::string_view(c.rows) != "error: ") {
      EXPECT_EQ(loop, c.rows) << c.sql;
    }
  }
}

// Whatever a join evaluates ahead of time or holds back, a failing statement
// fails with the error of the first row, in the order rows are made, that
// fails, and the join's own errors come before the select list's.
TEST(Join, FailuresComeInRowOrder) {
  const char* kDivision = "division by zero";
  const char* kFormat = "format(): unsupported conversion %q";
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      // The select list fails on a1, the join itself on a2.
      {"SELECT format('%q', a.k) FROM a JOIN c ON a.id = c.id AND 1 / (a.id - 2) > -100",
       kDivision},
      {"SELECT format('%q', a.k) FROM a JOIN c ON a.id = c.id", kFormat},
      // The left key fails on a5, the rest of ON on a1 (whose key meets c1).
      {"SELECT a.id FROM a JOIN c ON (a.id - 1) / (a.id - 5) + 1 = c.id AND format('%q', c.w) = ''",
       kFormat},
      {"SELECT a.id FROM a JOIN c ON (a.id - 1) / (a.id - 1) = c.id AND format('%q', c.w) = ''",
       kDivision},
      // The same past the rows read ahead at once: ON fails on 21, the key on 30.
      {"SELECT g.a FROM generate_series(1, 40) AS g(a) JOIN c "
       "ON g.a % 20 + 0 * (1 / (g.a - 30)) = c.id AND (g.a < 20 OR format('%q', c.w) = '')",
       kFormat},
      {"SELECT g.a FROM generate_series(1, 40) AS g(a) JOIN c "
       "ON g.a % 20 + 0 * (1 / (g.a - 30)) = c.id AND (g.a < 25 OR format('%q', c.w) = '')",
       kDivision},
  };
  for (const auto& c : cases) {
    for (Strategy s : {Strategy::HashJoin, Strategy::NestedLoop}) {
      EXPECT_EQ(rows_with(s, c.sql), std::string("error: ") + c.error)
          << c.sql << " " << sqlplan::strategy_text(s);
    }
  }
}

TEST(Join, ForcedStrategyShowsInThePlan) {
  for (Strategy s : {Strategy::HashJoin, Strategy::NestedLoop}) {
    sqljoin::ForceStrategy force(s);
    Result r = run(kFixture, "SELECT a.id FROM a JOIN c ON a.id = c.id");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.plan[1], std::string("  -> ") + std::string(sqlplan::strategy_text(s)) +
                             " Inner Join on c (1 hash key, left=9, right=2) (actual rows=2)");
  }
  // Without keys a join always loops.
  sqljoin::ForceStrategy force(Strategy::HashJoin);
  Result r = run(kFixture, "SELECT a.id FROM a JOIN c ON a.id > c.id");
  EXPECT_EQ(r.plan[1].substr(0, 16), "  -> Nested Loop");
}

TEST(Join, StrategyRule) {
  using sqljoin::choose_strategy;
  EXPECT_EQ(choose_strategy(0, 1000, 1000), Strategy::NestedLoop);
  EXPECT_EQ(choose_strategy(1, std::nullopt, 1), Strategy::HashJoin);
  EXPECT_EQ(choose_strategy(1, std::nullopt, 0), Strategy::NestedLoop);
  EXPECT_EQ(choose_strategy(1, 3, 21), Strategy::NestedLoop);
  EXPECT_EQ(choose_strategy(1, 3, 22), Strategy::HashJoin);
  EXPECT_EQ(choose_strategy(1, 8, 8), Strategy::NestedLoop);
  EXPECT_EQ(choose_strategy(2, 5, 13), Strategy::HashJoin);
  EXPECT_EQ(choose_strategy(1, 0, 1000), Strategy::NestedLoop);
}

TEST(Join, EqualityKeysOfOn) {
  struct Case {
    const char* on;
    size_t keys;
    const char* first_left;  // printed form of the first pair's left key
  } cases[] = {
      {"a.x = b.y", 1, "a.x"},
      {"b.y = a.x", 1, "a.x"},
      {"a.x = b.y AND a.z > b.w", 1, "a.x"},
      {"a.x = b.y AND A.z = B.w", 2, "a.x"},
      {"lower(a.n) = lower(b.n)", 1, "lower(a.n)"},
      {"concat(a.n, 'x') = b.n", 0, ""},
      {"a.x = b.y OR a.z = b.w", 0, ""},
      {"x = b.x", 0, ""},
      {"a.x = 1", 0, ""},
      {"a.x + b.y = b.z", 0, ""},
      {"c.x = b.y", 0, ""},
      {"(SELECT 1) = b.y", 0, ""},
  };
  for (const auto& c : cases) {
    sqlselect::Select s = sqlselect::parse(std::string("SELECT 1 FROM a JOIN b ON ") + c.on);
    auto keys = sqljoin::hash_keys(&*s.joins[0].on, {"a"}, "b");
    ASSERT_EQ(keys.size(), c.keys) << c.on;
    if (c.keys > 0) {
      EXPECT_EQ(sqlselect::to_string(keys[0].left), c.first_left) << c.on;
    }
  }
  EXPECT_TRUE(sqljoin::hash_keys(nullptr, {"a"}, "b").empty());
}

TEST(Join, LateralActsAsInnerOrLeft) {
  const char* lateral = "LATERAL (SELECT c.w FROM c WHERE c.id = a.id) AS s ON true";
  auto rows = [&](const char* kind) {
    Result r = run(kFixture, std::string("SELECT a.id, s.w FROM a ") + kind + " JOIN " + lateral +
                                 " WHERE a.id < 4");
    return r.error.empty() ? flat(r.rows) : r.error;
  };
  EXPECT_EQ(rows("INNER"), "1|p;2|q");
  EXPECT_EQ(rows("RIGHT"), "1|p;2|q");
  EXPECT_EQ(rows("LEFT"), "1|p;2|q;3|NULL");
  EXPECT_EQ(rows("FULL"), "1|p;2|q;3|NULL");
}

}  // namespace
}  // namespace kelm::sqltest
