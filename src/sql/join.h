// Joins of the FROM/JOIN pipeline: equality keys found in ON, the choice
// between nested loop and hash join, the three join algorithms (nested loop,
// hash join, LATERAL), outer-join NULL extension, the post-join filter and
// the row budget of the last join. All three emit rows in the same order:
// left-row order, then right-document order, unmatched right documents last;
// the hash join only narrows the candidates and re-checks the whole ON, so it
// gives exactly the nested loop's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/plan.h"
#include "sql/relation.h"

namespace kelm::sqljoin {

using sqlselect::Expr;

// Appends the operands of a chain of ANDs, left to right.
void conjuncts(const Expr& e, std::vector<const Expr*>& out);

// What an expression reads, for deciding where it can run: the positions in
// `bindings` of the items it reads (in the order first met, no duplicates)
// and, when it cannot run on those items alone, the last reason met.
struct Reads {
  std::vector<size_t> bindings;
  const char* reason = nullptr;
};
Reads reads(const Expr& e, const std::vector<std::string>& bindings);

// One equality of ON: the left key reads only the left side, the right key
// only the joined item.
struct KeyPair {
  Expr left;
  Expr right;
};
std::vector<KeyPair> hash_keys(const Expr* on, const std::vector<std::string>& left_bindings,
                               std::string_view right_binding);

// Nested loop without keys or for fewer than 65 candidate pairs (an unknown
// left size counts as the largest), hash join otherwise.
sqlplan::Strategy choose_strategy(size_t n_keys, std::optional<uint64_t> left_hint,
                                  uint64_t right_count);

// For tests and benchmarks: while alive, every join on this thread that has
// at least one equality key uses the given strategy.
class ForceStrategy {
 public:
  explicit ForceStrategy(sqlplan::Strategy s);
  ~ForceStrategy();
  ForceStrategy(const ForceStrategy&) = delete;
  ForceStrategy& operator=(const ForceStrategy&) = delete;

 private:
  std::optional<sqlplan::Strategy> saved_;
};

}  // namespace kelm::sqljoin

namespace kelm::sqlselect {

struct JoinOutput {
  std::vector<Row> rows;
  uint64_t passed_on = 0;  // rows given to the sink instead
  uint64_t post_filter_removed = 0;
  uint64_t left_rows = 0;
  uint64_t right_rows = 0;  // LATERAL: rows produced by all subquery runs
};

// What every join takes besides its inputs.
struct JoinArgs {
  const Join& join;
  const std::vector<std::string>& left_bindings;  // FROM order
  const std::string& binding;                     // the joined item's
  std::optional<uint64_t> budget;                 // stop pulling left rows once reached
  const Expr* filter = nullptr;                   // the post-join filter (WHERE), if any
  const EvalContext& ctx;
  // Takes the rows as they are made, when set; only without a budget.
  RowSink* sink = nullptr;
};

JoinOutput join_nested_loop(LeftSource& left, const JoinArgs& args, const std::vector<Doc>& right);
JoinOutput join_hash(LeftSource& left, const JoinArgs& args, const std::vector<Doc>& right,
                     const std::vector<sqljoin::KeyPair>& keys);
JoinOutput join_lateral(LeftSource& left, const JoinArgs& args);

}  // namespace kelm::sqlselect
