// Push-down: which WHERE conjuncts go to one relation and the notes of those
// that stay above the joins; the KELMQL text of pushed conjuncts, checked by
// running every statement with and without it over tricky documents.
#include "sql/pushdown.h"

#include <gtest/gtest.h>

#include "kelmql/parser.h"
#include "kelmql/rows.h"
#include "sql/join.h"
#include "sql/print.h"
#include "sql_fixture.h"

namespace kelm::sqltest {
namespace {

// A conjunct ends up either pushed under its binding or retained with a note, in WHERE order. The
// last case has no join, so it yields neither. When several reasons apply one is reported:
// concat(a.x, count(*)) is noted for its aggregate, though concat alone is noted as not known to
// be pure.
TEST(Pushdown, Analysis) {
  struct Case {
    const char* sql;
    std::vector<std::string> notes;
    std::map<std::string, std::vector<std::string>>
        pushed;  // lower-case binding -> printed conjuncts
  } cases[] = {
      {"SELECT 1 FROM a JOIN b ON a.id = b.aid WHERE a.x = 1 AND b.y = 2",
       {},
       {{"a", {"(a.x = 1)"}}, {"b", {"(b.y = 2)"}}}},
      {"SELECT 1 FROM a LEFT JOIN b ON a.id = b.aid WHERE a.x = 1 AND b.y = 2",
       {"Filter retained above join: predicate references nullable side of an outer join (b)"},
       {{"a", {"(a.x = 1)"}}}},
      {"SELECT 1 FROM a RIGHT JOIN b ON true WHERE a.x = 1 AND b.y = 2",
       {"Filter retained above join: predicate references nullable side of an outer join (a)"},
       {{"b", {"(b.y = 2)"}}}},
      {"SELECT 1 FROM a FULL JOIN b ON true WHERE a.x = 1 AND b.y = 2",
       {"Filter retained above join: predicate references nullable side of an outer join (a)",
        "Filter retained above join: predicate references nullable side of an outer join (b)"},
       {}},
      {"SELECT 1 FROM a JOIN b ON true WHERE x = 1",
       {"Filter retained above join: unqualified column cannot be attributed to a relation"},
       {}},
      {"SELECT 1 FROM a JOIN b ON true WHERE a.x = b.y AND 1 = 1 AND c.x = 1",
       {"Filter retained above join: spans more than one relation",
        "Filter retained above join: predicate reads no column",
        "Filter retained above join: references an unknown relation"},
       {}},
      {"SELECT 1 FROM a JOIN b ON true WHERE concat(a.x, 'y') = 'zy' AND lower(a.x) = 'q'",
       {"Filter retained above join: calls a function not known to be pure"},
       {{"a", {"(lower(a.x) = 'q')"}}}},
      {"SELECT 1 FROM a JOIN b ON true WHERE concat(a.x, count(*)) = 'z'",
       {"Filter retained above join: contains an aggregate"},
       {}},
      {"SELECT 1 FROM a JOIN b ON true WHERE a.x IN (SELECT 1) AND b.* IS NULL",
       {"Filter retained above join: contains a subquery",
        "Filter retained above join: contains `*`"},
       {}},
      {"SELECT 1 FROM a JOIN b ON true WHERE A.x = 1", {}, {{"a", {"(A.x = 1)"}}}},
      {"SELECT 1 FROM a WHERE a.x = 1", {}, {}},
  };
  for (const auto& c : cases) {
    sqlselect::Select s = sqlselect::parse(c.sql);
    // Bindings are listed in FROM order, the first item and then each join, which is how the
    // analysis learns which names a qualifier may refer to.
    std::vector<std::string> bindings;
    if (s.from) bindings.push_back(s.from->binding());
    for (const auto& j : s.joins) bindings.push_back(j.table.binding());
    sqlpush::Pushdown pd = sqlpush::analyse(s, bindings);
    EXPECT_EQ(pd.retained, c.notes) << c.sql;
    // Expressions are compared by their printed text. The key is the lower-case binding while the
    // text keeps the spelling of the statement, so A.x = 1 is found under "a" as "(A.x = 1)".
    std::map<std::string, std::vector<std::string>> pushed;
    for (const auto& [b, exprs] : pd.by_binding) {
      for (const auto& e : exprs) pushed[b].push_back(sqlselect::to_string(e));
    }
    EXPECT_EQ(pushed, c.pushed) << c.sql;
  }
  // Lookup by binding ignores case, and a relation with nothing pushed gives a null pointer, not
  // an empty list, so callers must test for it.
  sqlselect::Select s = sqlselect::parse("SELECT 1 FROM a JOIN b ON true WHERE A.x = 1");
  sqlpush::Pushdown pd = sqlpush::analyse(s, {"a", "b"});
  ASSERT_NE(pd.for_binding("a"), nullptr);
  ASSERT_NE(pd.for_binding("A"), nullptr);
  EXPECT_EQ(pd.for_binding("b"), nullptr);
}

TEST(Pushdown, NullableBindings) {
  auto nullable = [](const char* sql) { return sqlpush::nullable_bindings(sqlselect::parse(sql)); };
  EXPECT_EQ(nullable("SELECT 1 FROM a JOIN b ON true"), std::vector<std::string>{});
  // LEFT makes its right side nullable, which adds b. RIGHT then makes everything to its left
  // nullable, which adds a; b is already listed and is not repeated. The names come back in lower
  // case.
  EXPECT_EQ(nullable("SELECT 1 FROM a LEFT JOIN B ON true RIGHT JOIN c ON true"),
            (std::vector<std::string>{"b", "a"}));
  // FULL makes both of its sides nullable, but the comma item c that follows it stays out of the
  // list.
  EXPECT_EQ(nullable("SELECT 1 FROM a FULL JOIN b ON true, c"),
            (std::vector<std::string>{"b", "a"}));
}

// The documents of t: values that loose SQL comparison and strict KELMQL
// comparison could judge differently.
constexpr std::string_view kFixture = R"({"t": [
  {"s": "abc"}, {"s": "ABC"}, {"s": 5}, {"s": "5"}, {"s": 5.0}, {"s": true}, {"s": "t"}, {"s": [1, 2]},
  {"s": "{1,2}"}, {"s": {"a": 1}}, {"s": "{\"a\":1}"}, {"s": null}, {}, {"s": "a\"b\\c"}, {"s": "x y"},
  {"s": "abc", "a.b": "abc", "WHERE": "abc", "_valid_from": "abc", "_id": "abc"}
]})";

// Reads t as the front end does when it pushes: the conjuncts that translate
// go to the query language, which filters the documents before the
// evaluator sees them.
class KelmqlResolver : public FixtureResolver {
 public:
  KelmqlResolver(std::string_view fixture, std::string predicate)
      : FixtureResolver(fixture), predicate_(std::move(predicate)) {}
  // Wraps the fixture's relation in a filtered one. A null result or an empty predicate passes
  // straight through, so statements with nothing to push read the plain fixture.
  std::unique_ptr<sqlselect::Relation> resolve(const std::string& name) override {
    auto rel = FixtureResolver::resolve(name);
    if (!rel || predicate_.empty()) return rel;
    // The relation is drained first because the query runs over a vector of documents that it
    // takes over.
    std::vector<json::value> docs;
    while (auto d = rel->next_row()) docs.push_back(std::move(*d));
    // The table name and the predicate are pasted into query text and parsed again, so this also
    // checks that the pushed text is valid KELMQL, quoting and escapes included.
    kelmql::Query q = kelmql::parse("FROM " + name + " WHERE " + predicate_);
    return std::make_unique<sqlselect::VecRelation>(kelmql::query_rows(q, std::move(docs)));
  }

 private:
  // KELMQL conjuncts already joined by AND; empty when none could be translated.
  std::string predicate_;
};

// Pushing may drop only documents that the WHERE clause would reject anyway. The statement keeps
// its whole WHERE clause in both runs, so a pushed filter that lets too much through does no harm,
// but one that drops too much shows up as a missing row.
TEST(Pushdown, KelmqlTextKeepsEveryRowTheEvaluatorKeeps) {
  struct Case {
    const char* where;
    const char* kelmql;  // "" when nothing may be pushed
  } cases[] = {
      {"t.s = 'abc'", "s = \"abc\""},
      {"s = 'abc'", "s = \"abc\""},
      {"'abc' = t.s", "s = \"abc\""},
      {"T.s = 'a\"b\\c'", "s = \"a\\\"b\\\\c\""},
      {"s IN ('abc', 'ABC', 'x y')", "s IN (\"abc\", \"ABC\", \"x y\")"},
      {"s = 'abc' OR s = 'ABC'", "(s = \"abc\" OR s = \"ABC\")"},
      {"(s = 'abc' OR s = 'ABC') AND s IN ('abc')", "(s = \"abc\" OR s = \"ABC\")|s IN (\"abc\")"},
      {"_id = 'abc'", "_id = \"abc\""},
      // Loose comparisons the query language would decide differently.
      {"s = '5'", ""},
      {"s = 5", ""},
      {"s = '5.0'", ""},
      {"s = 't'", ""},
      {"s = true", ""},
      {"s = '{1,2}'", ""},
      {"s = '{\"a\":1}'", ""},
      {"s IN ('abc', '5')", ""},
      {"s NOT IN ('abc')", ""},
      {"s <> 'abc'", ""},
      {"s LIKE 'a%'", ""},
      {"s IS NULL", ""},
      {"s = NULL", ""},
      {"s = 'abc' OR s = 5", ""},
      {"upper(s) = 'ABC'", ""},
      // Names that are not one plain word of the query language.
      {"\"a.b\" = 'abc'", ""},
      {"\"WHERE\" = 'abc'", ""},
      {"_valid_from = 'abc'", ""},
      {"\"s\" = 'abc\" OR \"x\" = \"y'", "s = \"abc\\\" OR \\\"x\\\" = \\\"y\""},
      {"u.s = 'abc'", ""},
  };
  for (const auto& c : cases) {
    std::string sql = std::string("SELECT * FROM t WHERE ") + c.where;
    sqlselect::Select s = sqlselect::parse(sql);
    std::vector<const sqlselect::Expr*> parts;
    // Only the top-level ANDs are split. An OR stays a single part, so it is translated whole or
    // not at all: s = 'abc' OR s = 5 pushes nothing, because its second half cannot be.
    sqljoin::conjuncts(*s.where, parts);
    std::string texts, predicate;
    for (const auto* p : parts) {
      auto k = sqlpush::to_kelmql_predicate(*p, "t", false);
      // A conjunct without a translation is skipped, not treated as a failure, since the evaluator
      // still applies it.
      if (!k) continue;
      // The bar marks where one conjunct ends, which the expected text needs, while the predicate
      // that really runs uses AND. The case with (s = 'abc' OR s = 'ABC') AND s IN ('abc')
      // therefore expects two texts around one bar.
      if (!texts.empty()) texts += '|';
      texts += *k;
      if (!predicate.empty()) predicate += " AND ";
      predicate += *k;
    }
    EXPECT_EQ(texts, c.kelmql) << c.where;
    KelmqlResolver pushed(kFixture, predicate);
    Result with = run(pushed, sql);
    Result without = run(kFixture, sql);
    EXPECT_EQ(with.error, without.error) << c.where;
    EXPECT_EQ(flat(with.rows), flat(without.rows)) << c.where;
  }
}

// The keys a read may leave out of its documents: a name used anywhere
// (subqueries, ORDER BY, HAVING, set arms) is kept for the relations it may
// read; a `*` that is not count's keeps every key.
TEST(Pushdown, KeysRead) {
  using R = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Reads are listed one by one, with keys in order of first use. Both arms of the UNION read a,
  // so a appears twice, each time with x and y. In the second case s.y names a subquery, so y goes
  // to both a and b, while A.z goes to a alone.
  const std::pair<const char*, std::optional<R>> cases[] = {
      {"SELECT o._id, o.qty, c.name FROM orders o JOIN customers c ON o.cust = c._id",
       R{{"orders", {"_id", "qty", "cust"}}, {"customers", {"name", "_id"}}}},
      // Unqualified names and names of no named item's binding go to every read.
      {"SELECT x, s.y, A.z FROM a JOIN (SELECT 1) s ON true JOIN b ON b.k = a.k",
       R{{"a", {"x", "y", "z", "k"}}, {"b", {"x", "y", "k"}}}},
      {"SELECT count(*) FROM a WHERE x = 1", R{{"a", {"x"}}}},
      {"SELECT g, sum(v) FROM a GROUP BY g HAVING min(w) > 1 ORDER BY 2",
       R{{"a", {"g", "v", "w"}}}},
      // A correlated column counts for the outer item, whatever level it is read at.
      {"SELECT (SELECT max(b.y) FROM b WHERE b.k = a.k) FROM a AS a ORDER BY a.z",
       R{{"b", {"y", "k"}}, {"a", {"k", "z"}}}},
      {"SELECT x FROM a UNION SELECT y[1] FROM a", R{{"a", {"x", "y"}}, {"a", {"x", "y"}}}},
      {"SELECT count(*) + 1 FROM public.a", R{{"public.a", {}}}},
      {"SELECT * FROM a", std::nullopt},
      {"SELECT a.* FROM a JOIN b ON a.k = b.k", std::nullopt},
      {"SELECT x FROM a WHERE EXISTS (SELECT * FROM b)", std::nullopt},
      {"SELECT x FROM (SELECT * FROM a) s", std::nullopt},
  };
  for (const auto& [sql, want] : cases) {
    auto got = sqlpush::keys_read(sqlselect::parse(sql));
    std::optional<R> flat;
    // Creating the list even when no read follows keeps two answers apart: an empty key list, as
    // for count(*), means no key is needed, while nullopt means every key must be kept.
    if (got) {
      flat.emplace();
      for (auto& r : *got) flat->emplace_back(r.name, r.keys);
    }
    EXPECT_EQ(flat, want) << sql;
  }
}

TEST(Pushdown, QualifiersAndSeveralRelations) {
  sqlselect::Select s = sqlselect::parse("SELECT 1 FROM t WHERE x = 'a'");
  EXPECT_EQ(sqlpush::to_kelmql_predicate(*s.where, "t", false), "x = \"a\"");
  // With several relations in play an unqualified x could belong to another one, so the last
  // argument makes a qualifier compulsory.
  EXPECT_EQ(sqlpush::to_kelmql_predicate(*s.where, "t", true), std::nullopt);
  s = sqlselect::parse("SELECT 1 FROM t WHERE b.x = 'a'");
  // A qualifier naming another relation blocks the translation. One that matches, ignoring case,
  // is dropped from the text, because the query reads a single relation.
  EXPECT_EQ(sqlpush::to_kelmql_predicate(*s.where, "a", true), std::nullopt);
  EXPECT_EQ(sqlpush::to_kelmql_predicate(*s.where, "B", true), "x = \"a\"");
}

TEST(Pushdown, ExecutorPushDownNeverChangesRows) {
  // The column x holds a number, the same number as text, null and nothing at all, so a pushed
  // comparison that treats these differently from the evaluator changes the rows.
  constexpr std::string_view fixture = R"({
    "a": [{"id": 1, "x": 1}, {"id": 2, "x": "1"}, {"id": 3, "x": null}, {"id": 4}],
    "b": [{"aid": 1, "y": 2}, {"aid": 2, "y": "2"}, {"aid": 5, "y": 2}]
  })";
  const char* statements[] = {
      "SELECT a.id, b.y FROM a JOIN b ON a.id = b.aid WHERE a.x = 1 AND b.y = 2",
      "SELECT a.id, b.y FROM a LEFT JOIN b ON a.id = b.aid WHERE b.y IS NULL",
      "SELECT a.id, b.y FROM a RIGHT JOIN b ON a.id = b.aid WHERE a.x IS NULL AND b.y = '2'",
      "SELECT a.id, b.y FROM a FULL JOIN b ON a.id = b.aid WHERE a.id IS NULL OR b.aid IS NULL",
      "SELECT a.id, b.y FROM a, b WHERE a.x = 1 AND b.y = 2 AND 1 / a.id > 0",
      "SELECT a.id FROM a, LATERAL (SELECT 1 AS one) s WHERE s.one = 1 AND a.id > 2",
  };
  for (const char* sql : statements) {
    Result with = run(fixture, sql);
    // Built after the first run and scoped to the loop body, so the first run of each statement
    // pushes and the second does not. Moving it up would compare two runs without push-down.
    sqlselect::DisablePushdown off;
    Result without = run(fixture, sql);
    // Without this check, two runs that fail alike and return no rows would count as equal.
    EXPECT_EQ(with.error, "") << sql;
    EXPECT_EQ(flat(with.rows), flat(without.rows)) << sql;
  }
}

}  // namespace
}  // namespace kelm::sqltest
