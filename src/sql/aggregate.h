// Aggregate calls and their values over a group. The grouping step feeds each
// group's rows to one Accumulator per aggregate call as the rows arrive, so a
// group costs memory for what its aggregates must keep (array_agg keeps every
// value, count keeps a number), not for its rows. The folding step then checks
// an expression against GROUP BY and replaces each aggregate call by its
// accumulator's value.
//
// Errors keep the order of a evaluation that first gathers the group and then
// computes each call in turn: an accumulator whose argument fails remembers
// the first failure and raises it only when its value is asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "sql/ast.h"
#include "sql/plan.h"
#include "sql/relation.h"
#include "sql/value.h"

namespace kelm::sqlselect {

class Accumulator {
 public:
  explicit Accumulator(const Expr::AggregateCall& call);
  Accumulator(Accumulator&&) noexcept = default;
  Accumulator& operator=(Accumulator&&) noexcept = default;

  // One more row of the group; `b` is the row's Bound. Never throws for an
  // evaluation failure: the failure is kept for value(). Returns about how
  // many bytes the accumulator keeps of the row (array_agg's and
  // string_agg's values, DISTINCT's keys, ORDER BY's keys).
  size_t add(const Bound& b);
  // The aggregate's value over the rows added, or the kept failure.
  Value value(const EvalContext& ctx);

 private:
  struct Sorted {
    std::vector<Value> keys;
    Value arg;
    std::optional<Error> arg_error;
  };
  size_t feed(Value v);

  const Expr::AggregateCall* call_;
  enum class Kind : uint8_t {
    Count,
    Sum,
    Avg,
    Min,
    Max,
    Every,
    BoolOr,
    ArrayAgg,
    StringAgg,
    Unknown
  } kind_;
  bool count_rows_ = false;  // count(*) and count()
  uint64_t rows_ = 0;
  std::optional<Error> error_;      // first failure of the argument
  std::optional<Error> key_error_;  // first failure of an ORDER BY key
  std::vector<Sorted> sorted_;      // with ORDER BY: every row's keys and argument
  std::unique_ptr<std::unordered_set<std::string>> seen_;  // DISTINCT
  // Running state.
  uint64_t count_ = 0;
  double sum_ = 0;
  uint64_t numeric_ = 0;
  bool any_ = false;   // a non-NULL value was seen
  bool flag_ = false;  // every: all true so far (starts true); bool_or: one true
  std::optional<Value> best_;
  boost::json::array all_;
  std::vector<std::string> texts_;
};

// The aggregate calls that folding `e` replaces, in folding order (aggregates
// inside subqueries belong to those and are left out).
void collect_aggregates(const Expr& e, std::vector<const Expr::AggregateCall*>& out);

// Checks `e` against GROUP BY and replaces its aggregate calls, in
// collect_aggregates order, by the values of `accs` starting at `next`.
Expr fold_with(const Expr& e, std::vector<Accumulator>& accs, size_t& next,
               const std::vector<Expr>& group_by, const EvalContext& ctx);

// The actual rows of the last Scan, JoinStep, Filter or Prefilter stage.
std::optional<uint64_t> n_rows_before_group(const std::vector<sqlplan::Stage>& stages);

}  // namespace kelm::sqlselect
