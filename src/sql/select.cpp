/*
 * Runs one SELECT from its parsed form to output rows and an execution plan. execute_inner fetches
 * the FROM item as a stream, folds the joins over it from left to right, and hands the result to
 * grouping, a bounded top-N sort, a projector attached to the last join, or plain projection.
 * Subqueries come back into it through ResolverRunner, with the enclosing row as outer. Plan
 * stages are appended as steps run, and the FROM counts are filled in once its stream is drained.
 * Errors in WHERE, projection and sorting are held back so that the order of steps decides which
 * one is thrown.
 */
#include "sql/select.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "common/error.h"
#include "common/json.h"
#include "common/quote.h"
#include "sql/join.h"
#include "sql/project.h"
#include "sql/pushdown.h"
#include "sql/setop.h"

namespace kelm::sqlselect {

namespace {

// Set and restored by DisablePushdown, and read each time execute_inner looks up an item's
// filters, so it also covers subqueries run on the same thread.
thread_local bool pushdown_disabled = false;

void check_bindings(const std::vector<std::string>& bindings) {
  std::unordered_map<std::string, size_t> first;
  first.reserve(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    // Bindings are compared in lower case, so Users and users clash; the message shows the first
    // one as written.
    auto [it, fresh] = first.emplace(ascii_lower(bindings[i]), i);
    if (fresh) continue;
    const std::string& b = bindings[it->second];
    throw Error::format(
        "ambiguous relation binding: {} appears more than once; use aliases (for example `FROM {} "
        "JOIN {} AS {}2 ...`)",
        quote_debug(b), b, b, b);
  }
}

// The number of joined rows after which the last join may stop. It exists only when no later step
// reorders, merges or groups rows, since such a step could need rows past the limit. LIMIT 10
// OFFSET 5 gives 15, because the skipped rows must be made too; a sum that overflows becomes the
// largest value, which in effect is no bound.
std::optional<uint64_t> row_budget(const Select& s) {
  if (!s.limit || !s.order_by.empty() || s.distinct || s.joins.empty() || is_grouping(s))
    return std::nullopt;
  uint64_t off = s.offset.value_or(0);
  uint64_t sum;
  if (__builtin_add_overflow(*s.limit, off, &sum)) sum = std::numeric_limits<uint64_t>::max();
  return sum;
}

// Keeps the documents on which every pushed conjunct is TRUE.
std::vector<Doc> prefilter(std::vector<Doc> docs, const std::string& binding,
                           const std::vector<Expr>& pushed, const EvalContext& ctx) {
  std::vector<Doc> kept;
  kept.reserve(docs.size());
  Bound b;
  b.runner = ctx.runner;
  b.outer = ctx.outer;
  b.row.push_back(BoundPair{binding, nullptr});
  for (Doc& d : docs) {
    // One Bound serves all documents: only its pointer changes, and it is used before the document
    // is moved into kept.
    b.row[0].doc = d.get();
    bool keep = true;
    for (const Expr& p : pushed) {
      if (!is_true(eval(p, b))) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(std::move(d));
  }
  return kept;
}

// ORDER BY with a small LIMIT over a select list without stars: each row is
// projected and ranked as it arrives and only the rows that can still be in
// the result are kept. Failures keep the order of projecting every row
// first and sorting after.
class TopSink {
 public:
  static constexpr uint64_t kMaxKeep = 100000;

  // Requires applies(s), since the limit is dereferenced here. A bad ORDER BY is stored instead of
  // thrown, because a projection error on a row that has yet to arrive must win over it.
  TopSink(const Select& s, const EvalContext& ctx) : s_(s), ctx_(ctx) {
    for (const SelectItem& item : s.items) columns_.push_back(item_column(item, columns_));
    try {
      keys_.emplace(s.order_by, columns_);
    } catch (const Error& e) {
      order_error_ = e;
    }
    uint64_t keep;
    if (__builtin_add_overflow(*s.limit, s.offset.value_or(0), &keep)) keep = UINT64_MAX;
    if (keys_) top_.emplace(*keys_, static_cast<size_t>(keep));
  }

  // LIMIT 100 OFFSET 50 must keep 150 rows, since the offset is cut off only after sorting. Stars
  // are excluded because the constructor needs exactly one column for each select item before it
  // has seen a document.
  static bool applies(const Select& s) {
    if (!s.limit || s.order_by.empty() || s.distinct || has_star(s)) return false;
    uint64_t keep;
    return !__builtin_add_overflow(*s.limit, s.offset.value_or(0), &keep) && keep <= kMaxKeep;
  }

  void add(Row row) {
    ++rows_;
    // A projection error is thrown ahead of the others, so nothing computed after it could change
    // the outcome; rows are still counted.
    if (proj_error_) return;
    boost::json::object obj;
    obj.reserve(columns_.size());
    try {
      Bound b = bound_of(row, ctx_);
      for (size_t i = 0; i < columns_.size(); ++i) obj[columns_[i].key] = eval(s_.items[i].expr, b);
    } catch (const Error& e) {
      proj_error_ = e;
      return;
    }
    // Tested after projecting, not before: once sorting has failed, later rows must still be
    // projected, as a projection error among them takes precedence.
    if (order_error_ || key_error_) return;
    std::vector<Value> keys;
    keys.reserve(keys_->size());
    try {
      keys_->append(obj, row, ctx_, keys);
    } catch (const Error& e) {
      key_error_ = e;
      return;
    }
    // The sort keys are already computed, so an empty Row goes along and the source row can be
    // released.
    top_->add(OutPair{std::move(obj), Row{}}, std::move(keys));
  }

  // The throws follow the order of the steps: projection, then resolving ORDER BY, then computing
  // its keys. Past them keys_ and top_ are known to be set, as they stay empty only when
  // order_error_ is.
  SelectOutput finish(sqlplan::Plan plan) {
    if (proj_error_) throw *proj_error_;
    if (order_error_) throw *order_error_;
    if (key_error_) throw *key_error_;
    plan.stages.push_back(sqlplan::Project{columns_.size(), rows_});
    SelectOutput out;
    out.rows = limit_sorted(s_, top_->take_sorted(), rows_, plan.stages);
    out.columns = std::move(columns_);
    out.plan = std::move(plan);
    return out;
  }

 private:
  const Select& s_;
  const EvalContext& ctx_;
  std::vector<Column> columns_;
  std::optional<SortKeys> keys_;
  std::optional<TopPairs> top_;
  std::optional<Error> order_error_, proj_error_, key_error_;
  uint64_t rows_ = 0;
};

}  // namespace

// Keys and names travel separately: keys find the values inside a row, while names are what the
// enclosing statement sees and may repeat.
SubqueryResult ResolverRunner::run_subquery(const Select& query, const Bound* enclosing) const {
  SelectOutput out = execute_inner(query, resolver_, enclosing);
  SubqueryResult r;
  r.keys.reserve(out.columns.size());
  r.names.reserve(out.columns.size());
  for (auto& c : out.columns) {
    r.keys.push_back(std::move(c.key));
    r.names.push_back(std::move(c.name));
  }
  r.rows.reserve(out.rows.size());
  for (auto& row : out.rows) r.rows.emplace_back(std::move(row));
  return r;
}

// Keeps the previous setting, so that nested guards put back what they found instead of switching
// pushing on again.
DisablePushdown::DisablePushdown() : saved_(pushdown_disabled) {
  pushdown_disabled = true;
}
DisablePushdown::~DisablePushdown() {
  pushdown_disabled = saved_;
}

SelectOutput execute_inner(const Select& s, RelationResolver* resolver, const Bound* outer) {
  // The documents of every joined item, held to the end of the statement so
  // that they are freed together in the order they arrived, not one by one
  // in the order the rows that share them happen to die. Declared before
  // everything that holds rows, so it goes last.
  std::vector<std::vector<Doc>> joined_docs;
  ResolverRunner runner(resolver);
  const EvalContext ctx{resolver, &runner, outer, resolver ? resolver->guard : nullptr};
  // A set operation runs its first SELECT through this same function, with the same outer row, and
  // passes that output on to be combined with the arms.
  if (!s.arms.empty())
    return execute_set_operation(s, execute_inner(first_select(s), resolver, outer), ctx);
  SelectOutput result;
  sqlplan::Plan& plan = result.plan;
  auto& stages = plan.stages;

  std::vector<std::string> bindings;
  if (s.from) bindings.push_back(s.from->binding());
  for (const Join& j : s.joins) bindings.push_back(j.table.binding());
  // Must come before the analysis and the joins, which identify an item by its binding alone.
  check_bindings(bindings);

  plan.row_budget = row_budget(s);

  sqlpush::Pushdown pd = sqlpush::analyse(s, bindings);
  // The notes are kept even while pushing is disabled; only the filters are withheld below.
  plan.notes = pd.retained;
  auto pushed_for = [&](const std::string& binding) -> const std::vector<Expr>* {
    if (pushdown_disabled) return nullptr;
    const auto* p = pd.for_binding(binding);
    return p && !p->empty() ? p : nullptr;
  };

  // FROM item.
  std::unique_ptr<LeftSource> left;
  // Positions in stages, with SIZE_MAX for a stage that was not added. Pointers would not do, as
  // stages grows while the joins run.
  size_t from_scan = SIZE_MAX, from_prefilter = SIZE_MAX;
  if (!s.from) {
    // Without FROM there is one row with no entries, so that SELECT 1 returns one row rather than
    // none.
    std::vector<Row> one(1);
    left = std::make_unique<VecLeft>(std::move(one));
  } else {
    std::unique_ptr<Relation> rel = fetch(*s.from, ctx);
    from_scan = stages.size();
    // The zero is a placeholder, since nothing has been read yet; the real count is written after
    // the stream ends.
    stages.push_back(sqlplan::Scan{s.from->name, bindings[0], 0});
    std::vector<Expr> filters;
    if (const auto* p = pushed_for(bindings[0])) {
      filters = *p;
      from_prefilter = stages.size();
      stages.push_back(sqlplan::Prefilter{bindings[0], p->size(), 0, 0});
    }
    left = std::make_unique<StreamLeft>(bindings[0], std::move(filters), std::move(rel), ctx);
  }

  // The last join's rows go straight to the select list when nothing else
  // needs them.
  std::optional<RowProjector> projector;
  if (!s.joins.empty() && RowProjector::applies(s)) projector.emplace(s, ctx);

  // Joins, in written order.
  std::optional<std::pair<uint64_t, uint64_t>> from_stats;
  std::vector<std::string> joined;
  if (s.from) joined.push_back(bindings[0]);
  for (size_t i = 0; i < s.joins.size(); ++i) {
    const Join& j = s.joins[i];
    const std::string& binding = bindings[i + (s.from ? 1 : 0)];
    const bool last = i + 1 == s.joins.size();
    // Only the last join gets the budget and the WHERE: an earlier join cannot know how many of
    // its rows survive the later ones, and WHERE may name items that are not joined yet.
    const std::optional<uint64_t> budget = last ? plan.row_budget : std::nullopt;
    const Expr* filter = last && s.where ? &*s.where : nullptr;
    JoinArgs args{
        j, joined, binding, budget, filter, ctx, last && projector ? &*projector : nullptr};
    sqlplan::JoinStep step;
    step.kind = j.kind;
    step.name = j.table.name;
    step.alias = binding;
    JoinOutput out;
    // A LATERAL item depends on the left row, so it cannot be fetched once up front; the join runs
    // it and reports how many documents it produced.
    if (j.table.lateral) {
      out = join_lateral(*left, args);
      stages.push_back(sqlplan::Scan{j.table.name, binding, out.right_rows});
      step.right_rows = out.right_rows;
      plan.lines.push_back(fmt::format("LATERAL {}: the subquery ran once per left row ({} times)",
                                       binding, out.left_rows));
    } else {
      std::unique_ptr<Relation> rel = fetch(j.table, ctx);
      std::vector<Doc> docs;
      if (auto rest = rel->take_rest()) {
        // Documents already held need no copy: every Doc shares their vector.
        auto held = std::make_shared<const std::vector<Value>>(std::move(*rest));
        docs.reserve(held->size());
        for (const Value& d : *held) {
          ctx.check();
          if (ctx.guard) ctx.charge(json::approx_bytes(d) + sizeof(Doc) + 32);
          // Each Doc points at one element but shares ownership of the whole vector, which is
          // therefore freed only when the last Doc into it goes, even if filtering drops most of
          // them.
          docs.emplace_back(held, &d);
        }
      } else {
        if (auto h = rel->size_hint())
          docs.reserve(static_cast<size_t>(std::min<uint64_t>(*h, 1u << 20)));
        while (auto d = rel->next_row()) {
          ctx.check();
          if (ctx.guard) ctx.charge(json::approx_bytes(*d) + sizeof(Doc) + 32);
          docs.push_back(std::make_shared<const Value>(std::move(*d)));
        }
      }
      // The source is no longer needed once its documents are held, so it is released before the
      // join runs.
      rel.reset();
      stages.push_back(sqlplan::Scan{j.table.name, binding, docs.size()});
      if (const auto* p = pushed_for(binding)) {
        uint64_t read = docs.size();
        docs = prefilter(std::move(docs), binding, *p, ctx);
        stages.push_back(sqlplan::Prefilter{binding, p->size(), read, docs.size()});
      }
      // joined does not contain this item yet; it lists only the left side, which lets the keys be
      // split between the two inputs.
      auto keys = sqljoin::hash_keys(j.on ? &*j.on : nullptr, joined, binding);
      // For a streamed FROM item the hint is the total before its filters, so it can exceed the
      // number of rows that will really arrive.
      step.strategy = sqljoin::choose_strategy(keys.size(), left->hint(), docs.size());
      step.hash_keys = keys.size();
      step.right_rows = docs.size();
      out = step.strategy == sqlplan::Strategy::HashJoin ? join_hash(*left, args, docs, keys)
                                                         : join_nested_loop(*left, args, docs);
      // Moving the vector keeps the documents alive after the block ends, as the list declared at
      // the top requires.
      joined_docs.push_back(std::move(docs));
    }
    step.left_rows = out.left_rows;
    // Rows given directly to the projector are not in out.rows, so both counts are needed for the
    // join's true output.
    step.rows = out.rows.size() + out.passed_on;
    step.stopped_early = budget && out.rows.size() >= *budget;
    if (filter) step.post_filter_removed = out.post_filter_removed;
    stages.push_back(std::move(step));
    // Only the first join reads the FROM stream, and its counters must be taken before left is
    // replaced below.
    if (i == 0) from_stats = left->stats();
    joined.push_back(binding);
    left = std::make_unique<VecLeft>(std::move(out.rows));
  }

  // The rows that reach the select list, fed one at a time so that grouping
  // holds only its groups. Failures keep the order of a run that first reads
  // every row, then filters all of them, then groups them: a later failure
  // of an earlier step wins over an earlier failure of a later step.
  const bool grouping = is_grouping(s);
  // With joins present the last one has already applied WHERE, so it is evaluated here only when
  // there are none.
  const Expr* where_here = s.where && s.joins.empty() ? &*s.where : nullptr;
  std::optional<Grouper> grouper;
  std::optional<TopSink> top;
  if (grouping) {
    grouper.emplace(s, ctx);
  } else if (TopSink::applies(s)) {
    top.emplace(s, ctx);
  }
  std::vector<Row> rows;
  std::optional<Error> where_error, key_error;
  uint64_t input = 0, passed = 0;
  const bool held_here = s.joins.empty();
  Bound where_bound = bound_of(Row{}, ctx);
  auto take = [&](Row&& row) {
    ++input;
    ctx.check();
    // After a WHERE error rows are still read but no longer used, because a failure of the read
    // itself must win over it.
    if (where_error) return;
    if (where_here) {
      try {
        rebind(where_bound, row);
        if (!is_true(eval(*where_here, where_bound))) return;
      } catch (const Error& e) {
        where_error = e;
        return;
      }
    }
    ++passed;
    if (top) {
      top->add(std::move(row));
    } else if (!grouper) {
      // Rows a join made were charged there.
      if (held_here && ctx.guard)
        ctx.charge(row_bytes(row) +
                   (row.empty() || !row[0].doc ? 0 : json::approx_bytes(*row[0].doc)));
      rows.push_back(std::move(row));
    } else if (!key_error) {
      try {
        grouper->add(std::move(row));
      } catch (const Error& e) {
        key_error = e;
      }
    }
  };
  if (auto* vec = dynamic_cast<VecLeft*>(left.get())) {
    std::vector<Row> all = vec->take_rows();
    // Nothing remains to be done row by row, so the vector is taken over whole and both counters
    // are set directly.
    if (!grouper && !top && !where_here) {
      input = passed = all.size();
      rows = std::move(all);
    } else {
      for (Row& r : all) take(std::move(r));
    }
  } else {
    while (auto r = left->next_left()) take(std::move(*r));
  }
  // Without joins the loop above did the reading, so the counts are final only now, and must be
  // taken before left is released.
  if (s.joins.empty()) from_stats = left->stats();
  left.reset();
  if (where_error) throw *where_error;
  if (key_error) throw *key_error;

  if (from_stats) {
    // rows is here the number of documents kept and hides the row vector of the same name.
    const auto [read, rows] = from_stats.value();
    if (from_scan != SIZE_MAX) std::get<sqlplan::Scan>(stages[from_scan]).rows = read;
    if (from_prefilter != SIZE_MAX) {
      auto& p = std::get<sqlplan::Prefilter>(stages[from_prefilter]);
      p.read = read;
      p.rows = rows;
    }
  }
  if (where_here) stages.push_back(sqlplan::Filter{input, passed});
  // TopSink has already sorted and cut the rows, so its output bypasses the shaping and finish
  // below.
  if (top) return top->finish(std::move(plan));

  // At most one of these holds the rows: a grouper its groups, a projector what the last join
  // passed to it, and otherwise the collected vector is projected now.
  Shaped shaped = grouper     ? grouper->finish(plan)
                  : projector ? projector->finish(plan)
                              : project_rows(std::move(rows), s, ctx, plan);
  // Both are dropped once their output is in shaped, so that what they hold does not stay in
  // memory during finish.
  grouper.reset();
  projector.reset();
  result.columns = std::move(shaped.columns);
  result.rows = finish(s, result.columns, std::move(shaped.pairs), ctx, stages);
  return result;
}

}  // namespace kelm::sqlselect
