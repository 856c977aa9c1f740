/*
 * Builds expression and statement trees by hand, without the parser, to check the value behaviour
 * the rest of the SQL code can lean on. Copies must share no nodes, and equality must compare
 * structure, not meaning. The remaining tests cover the name a table is bound to, how aggregates
 * are found in a tree, and the destruction of very deep trees.
 */
#include "sql/ast.h"

#include <gtest/gtest.h>

namespace {

using namespace kelm::sqlselect;

Expr col(std::string name, std::optional<std::string> q = std::nullopt) {
  return Expr::Column{std::move(q), std::move(name)};
}
Expr lit(int64_t v) {
  return Expr::Literal{boost::json::value(v)};
}
Expr bin(std::string op, Expr l, Expr r) {
  return Expr::Binary{std::move(op), std::move(l), std::move(r)};
}

TEST(SqlAst, CopiesAreDeepAndEqual) {
  Expr e = bin("+", col("a"), lit(1));
  Expr c = e;
  EXPECT_EQ(c, e);
  // Changes a node two levels down; a copy that shared children would change e too.
  c.as<Expr::Binary>()->left->as<Expr::Column>()->name = "b";
  EXPECT_NE(c, e);
  EXPECT_EQ(e.as<Expr::Binary>()->left->as<Expr::Column>()->name, "a");
}

TEST(SqlAst, EqualityIsStructural) {
  EXPECT_NE(bin("+", col("a"), lit(1)), bin("+", col("A"), lit(1)));
  // Operators compare by spelling, even where two spellings mean the same.
  EXPECT_NE(bin("<>", col("x"), lit(1)), bin("!=", col("x"), lit(1)));
  EXPECT_NE(col("a", "t"), col("a"));
  // Signed and unsigned integers of equal value are equal; the double 2.0 differs from both.
  EXPECT_EQ(Expr(Expr::Literal{boost::json::value(uint64_t{2})}), lit(2));
  EXPECT_NE(Expr(Expr::Literal{boost::json::value(2.0)}), lit(2));
  EXPECT_NE(Expr(Expr::Literal{nullptr}), Expr(Expr::Literal{false}));
}

// An alias wins; otherwise the last part of a dotted name is the binding, with its case kept.
TEST(SqlAst, Binding) {
  TableRef t;
  t.name = "a.b.c";
  EXPECT_EQ(t.binding(), "c");
  t.alias = "X";
  EXPECT_EQ(t.binding(), "X");
  t = TableRef{};
  t.name = "Plain";
  EXPECT_EQ(t.binding(), "Plain");
}

TEST(SqlAst, IsAggregate) {
  for (const char* n : {"count", "COUNT", "String_Agg", "bool_or", "every", "array_agg"})
    EXPECT_TRUE(is_aggregate(n)) << n;
  for (const char* n : {"stddev", "count_big", "", "counts"}) EXPECT_FALSE(is_aggregate(n)) << n;
}

// An aggregate inside a subquery belongs to that subquery, but the left operand of IN belongs to
// the enclosing query and counts.
TEST(SqlAst, HasAggregateStopsAtSubqueries) {
  Expr agg = Expr::AggregateCall{"count", {Expr::Star{}}, false, {}};
  EXPECT_TRUE(has_aggregate(bin("+", lit(1), agg)));
  Select inner;
  inner.items.push_back({agg, std::nullopt});
  EXPECT_FALSE(has_aggregate(Expr::Subquery{inner}));
  EXPECT_FALSE(has_aggregate(Expr::InSubquery{col("a"), inner, false}));
  EXPECT_TRUE(has_aggregate(Expr::InSubquery{agg, inner, false}));
  EXPECT_TRUE(has_aggregate(Expr::Func{"lower", {agg}}));
}

// A tree far deeper than any stack: dropping and moving it must not recurse.
TEST(SqlAst, DeepTreesAreDroppedIteratively) {
  Expr e = col("x");
  for (int i = 0; i < 300'000; ++i) e = Expr::Unary{"-", std::move(e)};
  Select s;
  for (int i = 0; i < 30'000; ++i) {
    Select outer;
    outer.items.push_back({Expr::Subquery{std::move(s)}, std::nullopt});
    s = std::move(outer);
  }
  // Joins both shapes, the unary chain and the nested selects, so one destructor has to unwind
  // them together.
  s.where = std::move(e);
}

}  // namespace
