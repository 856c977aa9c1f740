/*
 * Shapes source rows into output rows by one of three routes. project_rows takes all rows at once,
 * fixes the columns first and then builds one object per row; RowProjector does the same for
 * simple statements as rows arrive; Grouper folds rows into groups and evaluates the select list
 * once per kept group. The last two are fed through add() and then closed by a single finish(),
 * which moves their state out. All three name ordinary columns through item_column and record
 * their stages in the plan.
 */
#include "sql/project.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <string_view>

#include "common/json.h"

namespace kelm::sqlselect {

namespace {

// The columns of a `*` item: every key of every document of every row,
// ordinary keys in order of first appearance, then the "_" keys in byte
// order; keys that already name a column are skipped.
void star_columns(const std::vector<Row>& rows, std::vector<Column>& columns) {
  std::vector<std::string_view> plain, under;
  std::unordered_map<std::string_view, bool> seen;
  for (const Row& row : rows) {
    for (const RowEntry& e : row) {
      if (!e.doc || !e.doc->is_object()) continue;
      for (const auto& m : e.doc->get_object()) {
        std::string_view k = m.key();
        if (!seen.emplace(k, true).second) continue;
        (k.starts_with("_") ? under : plain).push_back(k);
      }
    }
  }
  std::sort(under.begin(), under.end());
  plain.insert(plain.end(), under.begin(), under.end());
  for (std::string_view k : plain) {
    // Looks at the columns of earlier items as well: for SELECT a, * over documents with a and b,
    // the star adds only b, and project_rows then finds no star column for a and leaves the first
    // item's value alone.
    bool named = std::any_of(columns.begin(), columns.end(),
                             [&key = k](const Column& c) { return c.name == key; });
    if (named) continue;
    std::string key = unique_key(columns, k);
    columns.push_back(Column{std::move(key), std::string(k)});
  }
}

void qualified_star_columns(const std::vector<Row>& rows, std::string_view qualifier,
                            std::vector<Column>& columns) {
  // The columns come from the first row alone, so no rows means no columns, and a key that first
  // appears in a later row gets none.
  if (rows.empty()) return;
  for (auto& [k, v] : flatten_binding(rows.front(), qualifier)) {
    bool named = std::any_of(columns.begin(), columns.end(),
                             [&key = k](const Column& c) { return c.name == key; });
    if (named) continue;
    std::string key = unique_key(columns, k);
    columns.push_back(Column{std::move(key), k});
  }
}

// Sets the column of a select item that is not a star. A column's value is
// copied straight into the row's memory.
void set_item(boost::json::object& obj, const std::string& key, const Expr& e, const Bound& b) {
  // emplace leaves an existing key untouched, so this counts on each column having a key of its
  // own.
  if (e.is<Expr::Column>()) {
    Slot unused;
    obj.emplace(key, eval_view(e, b, unused));
  } else {
    obj.emplace(key, eval(e, b));
  }
}

// Rows that all reach the result take their memory from one buffer of their
// own: they are made together and go together. Rows that DISTINCT, OFFSET or
// LIMIT drop keep the ordinary heap, so that their memory goes when they do.
boost::json::storage_ptr output_memory(const Select& select) {
  // ORDER BY is not tested, since it moves rows but drops none. Each object made from the buffer
  // shares its ownership, so the buffer lives as long as the last of them.
  if (select.distinct || select.limit || select.offset) return {};
  return boost::json::make_shared_resource<boost::json::monotonic_resource>();
}

// The half-open range of output columns that one select item fills: exactly one for an ordinary
// item, possibly none for a star. The by_name keys are views into the column names, so the column
// vector must not grow after they are made.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  // Output name -> column index, for star items.
  std::unordered_map<std::string_view, size_t> by_name;
};

}  // namespace

bool has_star(const Select& s) {
  return std::any_of(s.items.begin(), s.items.end(), [](const SelectItem& i) {
    return i.expr.is<Expr::Star>() || i.expr.is<Expr::QualifiedStar>();
  });
}

Column item_column(const SelectItem& item, const std::vector<Column>& columns) {
  std::string name = item.alias ? *item.alias : derived_name(item.expr);
  std::string key = unique_key(columns, name);
  return Column{std::move(key), std::move(name)};
}

bool is_grouping(const Select& s) {
  if (!s.group_by.empty()) return true;
  if (s.having && has_aggregate(*s.having)) return true;
  return std::any_of(s.items.begin(), s.items.end(),
                     [](const SelectItem& i) { return has_aggregate(i.expr); });
}

Shaped project_rows(std::vector<Row> rows, const Select& select, const EvalContext& ctx,
                    sqlplan::Plan& plan) {
  Shaped out;
  std::vector<Span> spans(select.items.size());
  for (size_t i = 0; i < select.items.size(); ++i) {
    const SelectItem& item = select.items[i];
    spans[i].begin = out.columns.size();
    if (item.expr.is<Expr::Star>()) {
      star_columns(rows, out.columns);
    } else if (const auto* q = item.expr.as<Expr::QualifiedStar>()) {
      qualified_star_columns(rows, q->qualifier, out.columns);
    } else {
      out.columns.push_back(item_column(item, out.columns));
    }
    spans[i].end = out.columns.size();
  }
  // Indexed once the column list no longer moves.
  for (size_t i = 0; i < select.items.size(); ++i) {
    const Expr& e = select.items[i].expr;
    if (!e.is<Expr::Star>() && !e.is<Expr::QualifiedStar>()) continue;
    for (size_t c = spans[i].begin; c < spans[i].end; ++c)
      spans[i].by_name.emplace(out.columns[c].name, c);
  }

  out.pairs.reserve(rows.size());
  boost::json::storage_ptr memory = output_memory(select);
  std::vector<bool> filled;
  // One Bound is reused for all rows. Its first row is a temporary, so rebind must run before
  // anything is evaluated.
  Bound b = bound_of(Row{}, ctx);
  for (Row& row : rows) {
    boost::json::object obj(memory);
    obj.reserve(out.columns.size());
    rebind(b, row);
    for (size_t i = 0; i < select.items.size(); ++i) {
      const SelectItem& item = select.items[i];
      const auto* q = item.expr.as<Expr::QualifiedStar>();
      if (item.expr.is<Expr::Star>() || q) {
        const Span& sp = spans[i];
        if (sp.begin == sp.end) continue;
        // Marks the span's columns already set in this row, so that the first entry holding a key
        // wins. Indexes are relative to the span: with begin 2, column 4 is filled[2].
        filled.assign(sp.end - sp.begin, false);
        for (const RowEntry& e : row) {
          if (!e.doc || !e.doc->is_object()) continue;
          if (q && !same_binding(e.binding, q->qualifier)) continue;
          for (const auto& m : e.doc->get_object()) {
            auto it = sp.by_name.find(m.key());
            if (it == sp.by_name.end() || filled[it->second - sp.begin]) continue;
            filled[it->second - sp.begin] = true;
            obj[out.columns[it->second].key] = m.value();
          }
        }
        continue;
      }
      // Column keys are unique: each is set once per row.
      set_item(obj, out.columns[spans[i].begin].key, item.expr, b);
    }
    if (ctx.guard) {
      ctx.check();
      ctx.charge(json::approx_bytes(obj));
    }
    // Only ORDER BY reads the source row again; without it the row and the
    // documents only it holds go now, and their memory serves the next rows.
    if (select.order_by.empty()) {
      Row().swap(row);
      out.pairs.push_back(OutPair{std::move(obj), Row{}});
    } else {
      out.pairs.push_back(OutPair{std::move(obj), std::move(row)});
    }
  }
  // Counted before DISTINCT: 10 rows with 3 duplicates give Project 10, then Unique 10 to 7.
  plan.stages.push_back(sqlplan::Project{out.columns.size(), out.pairs.size()});
  if (select.distinct) {
    uint64_t before = out.pairs.size();
    keep_distinct(out.pairs, out.columns);
    plan.stages.push_back(sqlplan::Unique{before, out.pairs.size()});
  }
  return out;
}

// The constructor does not repeat this test, and add() pairs column i with item i, which holds
// only while no star is present.
bool RowProjector::applies(const Select& s) {
  return !s.distinct && !s.limit && !s.offset && s.order_by.empty() && !has_star(s) &&
         !is_grouping(s);
}

RowProjector::RowProjector(const Select& select, const EvalContext& ctx)
    : select_(select), ctx_(ctx), memory_(output_memory(select)) {
  for (const SelectItem& item : select.items)
    out_.columns.push_back(item_column(item, out_.columns));
}

void RowProjector::add(const Bound& row) {
  if (error_) return;
  boost::json::object obj(memory_);
  obj.reserve(out_.columns.size());
  try {
    for (size_t i = 0; i < out_.columns.size(); ++i)
      set_item(obj, out_.columns[i].key, select_.items[i].expr, row);
  } catch (...) {
    error_ = std::current_exception();
    return;
  }
  if (ctx_.guard) charge_ += json::approx_bytes(obj);
  out_.pairs.push_back(OutPair{std::move(obj), Row{}});
}

Shaped RowProjector::finish(sqlplan::Plan& plan) {
  // One charge of the rows before a failure passes the budget exactly when
  // charging them one by one would.
  ctx_.charge(charge_);
  // Rethrown after the charge, so if the earlier rows exceed the budget that failure comes first,
  // as it does when charging row by row.
  if (error_) std::rethrow_exception(error_);
  plan.stages.push_back(sqlplan::Project{out_.columns.size(), out_.pairs.size()});
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Grouping

struct Grouper::Group {
  std::vector<Value> keys;
  // Non-aggregate parts of HAVING and the select list are evaluated against this row.
  Row first;
  // One per entry of calls_, in the same order; finish() relies on the positions.
  std::vector<Accumulator> accs;
};

// Groups by the hash-join key of their values. Values that compare equal
// always have equal hash keys, so the first equal group is always among the
// groups of one bucket, which keep their order of appearance.
struct Grouper::Index {
  struct Hash {
    size_t operator()(const std::vector<sqljoin::HKey>& ks) const {
      size_t h = 0x9e3779b97f4a7c15ull;
      for (const auto& k : ks) h = (h ^ sqljoin::hash_hkey(k)) * 0x100000001b3ull;
      return h;
    }
  };
  // Holds positions in groups_, not pointers, because groups_ reallocates as it grows.
  std::unordered_map<std::vector<sqljoin::HKey>, std::vector<size_t>, Hash> buckets;
};

Grouper::Grouper(const Select& select, const EvalContext& ctx)
    : select_(select), ctx_(ctx), index_(std::make_unique<Index>()) {
  // HAVING's calls must be collected first, since finish() starts reading the items' accumulators
  // at having_calls_: with HAVING count(*) > 1 and SELECT sum(a), that is 1. The calls point into
  // select, which must outlive this object.
  if (select.having) collect_aggregates(*select.having, calls_);
  having_calls_ = calls_.size();
  for (const SelectItem& item : select.items) collect_aggregates(item.expr, calls_);
  // Without GROUP BY the single group exists from the start, so count(*) over no rows still has a
  // group to report 0 from.
  if (select.group_by.empty()) open_group({}, Row{});
}

Grouper::~Grouper() = default;

Grouper::Group& Grouper::open_group(std::vector<Value> keys, Row row) {
  Group g;
  g.keys = std::move(keys);
  g.first = std::move(row);
  g.accs.reserve(calls_.size());
  for (const auto* c : calls_) g.accs.emplace_back(*c);
  groups_.push_back(std::move(g));
  return groups_.back();
}

void Grouper::add(Row row) {
  Bound b = bound_of(row, ctx_);
  Group* group = nullptr;
  if (select_.group_by.empty()) {
    group = &groups_.front();
    if (rows_ == 0) group->first = row;
  } else {
    std::vector<Value> keys;
    keys.reserve(select_.group_by.size());
    for (const Expr& g : select_.group_by) keys.push_back(eval(g, b));
    std::vector<sqljoin::HKey> hk;
    hk.reserve(keys.size());
    for (const Value& k : keys) hk.push_back(sqljoin::hkey(k));
    // An unseen key creates an empty bucket here. Matching hash keys are not proof of equality, so
    // each candidate is compared value by value.
    auto& bucket = index_->buckets[std::move(hk)];
    for (size_t gi : bucket) {
      const auto& gk = groups_[gi].keys;
      bool equal = true;
      for (size_t j = 0; j < keys.size() && equal; ++j) {
        // For grouping two NULLs are equal, unlike under =, so two rows with the keys (1, NULL)
        // share a group.
        if (keys[j].is_null() || gk[j].is_null()) {
          equal = keys[j].is_null() && gk[j].is_null();
        } else {
          auto o = cmp_values(keys[j], gk[j]);
          equal = o && *o == Order::Equal;
        }
      }
      if (equal) {
        group = &groups_[gi];
        break;
      }
    }
    if (!group) {
      if (ctx_.guard) {
        size_t bytes = sizeof(Group) + row_bytes(row) + calls_.size() * sizeof(Accumulator);
        for (const Value& k : keys) bytes += json::approx_bytes(k);
        ctx_.charge(bytes);
      }
      // Taken before open_group appends, when the size is the new group's index.
      bucket.push_back(groups_.size());
      // The row is copied, not moved, because b was bound to it and the accumulators below still
      // evaluate through b.
      group = &open_group(std::move(keys), row);
    }
  }
  ++rows_;
  size_t kept = 0;
  for (Accumulator& a : group->accs) kept += a.add(b);
  if (ctx_.guard) {
    ctx_.check();
    ctx_.charge(kept);
  }
}

Shaped Grouper::finish(sqlplan::Plan& plan) {
  Shaped out;
  uint64_t kept = 0;
  for (Group& g : groups_) {
    Bound b = bound_of(g.first, ctx_);
    size_t next = 0;
    if (select_.having) {
      Expr h = fold_with(*select_.having, g.accs, next, select_.group_by, ctx_);
      // A rejected group is skipped before its select list is evaluated, so that list cannot fail
      // for it.
      if (!is_true(eval(h, b))) continue;
    }
    // Sets the position in accs to the first call of the select list, whatever HAVING left it at.
    next = having_calls_;
    ++kept;
    bool naming = kept == 1;
    boost::json::object obj;
    for (size_t i = 0; i < select_.items.size(); ++i) {
      const SelectItem& item = select_.items[i];
      Expr folded = fold_with(item.expr, g.accs, next, select_.group_by, ctx_);
      Value v = eval(folded, b);
      if (naming) out.columns.push_back(item_column(item, out.columns));
      obj[out.columns[i].key] = std::move(v);
    }
    out.pairs.push_back(OutPair{std::move(obj), std::move(g.first)});
  }
  if (select_.group_by.empty()) {
    plan.lines.push_back(fmt::format("Aggregate over {} row(s) -> 1 row", rows_));
  } else {
    std::string having;
    if (select_.having) having = fmt::format(", HAVING kept {}", kept);
    // The group count is the one before HAVING: 3 groups of which 2 pass read as 3 group(s),
    // HAVING kept 2.
    plan.lines.push_back(fmt::format(
        "GroupAggregate on {} key(s): {} rows -> {} group(s){}", select_.group_by.size(),
        n_rows_before_group(plan.stages).value_or(0), groups_.size(), having));
  }
  plan.stages.push_back(sqlplan::Project{out.columns.size(), kept});
  if (select_.distinct) {
    uint64_t before = out.pairs.size();
    keep_distinct(out.pairs, out.columns);
    plan.stages.push_back(sqlplan::Unique{before, out.pairs.size()});
  }
  return out;
}

}  // namespace kelm::sqlselect
