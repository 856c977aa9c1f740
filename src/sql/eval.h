// Expression evaluation: the value of one syntax-tree expression for one row.
// Every per-row computation of the evaluator (select items, WHERE, ON, join
// keys, GROUP BY keys, HAVING, ORDER BY keys, table-function arguments) comes
// through eval(). Columns are read through a Bound; subqueries are run by the
// SELECT executor through the SubqueryRunner it puts into the Bound, anew at
// every evaluation (nothing is cached), with the Bound as their enclosing row.
//
// Evaluation keeps no state between calls. Failures throw kelm::Error with
// the message the statement ends with. Recursion follows the nesting of the
// tree, which the parser bounds (kMaxDepth).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast.h"
#include "sql/value.h"

namespace kelm::sqlselect {

struct Bound;

// What a subquery run gives back: the row keys of the output columns in
// select-list order, the result rows (JSON objects keyed by those row keys)
// in result order, and the output names clients see, one per key.
struct SubqueryResult {
  std::vector<std::string> keys;
  std::vector<Value> rows;
  std::vector<std::string> names;
};

// The SELECT executor's side of nested queries. The executor implements it
// over the statement's relation resolver; evaluation calls it for scalar,
// EXISTS, IN, ARRAY and ANY/ALL subqueries, the executor for subqueries in
// FROM, LATERAL items and set-operation arms. `enclosing` is the row the query
// is run for (its correlated columns read from there); null: none.
class SubqueryRunner {
 public:
  virtual ~SubqueryRunner() = default;
  virtual SubqueryResult run_subquery(const Select& query, const Bound* enclosing) const = 0;
};

// Runs query through runner; throws kelm::Error when there is no runner.
SubqueryResult run_subquery(const SubqueryRunner* runner, const Select& query,
                            const Bound* enclosing);

// One FROM item of the current row: its binding (case as written) and its
// document, null for the NULL-extended side of an outer join.
struct BoundPair {
  std::string_view binding;
  const Value* doc = nullptr;
};

// The context of one evaluation. It borrows everything: the binding texts and
// documents (owned by the row), the runner and the enclosing Bound.
struct Bound {
  std::vector<BoundPair> row;  // FROM order
  // Runs subqueries; null where none may run (a subquery then fails).
  const SubqueryRunner* runner = nullptr;
  const Bound* outer = nullptr;  // the row of the statement containing this one
};

// The value of e for the row in b.
Value eval(const Expr& e, const Bound& b);

// Room for a computed value, filled by eval_view.
using Slot = std::optional<Value>;
// The same value without a copy where that is possible: a literal or a column
// is viewed in place (in the tree or the row's document), anything else is
// computed into `slot`. The view lives as long as the tree, the row and slot.
const Value& eval_view(const Expr& e, const Bound& b, Slot& slot);

// Runs query with b as its enclosing row and returns the values of its first
// output column, one per result row in order (NULL where a row lacks it).
std::vector<Value> first_column(const Select& query, const Bound& b);

}  // namespace kelm::sqlselect
