// From FROM/WHERE rows to output rows: plain projection of the select list
// (with * and t.* expanded from the data) or grouping with aggregates, then
// DISTINCT. Each adds its Project and Unique stages and grouping lines to the
// plan; ORDER BY, OFFSET and LIMIT follow in finish().
#pragma once

#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sql/aggregate.h"
#include "sql/ast.h"
#include "sql/finish.h"
#include "sql/plan.h"
#include "sql/relation.h"

namespace kelm::sqlselect {

struct Shaped {
  std::vector<Column> columns;
  std::vector<OutPair> pairs;
};

// Whether the statement groups: GROUP BY, or an aggregate call in the select
// list or in HAVING.
bool is_grouping(const Select& select);

// Whether the select list has a `*` or `t.*` item (its columns then come
// from the rows).
bool has_star(const Select& select);

// The column of a select item that is not a star, after `columns`.
Column item_column(const SelectItem& item, const std::vector<Column>& columns);

// Plain projection of every row, then DISTINCT.
Shaped project_rows(std::vector<Row> rows, const Select& select, const EvalContext& ctx,
                    sqlplan::Plan& plan);

// The select list made as each row arrives, where every row goes straight
// to the output: no grouping, no star, no DISTINCT, ORDER BY, LIMIT or
// OFFSET. Nothing of a row is kept but its output. A failure of the select
// list is held until finish(), which then fails as project_rows would on the
// same rows: the rows before it charged, the rows after it not evaluated.
class RowProjector final : public RowSink {
 public:
  static bool applies(const Select& select);
  RowProjector(const Select& select, const EvalContext& ctx);
  void add(const Bound& row) override;
  // The output rows and the Project stage.
  Shaped finish(sqlplan::Plan& plan);

 private:
  const Select& select_;
  const EvalContext& ctx_;
  Shaped out_;
  boost::json::storage_ptr memory_;
  size_t charge_ = 0;  // the output rows' bytes, charged at the end
  std::exception_ptr error_;
};

// Grouping fed one row at a time: a group keeps its key, its first row and
// its aggregates' running state, never its rows.
class Grouper {
 public:
  Grouper(const Select& select, const EvalContext& ctx);
  ~Grouper();
  // Evaluates the GROUP BY keys (a failure throws) and adds the row to its
  // group, the first group whose keys are equal, by SQL comparison, to its own.
  void add(Row row);
  // HAVING, the select list per group, the grouping line, Project and
  // Unique.
  Shaped finish(sqlplan::Plan& plan);

 private:
  struct Group;
  struct Index;
  Group& open_group(std::vector<Value> keys, Row row);

  const Select& select_;
  EvalContext ctx_;
  std::vector<const Expr::AggregateCall*> calls_;  // HAVING's, then the items'
  size_t having_calls_ = 0;
  std::vector<Group> groups_;
  std::unique_ptr<Index> index_;
  uint64_t rows_ = 0;
};

}  // namespace kelm::sqlselect
