/*
 * Combines the SELECTs of a set-operation chain. The caller runs the result of first_select and
 * passes its rows in; execute_set_operation then folds each arm into that accumulator strictly in
 * written order, so the output of one arm is the left side of the next. Rows are compared through
 * row_key text under the first SELECT's column keys, which is why an arm's rows are renamed by
 * position before anything else. Only the finished accumulator goes to finish().
 */
#include "sql/setop.h"

#include <fmt/format.h>

#include <unordered_set>

#include "common/error.h"
#include "common/statement_guard.h"

namespace kelm::sqlselect {

namespace {

std::string_view op_name(SetOp op) {
  switch (op) {
    case SetOp::Union:
      return "UNION";
    case SetOp::Intersect:
      return "INTERSECT";
    case SetOp::Except:
      return "EXCEPT";
  }
  return "UNION";
}

// What a key of a set costs besides its text.
constexpr size_t kSetEntry = 48;

// Compacts in place and keeps the first row for each key, so the order of the survivors is
// unchanged. Keys a, b, a, c: the third row is skipped, the fourth moves to index 2, and the
// resize leaves three rows.
void drop_duplicates(std::vector<boost::json::object>& rows, const std::vector<Column>& columns,
                     StatementGuard* guard) {
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  size_t w = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string key = row_key(columns, rows[r]);
    if (guard) guard->charge(key.size() + kSetEntry);
    if (!seen.insert(std::move(key)).second) continue;
    // Until the first duplicate w equals r, and the test avoids moving a row onto itself.
    if (w != r) rows[w] = std::move(rows[r]);
    ++w;
  }
  rows.resize(w);
}

}  // namespace

Select first_select(const Select& s) {
  Select first;
  first.items = s.items;
  first.distinct = s.distinct;
  first.from = s.from;
  first.joins = s.joins;
  first.where = s.where;
  first.group_by = s.group_by;
  first.having = s.having;
  return first;
}

SelectOutput execute_set_operation(const Select& s, SelectOutput result, const EvalContext& ctx) {
  StatementGuard* guard = ctx.guard;
  const std::vector<Column>& columns = result.columns;
  std::vector<boost::json::object> acc = std::move(result.rows);

  for (const SetArm& arm : s.arms) {
    SubqueryResult other = run_subquery(ctx.runner, *arm.select, ctx.outer);
    // The count comes from the arm's keys, not its rows, so a mismatch is reported even when the
    // arm returns nothing.
    if (other.keys.size() != columns.size()) {
      throw Error::format("each {} query must have the same number of columns: {} vs {}",
                          op_name(arm.op), columns.size(), other.keys.size());
    }
    // Re-key the arm's rows by position.
    std::vector<boost::json::object> rows;
    rows.reserve(other.rows.size());
    for (Value& row : other.rows) {
      boost::json::object& r = row.as_object();
      boost::json::object o;
      o.reserve(columns.size());
      for (size_t i = 0; i < columns.size(); ++i) {
        auto it = r.find(other.keys[i]);
        // A key absent from the row becomes NULL, so every re-keyed row has all the columns.
        o[columns[i].key] = it == r.end() ? Value() : std::move(it->value());
      }
      rows.push_back(std::move(o));
    }
    const size_t before = acc.size();
    if (arm.op == SetOp::Union) {
      acc.insert(acc.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
    } else {
      std::unordered_set<std::string> keys;
      keys.reserve(rows.size());
      for (const auto& r : rows) {
        std::string key = row_key(columns, r);
        if (guard) guard->charge(key.size() + kSetEntry);
        keys.insert(std::move(key));
      }
      const bool want = arm.op == SetOp::Intersect;
      size_t w = 0;
      for (size_t i = 0; i < acc.size(); ++i) {
        if (keys.contains(row_key(columns, acc[i])) != want) continue;
        if (w != i) acc[w] = std::move(acc[i]);
        ++w;
      }
      acc.resize(w);
    }
    // This covers the whole accumulator: in A UNION ALL B UNION C, duplicates that A and B brought
    // in go too.
    if (!arm.all) drop_duplicates(acc, columns, guard);
    // rows.size() is still the arm's row count after a UNION, because moving the elements out does
    // not shorten the vector.
    result.plan.lines.push_back(
        fmt::format("{}{}: {} + {} rows -> {} (each arm planned separately; only the first arm's "
                    "plan is shown)",
                    op_name(arm.op), arm.all ? " ALL" : "", before, rows.size(), acc.size()));
  }

  // ORDER BY names the combined columns by their row keys: each row is its
  // own source document.
  std::vector<OutPair> pairs;
  pairs.reserve(acc.size());
  for (auto& r : acc) {
    OutPair p;
    // The copy must be taken before r is moved into p.out, and is made only when a sort will read
    // it.
    if (!s.order_by.empty()) p.source.push_back(RowEntry{"", std::make_shared<const Value>(r)});
    p.out = std::move(r);
    pairs.push_back(std::move(p));
  }
  std::vector<Column> cols = result.columns;
  result.rows = finish(s, cols, std::move(pairs), ctx, result.plan.stages);
  return result;
}

}  // namespace kelm::sqlselect
