/*
 * Checks what the parser builds from query text and the exact messages it gives when it refuses.
 * Predicate trees are flattened to a line by show, so the tests can compare shape, precedence and
 * negation as plain strings, and error_of does the same for failures. The remaining tests read the
 * fields of Query directly. The limit tests at the end cover nesting depth, long flat lists, and
 * copying and destroying deep trees.
 */
#include "kelmql/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/json.h"

using kelm::kelmql::AggKind;
using kelm::kelmql::CmpOp;
using kelm::kelmql::parse;
using kelm::kelmql::Pred;
using kelm::kelmql::Query;

namespace {

// Gives the message of a failed parse, or the marker "<parsed>" when nothing was thrown, so that a
// table can list accepted and refused queries side by side.
std::string error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const kelm::Error& e) {
    // Each parse error must carry a single entry in its chain, which means nothing on the way out
    // may wrap it with further context. The check runs for every message case that goes through
    // this helper.
    EXPECT_EQ(e.chain().size(), 1u) << text;
    return e.what();
  }
  return "<parsed>";
}

// A compact text form of a predicate tree, to compare shapes in one line.
std::string show(const Pred& p) {
  using K = Pred::Kind;
  // Calls show again for each child, so parentheses in the output mark real And and Or nodes and
  // not the brackets of the query. The separator is put before every item except the first.
  auto list = [](const std::vector<Pred>& ps, const char* sep) {
    std::string s = "(";
    for (size_t i = 0; i < ps.size(); ++i) s += (i ? sep : "") + show(ps[i]);
    return s + ")";
  };
  // Only the In, Between, Like, Regex and IsNull forms print this mark. A comparison carries its
  // negation in the operator itself, as with `!=`, and a NOT in front of a predicate is a node of
  // its own.
  std::string neg = p.negated ? "!" : "";
  switch (p.kind) {
    case K::Cmp:
      // Query numbers are held as doubles, so `a = 1` shows as `a=1.0`; the expected strings rely
      // on that.
      return p.field + std::string(kelm::kelmql::cmp_op_text(p.op)) +
             kelm::json::to_string(p.value);
    case K::In: {
      std::string s = p.field + neg + "IN[";
      for (auto& v : p.values) s += kelm::json::to_string(v) + ";";
      return s + "]";
    }
    case K::Between:
      return p.field + neg + "BETWEEN[" + kelm::json::to_string(p.lo) + ";" +
             kelm::json::to_string(p.hi) + "]";
    case K::Like:
      return p.field + neg + (p.case_insensitive ? "ILIKE[" : "LIKE[") + p.pattern + "]";
    case K::Regex:
      return p.field + neg + (p.case_insensitive ? "~*[" : "~[") + p.pattern + "]";
    case K::IsNull:
      return p.field + neg + "ISNULL";
    case K::And:
      return list(p.children, " & ");
    case K::Or:
      return list(p.children, " | ");
    case K::Not:
      // A Not node has its operand as child 0, and at() throws if a tree was built without one.
      return "NOT " + show(p.children.at(0));
  }
  return "?";
}

std::string where_of(std::string_view text) {
  Query q = parse(text);
  return q.where ? show(*q.where) : "<none>";
}

}  // namespace

TEST(Parser, Clauses) {
  // One query with nearly every clause, all in lower case, to show that keywords match in any
  // case. The sort key `n` has no direction and is followed at once by `limit`, so the parser must
  // see that the next word starts a new clause.
  Query q = parse(
      "from orders where status = \"open\" order by total desc, _id asc, n limit 10 offset 5 "
      "as of 42 valid as of \"2024-01-01\" search \"Alice\" trace caused_by reverse "
      "traverse follows having count > 1");
  EXPECT_EQ(q.collection, "orders");
  EXPECT_EQ(show(*q.where), "status=\"open\"");
  ASSERT_EQ(q.order_by.size(), 3u);
  EXPECT_EQ(q.order_by[0].field, "total");
  EXPECT_TRUE(q.order_by[0].desc);
  // An explicit ASC and a missing direction give the same result, ascending.
  EXPECT_FALSE(q.order_by[1].desc);
  EXPECT_FALSE(q.order_by[2].desc);
  EXPECT_EQ(q.limit, 10u);
  EXPECT_EQ(q.offset, 5u);
  EXPECT_EQ(q.as_of, 42u);
  EXPECT_EQ(q.valid_at, "2024-01-01");
  EXPECT_EQ(q.search, "Alice");
  EXPECT_EQ(q.trace, "caused_by");
  EXPECT_TRUE(q.reverse);
  EXPECT_EQ(q.traverse, "follows");
  EXPECT_EQ(show(*q.having), "count>1.0");
  // HAVING on its own does not create an aggregate, even when it names `count`.
  EXPECT_FALSE(q.aggregate);
}

TEST(Parser, DefaultsAndKeywordNames) {
  Query q = parse("FROM _kelm.collections");
  EXPECT_EQ(q.collection, "_kelm.collections");
  EXPECT_FALSE(q.where || q.limit || q.offset || q.as_of || q.valid_at || q.search || q.trace ||
               q.traverse || q.aggregate || q.having);
  EXPECT_FALSE(q.reverse);
  // A keyword standing for a name keeps its raw text.
  q = parse("FROM Count WHERE count > 1 ORDER BY Desc DESC TRAVERSE Limit");
  EXPECT_EQ(q.collection, "Count");
  EXPECT_EQ(show(*q.where), "count>1.0");
  // In `ORDER BY Desc DESC` the first word stands where a field is due and is taken as a name, and
  // only the second one is read as the direction.
  EXPECT_EQ(q.order_by[0].field, "Desc");
  EXPECT_TRUE(q.order_by[0].desc);
  EXPECT_EQ(q.traverse, "Limit");
}

TEST(Parser, RepeatsReplaceOrCombine) {
  // Repeated WHERE and HAVING clauses are joined with AND, and repeated ORDER BY clauses append
  // their keys, so `a` stays the first sort key. For LIMIT and TRACE the last one given wins.
  Query q = parse(
      "FROM c WHERE a = 1 WHERE b = 2 ORDER BY a ORDER BY b DESC LIMIT 1 LIMIT 2 "
      "TRACE x REVERSE TRACE y HAVING count > 1 HAVING value < 3");
  EXPECT_EQ(show(*q.where), "(a=1.0 & b=2.0)");
  ASSERT_EQ(q.order_by.size(), 2u);
  EXPECT_TRUE(q.order_by[1].desc);
  EXPECT_EQ(q.limit, 2u);
  EXPECT_EQ(q.trace, "y");
  EXPECT_TRUE(q.reverse);  // REVERSE once given stays set
  EXPECT_EQ(show(*q.having), "(count>1.0 & value<3.0)");
}

// GROUP BY without a function means a count for each group. In `MAX count` the keyword after the
// function is read as the field name, while a COUNT after the group key is the function and has no
// field.
TEST(Parser, Aggregates) {
  struct Case {
    std::string_view text;
    std::optional<std::string> group, field;
    AggKind kind;
  } cases[] = {
      {"FROM c COUNT", std::nullopt, std::nullopt, AggKind::Count},
      {"FROM c SUM price", std::nullopt, "price", AggKind::Sum},
      {"FROM c avg n", std::nullopt, "n", AggKind::Avg},
      {"FROM c GROUP BY k", "k", std::nullopt, AggKind::Count},
      {"FROM c GROUP BY k SUM price", "k", "price", AggKind::Sum},
      {"FROM c GROUP BY k MAX count", "k", "count", AggKind::Max},
      {"FROM c GROUP BY k COUNT", "k", std::nullopt, AggKind::Count},
  };
  for (const auto& c : cases) {
    Query q = parse(c.text);
    // The lines below dereference the aggregate, so a missing one has to stop the test here.
    ASSERT_TRUE(q.aggregate) << c.text;
    EXPECT_EQ(q.aggregate->group_by, c.group) << c.text;
    EXPECT_EQ(q.aggregate->field, c.field) << c.text;
    EXPECT_EQ(q.aggregate->kind, c.kind) << c.text;
  }
}

// Numbers are clamped and truncated, not refused: -1 becomes sequence 0 and 2.9 becomes 2.
// 18446744073709551616 is 2^64, one above the largest uint64_t, and so gives UINT64_MAX.
TEST(Parser, SaturatingNumbers) {
  EXPECT_EQ(parse("FROM c AS OF -1").as_of, 0u);
  EXPECT_EQ(parse("FROM c LIMIT 2.9").limit, 2u);
  EXPECT_EQ(parse("FROM c LIMIT 0").limit, 0u);
  EXPECT_EQ(parse("FROM c OFFSET 18446744073709551616").offset, UINT64_MAX);
  EXPECT_EQ(parse("FROM c LIMIT 99999999999999999999999").limit, UINT64_MAX);
  EXPECT_EQ(parse("FROM c AS OF " + std::string(400, '9')).as_of, UINT64_MAX);
  // This is 2^64 - 2048, the largest double below 2^64, so it fits the integer type and must come
  // through unchanged and not be clamped.
  EXPECT_EQ(parse("FROM c LIMIT 18446744073709549568").limit, 18446744073709549568u);
}

// AND binds tighter than OR, and redundant parentheses leave no node behind. The first AND after
// BETWEEN belongs to its bounds and the next one joins predicates, so `x BETWEEN 1 AND 5 AND y =
// 2` is a pair. Characters the lexer drops are gone here as well: `LIKE abc%` without quotes has
// the pattern `abc`.
TEST(Parser, Predicates) {
  struct Case {
    // Both members own their text because the case with 400 nines is put together at run time, and
    // a view of that temporary would dangle. The number reads as infinite, which the JSON text
    // shows as null.
    std::string text, want;
  } cases[] = {
      {"FROM c WHERE (a = 1 OR b = 2) AND c = 3", "((a=1.0 | b=2.0) & c=3.0)"},
      {"FROM c WHERE a = 1 OR b = 2 AND c = 3", "(a=1.0 | (b=2.0 & c=3.0))"},
      {"FROM c WHERE ((a = 1))", "a=1.0"},
      {"FROM c WHERE NOT x = 1", "NOT x=1.0"},
      {"FROM c WHERE NOT NOT x = 1", "NOT NOT x=1.0"},
      {"FROM c WHERE x IS NULL", "xISNULL"},
      {"FROM c WHERE x IS NOT NULL", "x!ISNULL"},
      {"FROM c WHERE x IN (1, \"a\", b, TRUE, false, null)",
       "xIN[1.0;\"a\";\"b\";true;false;null;]"},
      {"FROM c WHERE x NOT IN (1)", "x!IN[1.0;]"},
      {"FROM c WHERE x BETWEEN 1 AND 5 AND y = 2", "(xBETWEEN[1.0;5.0] & y=2.0)"},
      {"FROM c WHERE x NOT BETWEEN \"a\" AND \"m\"", "x!BETWEEN[\"a\";\"m\"]"},
      {"FROM c WHERE name LIKE \"a%\"", "nameLIKE[a%]"},
      {"FROM c WHERE name NOT ILIKE \"A_\"", "name!ILIKE[A_]"},
      {"FROM c WHERE name LIKE abc%", "nameLIKE[abc]"},
      {"FROM c WHERE name = Bob", "name=\"Bob\""},
      {"FROM c WHERE name = 'Bob'", "name=\"Bob\""},
      {"FROM c WHERE name ~ \"^a\"", "name~[^a]"},
      {"FROM c WHERE name ~* \"^a\"", "name~*[^a]"},
      {"FROM c WHERE name !~ x", "name!~[x]"},
      {"FROM c WHERE name !~* \"x\"", "name!~*[x]"},
      {"FROM c WHERE n >= -0 AND n != 2.5 AND n < 3", "(n>=-0.0 & n!=2.5 & n<3.0)"},
      {"FROM c WHERE n = " + std::string(400, '9'), "n=null"},
      {"FROM c WHERE a.b = 1", "a.b=1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(where_of(c.text), c.want) << c.text;
}

// Messages are compared in full, so any change of wording, token debug form or clause list must be
// made here too. Some prefixes are shared: a bad field in HAVING is reported under "WHERE:", and a
// bad ILIKE pattern under "LIKE".
TEST(Parser, Messages) {
  // The tail follows any token that cannot start a clause, including keywords such as ASC that are
  // valid elsewhere.
  const std::string expected_one_of =
      " in query. Expected one of: AS OF, VALID AS OF, WHERE, SEARCH, ORDER BY, LIMIT, OFFSET, "
      "GROUP BY, HAVING, COUNT, SUM, AVG, MIN, MAX, TRACE, TRAVERSE";
  const std::string regex_tail =
      ". The supported subset is ^ $ . | ( ) [ ] * + ? and literal text. Matching the rest "
      "approximately would silently include or exclude rows, so it is refused instead";
  // In the regex cases the pattern is unescaped by the lexer and escaped again for the message.
  // The query text `"\\w\""` becomes the pattern `\w"`, which the message prints as `"\\w\""`.
  struct Case {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"", "expected keyword FROM, got Eof"},
      {"SELECT * FROM c", "expected keyword FROM, got Ident(\"SELECT\")"},
      {"FROM", "expected collection name, got Eof"},
      {"FROM \"orders\"", "expected collection name, got Str(\"orders\")"},
      {"FROM c SELECT", "unexpected Ident(\"SELECT\")" + expected_one_of},
      {"FROM c ASC", "unexpected Kw(\"ASC\", \"ASC\")" + expected_one_of},
      {"FROM c 5", "unexpected Num(5.0)" + expected_one_of},
      {"FROM c (", "unexpected Punct('(')" + expected_one_of},
      {"FROM c AS 5", "expected keyword OF, got Num(5.0)"},
      {"FROM c AS OF x", "AS OF expects sequence number, got Ident(\"x\")"},
      {"FROM c VALID OF", "expected keyword AS, got Kw(\"OF\", \"OF\")"},
      {"FROM c VALID AS", "expected keyword OF, got Eof"},
      {"FROM c VALID AS OF 2024", "VALID AS OF expects date string, got Num(2024.0)"},
      {"FROM c ORDER x", "expected keyword BY, got Ident(\"x\")"},
      {"FROM c ORDER BY", "ORDER BY: expected field name, got Eof"},
      {"FROM c ORDER BY a,", "ORDER BY: expected field name, got Eof"},
      {"FROM c ORDER BY \"a\"", "ORDER BY: expected field name, got Str(\"a\")"},
      {"FROM c LIMIT -1", "LIMIT expects a non-negative number, got Num(-1.0)"},
      {"FROM c LIMIT x", "LIMIT expects a non-negative number, got Ident(\"x\")"},
      {"FROM c OFFSET -0.5", "OFFSET expects a non-negative number, got Num(-0.5)"},
      {"FROM c LIMIT 0.00001", "<parsed>"},
      {"FROM c SEARCH x", "SEARCH expects quoted string, got Ident(\"x\")"},
      {"FROM c TRAVERSE", "TRAVERSE: expected relation name, got Eof"},
      {"FROM c TRACE \"x\"", "TRACE: expected edge type, got Str(\"x\")"},
      {"FROM c COUNT GROUP BY k", "only one aggregate per query"},
      {"FROM c COUNT COUNT", "only one aggregate per query"},
      {"FROM c COUNT SUM", "aggregate: expected field name, got Eof"},
      {"FROM c GROUP x", "expected keyword BY, got Ident(\"x\")"},
      {"FROM c GROUP BY", "GROUP BY: expected field, got Eof"},
      {"FROM c GROUP BY (", "GROUP BY: expected field, got Punct('(')"},
      {"FROM c GROUP BY k AVG", "GROUP BY aggregate: expected field name, got Eof"},
      {"FROM c WHERE", "WHERE: expected field name, got Eof"},
      {"FROM c HAVING 5 > 1", "WHERE: expected field name, got Num(5.0)"},
      {"FROM c WHERE x IN ()", "WHERE: IN () needs at least one value"},
      {"FROM c WHERE x IN (1,)",
       "expected a value (string, number, TRUE, FALSE or NULL), got Punct(')')"},
      {"FROM c WHERE x IN (1 2)", "expected ')', got Num(2.0)"},
      {"FROM c WHERE x IN 1", "expected '(', got Num(1.0)"},
      {"FROM c WHERE (x = 1", "expected ')', got Eof"},
      {"FROM c WHERE x IS", "WHERE: expected NULL after IS"},
      {"FROM c WHERE x IS NOT 5", "WHERE: expected NULL after IS NOT"},
      {"FROM c WHERE x BETWEEN 1 OR 5", "WHERE: BETWEEN expects AND between its bounds"},
      {"FROM c WHERE x LIKE 5", "WHERE: LIKE expects a pattern string, got Num(5.0)"},
      {"FROM c WHERE x ILIKE", "WHERE: LIKE expects a pattern string, got Eof"},
      {"FROM c WHERE x NOT = 1",
       "WHERE: NOT must be followed by IN, BETWEEN, LIKE or ILIKE (use `NOT (field = value)` or "
       "`field != value` to negate a comparison)"},
      {"FROM c WHERE x NOT IS NULL",
       "WHERE: NOT must be followed by IN, BETWEEN, LIKE or ILIKE (use `NOT (field = value)` or "
       "`field != value` to negate a comparison)"},
      {"FROM c WHERE x 1", "WHERE: expected operator, got Num(1.0)"},
      {"FROM c WHERE x", "WHERE: expected operator, got Eof"},
      {"FROM c WHERE x = ", "expected a value (string, number, TRUE, FALSE or NULL), got Eof"},
      {"FROM c WHERE x = LIMIT",
       "expected a value (string, number, TRUE, FALSE or NULL), got Kw(\"LIMIT\", \"LIMIT\")"},
      {"FROM c WHERE x ~ 5", "WHERE: ~ expects a pattern string, got Num(5.0)"},
      {"FROM c WHERE x !~* (", "WHERE: !~* expects a pattern string, got Punct('(')"},
      {"FROM c WHERE name ~ \"a{2}\"",
       "WHERE: regex uses '{' (an interval like a{2,3}), which this engine does not implement "
       "\u2014 in \"a{2}\"" +
           regex_tail},
      {R"(FROM c WHERE name ~ "\\w\"")",
       "WHERE: regex uses the shorthand class \\w, which this engine does not implement \u2014 "
       "write the [..] class out \u2014 in \"\\\\w\\\"\"" +
           regex_tail},
      {"FROM c HAVING x ~* \"(\"",
       "WHERE: regex has an unmatched '(' \u2014 in \"(\"" + regex_tail},
  };
  // The case with LIMIT 0.00001 expects "<parsed>": only negative values are refused, and a tiny
  // fraction is not one.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;
}

// The limit is exact: 256 levels parse and 257 are refused. The runs of 100000 show that the
// parser gives up with an ordinary error before the depth can exhaust the call stack.
TEST(Parser, NestingLimit) {
  auto nested = [](int n) {
    return "FROM c WHERE " + std::string(n, '(') + "a = 1" + std::string(n, ')');
  };
  auto nots = [](int n) {
    std::string s = "FROM c WHERE ";
    for (int i = 0; i < n; ++i) s += "NOT ";
    return s + "a = 1";
  };
  const std::string too_deep = "query is nested too deeply: the limit is 256 levels";
  EXPECT_EQ(where_of(nested(256)), "a=1.0");
  EXPECT_EQ(error_of(nested(257)), too_deep);
  EXPECT_EQ(error_of(nested(100000)), too_deep);
  EXPECT_NO_THROW(parse(nots(256)));
  EXPECT_EQ(error_of(nots(257)), too_deep);
  EXPECT_EQ(error_of(nots(100000)), too_deep);
  // Parentheses and NOT count together.
  std::string mixed = "FROM c WHERE ";
  // Each round adds two levels, so 200 rounds make 400. Counted apart, 200 parentheses and 200
  // NOTs would both stay under 256 and the query would wrongly parse.
  for (int i = 0; i < 200; ++i) mixed += "NOT (";
  mixed += "a = 1" + std::string(200, ')');
  EXPECT_EQ(error_of(mixed), too_deep);
  // Long flat lists are not nesting.
  std::string flat = "FROM c WHERE a = 0";
  // Together with `a = 0` this makes 20000 terms. They must all become direct children of one Or
  // node; a tree that grew by a level for each OR would be far too deep.
  for (int i = 1; i < 20000; ++i) flat += " OR a = " + std::to_string(i);
  Query q = parse(flat);
  EXPECT_EQ(q.where->children.size(), 20000u);
}

TEST(Parser, DeepTreesAreCopiedAndDestroyedSafely) {
  // 255 parentheses and one NOT add up to 256 levels, the deepest query that still parses.
  Query q = parse("FROM c WHERE " + std::string(255, '(') + "NOT a = 1" + std::string(255, ')'));
  Query copy = q;
  // The root is the Not itself, since the parentheses around it add no node.
  EXPECT_EQ(copy.where->kind, Pred::Kind::Not);
  // A tree built by hand can be far deeper than the parser allows.
  Pred p = Pred::cmp("a", CmpOp::Eq, 1.0);
  // Each round moves the tree into a new parent, which gives 100000 levels. Nothing is asserted
  // afterwards: the check is that p can be destroyed at the end of the scope, which plain
  // recursion through the children might not survive.
  for (int i = 0; i < 100000; ++i) p = Pred::not_of(std::move(p));
}
