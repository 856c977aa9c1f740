/*
 * Pins what the expression evaluator yields for syntax trees built by hand, without going through
 * the parser. In each table the helpers build a tree, eval_shown evaluates it and turns the value
 * or the thrown Error into one string, and a loop compares that string with the expected one,
 * labelling a failure with the printed expression. Rows reach the evaluator through a Bound, which
 * holds bare pointers to row values, to a subquery runner and to an enclosing Bound, so whatever
 * it points to has to outlive the evaluation. Subqueries are answered by a stub runner that also
 * records how it was called.
 */
#include "sql/eval.h"

#include <gtest/gtest.h>

#include "expr_builder.h"
#include "sql/print.h"

namespace kelm::sqlselect {
namespace {

using test::bin;
using test::call;
using test::col;
using test::eval_shown;
using test::lit;

Expr unary(std::string op, Expr e) {
  return Expr::Unary{std::move(op), Box<Expr>(std::move(e))};
}
Expr in_list(Expr x, std::vector<Expr> list, bool negated = false) {
  return Expr::InList{Box<Expr>(std::move(x)), std::move(list), negated};
}
// Makes an Array node whose elements are still expressions to be evaluated, unlike lit("[1]"),
// which holds a finished JSON value.
Expr array(std::vector<Expr> elems) {
  return Expr::Array{std::move(elems)};
}
// The flag selects the quantifier: true means ALL and false means ANY, as the two error messages
// in the table below show.
Expr quantified(std::string op, Expr l, Expr r, bool all) {
  return Expr::Quantified{std::move(op), Box<Expr>(std::move(l)), Box<Expr>(std::move(r)), all};
}
Expr subscript(Expr e, Expr i) {
  return Expr::Subscript{Box<Expr>(std::move(e)), Box<Expr>(std::move(i))};
}
// With an operand the branches hold values to compare with it; with std::nullopt each branch holds
// a condition of its own. An omitted operand or ELSE leaves its field unset, which is different
// from passing a null literal.
Expr case_of(std::optional<Expr> operand, std::vector<std::pair<Expr, Expr>> branches,
             std::optional<Expr> else_expr = std::nullopt) {
  Expr::Case c;
  if (operand) c.operand = Box<Expr>(std::move(*operand));
  c.branches = std::move(branches);
  if (else_expr) c.else_expr = Box<Expr>(std::move(*else_expr));
  return c;
}
Expr is_null(Expr e, bool negated = false) {
  return Expr::IsNull{Box<Expr>(std::move(e)), negated};
}
Expr cast(Expr e, std::string type) {
  return Expr::Cast{Box<Expr>(std::move(e)), std::move(type)};
}

TEST(SqlEval, Logic) {
  struct Case {
    Expr e;
    const char* want;
  };
  std::vector<Case> cases;
  // A true side decides OR even when the other side is null; without one, a null makes the result
  // null.
  cases.push_back({bin("OR", lit("null"), lit("true")), "true"});
  cases.push_back({bin("OR", lit("null"), lit("false")), "null"});
  cases.push_back({bin("OR", lit("false"), lit("false")), "false"});
  // Laziness is tested by placing a division by zero on the right. A true left side settles OR, so
  // the division never runs, while a false left side has to look at it and the error surfaces.
  cases.push_back({bin("OR", lit("true"), lit("1/0")), "true"});
  cases.push_back({bin("OR", lit("false"), lit("1/0")), "error:division by zero"});
  // A number is not taken as a truth value: 1 counts as unknown, so 1 OR false is null rather than
  // true.
  cases.push_back({bin("OR", lit("1"), lit("false")), "null"});
  cases.push_back({bin("AND", lit("false"), bin("=", lit("1/0"), lit("1"))), "false"});
  cases.push_back({bin("AND", lit("true"), lit("5")), "null"});
  cases.push_back({bin("AND", lit("null"), lit("false")), "false"});
  cases.push_back({bin("AND", lit("null"), lit("true")), "null"});
  cases.push_back({bin("AND", lit("true"), lit("true")), "true"});
  cases.push_back({unary("NOT", lit(R"("x")")), "null"});
  cases.push_back({unary("NOT", lit("false")), "true"});
  // Unary minus reads numeric text as a number, so "5" becomes the integer -5, while text that is
  // not numeric gives null instead of an error.
  cases.push_back({unary("-", lit(R"("5")")), "int:-5"});
  cases.push_back({unary("-", lit(R"("x")")), "null"});
  cases.push_back({unary("-", lit("9223372036854775807")), "int:-9223372036854775808"});
  cases.push_back({unary("-", lit("0.5")), "float:-0.5"});
  cases.push_back({unary("~", lit("1")), "error:unsupported unary operator \"~\""});
  cases.push_back({is_null(lit("null")), "true"});
  // A column that no bound row supplies reads as null, so IS NOT NULL on it is false.
  cases.push_back({is_null(col("missing"), true), "false"});
  cases.push_back({is_null(lit("0")), "false"});
  for (const auto& c : cases) EXPECT_EQ(eval_shown(c.e, Bound{}), c.want) << to_string(c.e);
}

TEST(SqlEval, ListsArraysAndCase) {
  struct Case {
    Expr e;
    const char* want;
  };
  std::vector<Case> cases;
  // Each item passes through lit, so "1/0" in a list becomes a division that fails when evaluated,
  // not a string.
  auto list = [](std::initializer_list<const char*> items) {
    std::vector<Expr> v;
    for (const char* i : items) v.push_back(lit(i));
    return v;
  };
  // A match wins over a null element, but with no match a null leaves the answer unknown. NOT IN
  // negates that result, and unknown stays unknown, which is why 2 NOT IN (null, 1) is null below.
  cases.push_back({in_list(lit("1"), list({"null", "1"})), "true"});
  cases.push_back({in_list(lit("2"), list({"null", "1"})), "null"});
  cases.push_back({in_list(lit("2"), list({"1", "3"}), true), "true"});
  cases.push_back({in_list(lit("1"), list({"1", "3"}), true), "false"});
  cases.push_back({in_list(lit("2"), list({"null", "1"}), true), "null"});
  // A null tested value answers null before the list is evaluated, so the division by zero is not
  // reached; the next case shows that this holds for an empty list too.
  cases.push_back({in_list(lit("null"), list({"1/0"})), "null"});
  cases.push_back({in_list(lit("null"), {}), "null"});
  cases.push_back({in_list(lit("3"), {}), "false"});
  cases.push_back({in_list(lit(R"("1")"), list({"1", "2"})), "true"});
  // Every element is evaluated before any comparison.
  cases.push_back({in_list(lit("1"), list({"1", "1/0"})), "error:division by zero"});
  cases.push_back({quantified("=", lit("1"), array(list({"1", "null"})), false), "true"});
  cases.push_back({quantified("=", lit("2"), array(list({"1", "null"})), false), "null"});
  cases.push_back({quantified("=", lit("2"), array(list({"1", "3"})), false), "false"});
  // With no elements to compare, ALL is true and ANY is false.
  cases.push_back({quantified("=", lit("2"), array({}), true), "true"});
  cases.push_back({quantified("=", lit("2"), array({}), false), "false"});
  cases.push_back({quantified("<", lit("0"), array(list({"1", "2"})), true), "true"});
  // One false comparison decides ALL despite a null: 1 < 1 is false here. In the next case 0 < 1
  // is true and 0 < null is unknown, so the result is null.
  cases.push_back({quantified("<", lit("1"), array(list({"1", "null"})), true), "false"});
  cases.push_back({quantified("<", lit("0"), array(list({"1", "null"})), true), "null"});
  // A null on the right gives null, whereas a right side that is present but not an array is an
  // error quoting its text.
  cases.push_back({quantified("=", lit("1"), lit("null"), true), "null"});
  cases.push_back({quantified("=", lit("1"), lit(R"("abc")"), false),
                   "error:ANY requires an array or a subquery on its right side, got abc"});
  cases.push_back({quantified("=", lit("1"), lit("{\"a\":1}"), true),
                   "error:ALL requires an array or a subquery on its right side, got {\"a\":1}"});
  // No early stop: an error at a later element still surfaces.
  cases.push_back(
      {quantified("/", lit("1"), array(list({"1", "0"})), false), "error:division by zero"});
  cases.push_back({subscript(array(list({"10", "20"})), lit("1")), "int:10"});
  // Subscripts count from 1 and lose their fraction: 2.9 becomes 2 and selects 20, while 0.5
  // further down becomes 0 and falls outside the array. Positions outside the array give null,
  // including 1e300, which is far beyond any integer index.
  cases.push_back({subscript(array(list({"10", "20"})), lit("2.9")), "int:20"});
  cases.push_back({subscript(array(list({"10", "20"})), lit(R"("2")")), "int:20"});
  cases.push_back({subscript(array(list({"10", "20"})), lit("3")), "null"});
  cases.push_back({subscript(array(list({"10", "20"})), lit("0")), "null"});
  cases.push_back({subscript(array(list({"10", "20"})), lit("0.5")), "null"});
  cases.push_back({subscript(array(list({"10", "20"})), lit("1e300")), "null"});
  cases.push_back({subscript(array(list({"10", "20"})), lit("null")), "null"});
  cases.push_back({subscript(lit(R"("abc")"), lit("1")), "null"});
  cases.push_back({array(list({"1", "null", R"("x")"})), R"(json:[1,null,"x"])"});
  // The operand is compared by equality, and null = null is unknown, so the branch does not match
  // and ELSE supplies 2.
  cases.push_back({case_of(lit("null"), {{lit("null"), lit("1")}}, lit("2")), "int:2"});
  cases.push_back({case_of(std::nullopt, {{lit("1"), lit(R"("a")")}}), "null"});
  // Only the chosen result is evaluated. 2 does not equal 1, so that branch's failing result is
  // skipped; 2 equals 2.0, so "two" is returned before the third branch's failing value is looked
  // at.
  cases.push_back(
      {case_of(lit("2"),
               {{lit("1"), lit("1/0")}, {lit("2.0"), lit(R"("two")")}, {lit("1/0"), lit("0")}}),
       "str:two"});
  cases.push_back(
      {case_of(std::nullopt, {{lit("true"), lit("1")}, {lit("1/0"), lit("2")}}), "int:1"});
  cases.push_back(
      {case_of(std::nullopt, {{lit("false"), lit("1")}}, lit("1/0")), "error:division by zero"});
  cases.push_back({bin("+", cast(lit(R"("7")"), "integer"), lit("1")), "int:8"});
  cases.push_back({bin("||", cast(lit(R"("7")"), "integer"), lit(R"("x")")), "str:7x"});
  // Text that cannot be converted passes through a cast unchanged instead of raising an error, and
  // the cast of 5 to text in the next case keeps its integer kind.
  cases.push_back({cast(lit(R"("abc")"), "integer"), "str:abc"});
  cases.push_back({cast(lit("5"), "text"), "int:5"});
  cases.push_back({Expr::Star{}, "error:`*` is only valid in a select list or as count(*)"});
  cases.push_back(
      {Expr::QualifiedStar{"t"}, "error:`*` is only valid in a select list or as count(*)"});
  // An aggregate node has to be reduced before evaluation for one row; meeting one here raises an
  // error rather than yielding null.
  cases.push_back(
      {Expr::AggregateCall{"sum", {}, false, {}},
       "error:sum() is an aggregate and has no value for one row \u2014 it is reduced "
       "over a GROUP. Reaching this point is an engine bug, not a problem with the query"});
  for (const auto& c : cases) EXPECT_EQ(eval_shown(c.e, Bound{}), c.want) << to_string(c.e);
}

TEST(SqlEval, Columns) {
  // Both rows have x, so the order of binding matters; y and n exist only in a, and z only in b.
  Value a = json::parse(R"({"x": 1, "y": "a", "n": null})");
  Value b = json::parse(R"({"x": 2, "z": 3})");
  Bound joined{{{"a", &a}, {"b", &b}}};
  // A null row pointer stands for the side of an outer join that found no partner: the alias stays
  // known, but its columns read as null.
  Bound outer_null{{{"a", &a}, {"b", nullptr}}};
  struct Case {
    Expr e;
    const Bound* bound;
    const char* want;
  };
  std::vector<Case> cases;
  // An unqualified name found in several rows takes the first in binding order, giving 1 from a,
  // with no ambiguity error.
  cases.push_back({col("x"), &joined, "int:1"});
  cases.push_back({col("z"), &joined, "int:3"});
  cases.push_back({col("w"), &joined, "null"});
  cases.push_back({col("n"), &joined, "null"});
  cases.push_back({col("b", "x"), &joined, "int:2"});
  // Qualifiers ignore case but column names do not: B finds b, while X does not find x and gives
  // null.
  cases.push_back({col("B", "x"), &joined, "int:2"});
  cases.push_back({col("b", "X"), &joined, "null"});
  cases.push_back({col("b", "x"), &outer_null, "null"});
  cases.push_back({col("z"), &outer_null, "null"});
  // An unknown qualifier is an error, although an unknown column is merely null. The following
  // case checks that a quote inside the qualifier is escaped in the message.
  cases.push_back({col("c", "x"), &joined, "error:no table or alias named \"c\" in this query"});
  cases.push_back(
      {col("c\"", "x"), &joined, "error:no table or alias named \"c\\\"\" in this query"});
  for (const auto& c : cases) EXPECT_EQ(eval_shown(c.e, *c.bound), c.want) << to_string(c.e);

  // A correlated row: unqualified names fall back to the enclosing row, a
  // qualifier bound in the inner row is decided there.
  Value s_inner = json::parse(R"({"p": 1})");
  Value s_outer = json::parse(R"({"x": 7, "p": 9})");
  Bound outer{{{"s", &s_outer}}};
  // The second member is the subquery runner, absent here, and the third points to the enclosing
  // row.
  Bound inner{{{"s", &s_inner}}, nullptr, &outer};
  EXPECT_EQ(eval_shown(col("x"), inner), "int:7");
  EXPECT_EQ(eval_shown(col("p"), inner), "int:1");
  // The inner row owns the alias s but lacks x, so the result is null; the search does not move on
  // to the outer s, where x is 7.
  EXPECT_EQ(eval_shown(col("s", "x"), inner), "null");
  // With the inner row renamed to t, s is bound only in the enclosing row, so s.x now gives 7.
  Bound inner_t{{{"t", &s_inner}}, nullptr, &outer};
  EXPECT_EQ(eval_shown(col("s", "x"), inner_t), "int:7");
  Value not_object = json::parse("[1]");
  Bound odd{{{"t", &not_object}}};
  EXPECT_EQ(eval_shown(col("t", "x"), odd), "null");
}

// Answers every subquery with a fixed result and records what it was given.
class FixedRunner : public SubqueryRunner {
 public:
  explicit FixedRunner(SubqueryResult r) : result_(std::move(r)) {}
  SubqueryResult run_subquery(const Select&, const Bound* enclosing) const override {
    ++calls;
    last_enclosing = enclosing;
    return result_;
  }
  // Mutable because run_subquery is const and still has to record its calls.
  mutable int calls = 0;
  mutable const Bound* last_enclosing = nullptr;

 private:
  SubqueryResult result_;
};

// The keys are the declared output columns and the rows are JSON objects. Nothing makes them
// agree, which lets cases supply rows that lack a declared column.
SubqueryResult result(std::vector<std::string> keys, std::vector<const char*> rows) {
  SubqueryResult r{std::move(keys), {}};
  for (const char* row : rows) r.rows.push_back(json::parse(row));
  return r;
}

TEST(SqlEval, Subqueries) {
  // The Select nodes stay empty because FixedRunner ignores the query it is given.
  Expr scalar = Expr::Subquery{Box<Select>(Select{})};
  Expr exists = Expr::Exists{Box<Select>(Select{}), false};
  Expr not_exists = Expr::Exists{Box<Select>(Select{}), true};
  Expr arr = Expr::ArraySubquery{Box<Select>(Select{})};
  auto in_sub = [](const char* x, bool negated) {
    return Expr::InSubquery{Box<Expr>(lit(x)), Box<Select>(Select{}), negated};
  };
  struct Case {
    SubqueryResult r;
    const Expr* e;
    std::string want;
  };
  Expr in1 = in_sub("1", false), in2 = in_sub("2", false), notin2 = in_sub("2", true);
  Expr any1 = quantified("=", lit("1"), Expr::ArraySubquery{Box<Select>(Select{})}, false);
  std::vector<Case> cases;
  cases.push_back({result({"k"}, {R"({"k": 5})"}), &scalar, "int:5"});
  // The value is looked up in the row under the declared key; a row without that key counts as
  // null.
  cases.push_back({result({"k"}, {R"({"other": 5})"}), &scalar, "null"});
  cases.push_back({result({"k"}, {}), &scalar, "null"});
  cases.push_back(
      {result({"k"}, {R"({"k": 1})", R"({"k": 2})"}), &scalar,
       "error:more than one row returned by a subquery used as an expression (2 rows)"});
  // The column count comes from the declared keys, so two columns are refused even when there are
  // no rows.
  cases.push_back({result({"k", "j"}, {}), &scalar,
                   "error:a subquery used as an expression must return exactly one column, this "
                   "one returns 2"});
  // EXISTS depends only on whether there is a row; the next case has one row and no columns and is
  // still true.
  cases.push_back({result({"k"}, {}), &exists, "false"});
  cases.push_back({result({}, {"{}"}), &exists, "true"});
  cases.push_back({result({"k"}, {}), &not_exists, "true"});
  // Just the first declared column is collected, and a row lacking k contributes null, so the
  // three rows give [1,null,null].
  cases.push_back({result({"k", "j"}, {R"({"k": 1, "j": 2})", R"({"j": 3})", "{}"}), &arr,
                   "json:[1,null,null]"});
  cases.push_back({result({"k"}, {}), &arr, "json:[]"});
  cases.push_back({result({}, {}), &arr, "error:the subquery returns no columns"});
  // Comparison works as for a literal list: 1 matches the text "1" despite the null row, while 2
  // matches nothing and the null makes it unknown.
  cases.push_back({result({"k"}, {R"({"k": null})", R"({"k": "1"})"}), &in1, "true"});
  cases.push_back({result({"k"}, {R"({"k": null})", R"({"k": "1"})"}), &in2, "null"});
  cases.push_back({result({"k"}, {R"({"k": 3})"}), &notin2, "true"});
  cases.push_back({result({}, {}), &in1, "error:the subquery returns no columns"});
  cases.push_back({result({"k"}, {R"({"k": 1})"}), &any1, "true"});
  Value doc = json::parse(R"({"x": 1})");
  for (const auto& c : cases) {
    // A fresh runner per case starts the call count at zero.
    FixedRunner runner(c.r);
    Bound b{{{"t", &doc}}, &runner};
    EXPECT_EQ(eval_shown(*c.e, b), c.want) << to_string(*c.e);
    // This also holds for the cases that end in an error, so the result's shape is judged after
    // the query has run.
    EXPECT_EQ(runner.calls, 1) << to_string(*c.e);
    // Compares addresses: the subquery must receive this very Bound as its enclosing row for
    // correlated names to resolve.
    EXPECT_EQ(runner.last_enclosing, &b);
  }

  // A NULL tested value never runs the query.
  FixedRunner runner(result({"k"}, {}));
  Bound b{{}, &runner};
  EXPECT_EQ(eval_shown(in_sub("null", false), b), "null");
  EXPECT_EQ(runner.calls, 0);
  // Not cached: each evaluation runs the query again.
  eval(exists, b);
  eval(exists, b);
  EXPECT_EQ(runner.calls, 2);

  const char* no_runner =
      "error:a subquery cannot run here: this evaluation has no relation resolver";
  // The tested value of in1 is not null, so it does reach the point where a runner is needed.
  for (const Expr* e : {&scalar, &exists, &arr, &in1})
    EXPECT_EQ(eval_shown(*e, Bound{}), no_runner);
  EXPECT_THROW(first_column(Select{}, Bound{}), Error);
}

}  // namespace
}  // namespace kelm::sqlselect
