/*
 * Carries out the closing steps of a SELECT: dropping duplicates, ordering the projected rows and
 * cutting them to OFFSET and LIMIT, with the sort and limit recorded in stages. finish() sorts
 * every pair, while TopPairs keeps only a bounded number as pairs arrive. limit_sorted() takes the
 * full row count apart from the list, so it can also work on one already cut short. Each pair
 * holds the output row and its source row, because an ORDER BY key may come from either.
 */
#include "sql/finish.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "common/error.h"
#include "common/json.h"
#include "common/unicode.h"

namespace kelm::sqlselect {

namespace {

// An absent member reads as NULL, so it sorts and compares like an explicit null.
const Value& member_or_null(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? json::null_value() : it->value();
}

}  // namespace

int compare_sort_key(const Value& a, const Value& b, const OrderBy& ob) {
  bool an = a.is_null(), bn = b.is_null();
  if (an || bn) {
    if (an && bn) return 0;
    // NULL placement follows nulls_first alone and is not reversed by desc.
    return an == ob.nulls_first ? -1 : 1;
  }
  auto o = cmp_values(a, b);
  // Values without an order count as a tie, which leaves the decision to the next key.
  if (!o || *o == Order::Equal) return 0;
  int r = *o == Order::Less ? -1 : 1;
  return ob.desc ? -r : r;
}

bool same_binding(std::string_view a, std::string_view b) {
  return unicode::ascii_iequals(a, b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string derived_name(const Expr& e) {
  // Casts are looked through, so a cast of column price is still named price. An unaliased scalar
  // subquery takes the name of its first item by the same rules.
  const Expr* x = &e;
  while (const auto* c = x->as<Expr::Cast>()) x = c->expr.get();
  if (const auto* c = x->as<Expr::Column>()) return c->name;
  if (const auto* f = x->as<Expr::Func>()) return f->name;
  if (const auto* a = x->as<Expr::AggregateCall>()) return a->name;
  if (x->is<Expr::Case>()) return "case";
  if (x->is<Expr::Exists>()) return "exists";
  if (x->is<Expr::ArraySubquery>() || x->is<Expr::Array>()) return "array";
  if (const auto* s = x->as<Expr::Subquery>()) {
    const Select& q = *s->query;
    if (q.items.empty()) return "?column?";
    if (q.items[0].alias) return *q.items[0].alias;
    return derived_name(q.items[0].expr);
  }
  return "?column?";
}

std::string unique_key(const std::vector<Column>& columns, std::string_view name) {
  for (const Column& c : columns) {
    if (c.key == name) {
      // The suffix is the current column count: with a and b present, another a becomes a, \x01,
      // 2. Keys stay distinct as long as each column is appended before the next call.
      std::string key(name);
      key += '\x01';
      key += std::to_string(columns.size());
      return key;
    }
  }
  return std::string(name);
}

std::string row_key(const std::vector<Column>& columns, const boost::json::object& out) {
  std::string key;
  // Values are taken in column order, so the order of members inside the object has no effect on
  // the key.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) key += '\x01';
    append_identity_key(key, member_or_null(out, columns[i].key));
  }
  return key;
}

std::vector<std::pair<std::string, Value>> flatten_binding(const Row& row,
                                                           std::string_view binding) {
  std::vector<std::pair<std::string, Value>> out;
  for (const RowEntry& e : row) {
    // Entries without a document, such as the NULL-extended side of an outer join, add nothing.
    if (!e.doc || !e.doc->is_object() || !same_binding(e.binding, binding)) continue;
    for (const auto& m : e.doc->get_object()) out.emplace_back(std::string(m.key()), m.value());
  }
  return out;
}

void keep_distinct(std::vector<OutPair>& pairs, const std::vector<Column>& columns) {
  std::unordered_set<std::string> seen;
  seen.reserve(pairs.size());
  // Compacts in place: r reads, w marks the next free position and never passes r. The first of
  // each set of duplicates stays, along with its source row. For row keys A, B, A, C, the last
  // pair moves from index 3 to 2 and one pair is erased.
  size_t w = 0;
  for (size_t r = 0; r < pairs.size(); ++r) {
    if (!seen.insert(row_key(columns, pairs[r].out)).second) continue;
    // The test avoids moving a pair onto itself.
    if (w != r) pairs[w] = std::move(pairs[r]);
    ++w;
  }
  pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(w), pairs.end());
}

SortKeys::SortKeys(const std::vector<OrderBy>& obs, const std::vector<Column>& columns)
    : obs_(obs) {
  // The entries point at keys inside columns, so that vector must outlive this object and must not
  // reallocate. A null entry means the key is evaluated from the source row.
  from_column_.assign(obs.size(), nullptr);
  for (size_t j = 0; j < obs.size(); ++j) {
    const OrderBy& ob = obs[j];
    if (ob.position) {
      uint64_t p = *ob.position;
      // Positions count from 1; with three columns, 1 to 3 are valid.
      if (p == 0 || p > columns.size()) {
        throw Error::format("ORDER BY {} is out of range: the select list has {} column(s)", p,
                            columns.size());
      }
      from_column_[j] = &columns[p - 1].key;
    } else if (const auto* c = ob.expr->as<Expr::Column>(); c && !c->qualifier) {
      // An unqualified name prefers an output column over a source column, and the first column of
      // that name wins. The comparison is case-sensitive.
      for (const Column& col : columns) {
        if (col.name == c->name) {
          from_column_[j] = &col.key;
          break;
        }
      }
    }
  }
}

void SortKeys::append(const boost::json::object& out, const Row& source, const EvalContext& ctx,
                      std::vector<Value>& keys) const {
  // Adds one value per ORDER BY item, in order; finish() relies on this to find a row's keys by
  // index.
  for (size_t j = 0; j < obs_.size(); ++j) {
    if (from_column_[j]) {
      keys.push_back(member_or_null(out, *from_column_[j]));
    } else {
      keys.push_back(eval(*obs_[j].expr, bound_of(source, ctx)));
    }
  }
}

int SortKeys::compare(const Value* a, const Value* b) const {
  for (size_t j = 0; j < obs_.size(); ++j) {
    int c = compare_sort_key(a[j], b[j], obs_[j]);
    if (c != 0) return c;
  }
  return 0;
}

void TopPairs::add(OutPair pair, std::vector<Value> keys) {
  Entry e{std::move(keys), seq_++, std::move(pair)};
  // The heap's front is the kept entry that sorts last. Keeping 2 of the ascending keys 5, 3, 4
  // first holds 5 and 3, then 4 replaces 5; a later 9 is dropped. The keep_ > 0 test prevents
  // reading the front of an empty heap.
  if (heap_.size() < keep_) {
    heap_.push_back(std::move(e));
    std::push_heap(heap_.begin(), heap_.end(), before_);
  } else if (keep_ > 0 && before_(e, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), before_);
    heap_.back() = std::move(e);
    std::push_heap(heap_.begin(), heap_.end(), before_);
  }
}

std::vector<OutPair> TopPairs::take_sorted() {
  // Needs the heap order add() maintains, and leaves the entries in before_ order.
  std::sort_heap(heap_.begin(), heap_.end(), before_);
  std::vector<OutPair> out;
  out.reserve(heap_.size());
  for (Entry& e : heap_) out.push_back(std::move(e.pair));
  heap_.clear();
  return out;
}

std::vector<boost::json::object> limit_sorted(const Select& select, std::vector<OutPair> sorted,
                                              uint64_t total, std::vector<sqlplan::Stage>& stages) {
  if (!select.order_by.empty()) stages.push_back(sqlplan::Sort{select.order_by.size(), total});
  // Capping skip at total keeps total - skip from wrapping. The limit is compared with what
  // remains, not added first, so a huge limit cannot overflow. For total 10, offset 4 and limit 3,
  // the rows at 4 to 6 are returned.
  const uint64_t skip = std::min<uint64_t>(select.offset.value_or(0), total);
  uint64_t end = total;
  if (select.limit && *select.limit < total - skip) end = skip + *select.limit;
  std::vector<boost::json::object> rows;
  rows.reserve(end - skip);
  for (uint64_t i = skip; i < end && i < sorted.size(); ++i)
    rows.push_back(std::move(sorted[i].out));
  if (select.limit || select.offset) {
    stages.push_back(sqlplan::Limit{select.limit, select.offset, total, rows.size()});
  }
  return rows;
}

std::vector<boost::json::object> finish(const Select& select, const std::vector<Column>& columns,
                                        std::vector<OutPair> pairs, const EvalContext& ctx,
                                        std::vector<sqlplan::Stage>& stages) {
  const size_t n = pairs.size();
  if (select.order_by.empty()) return limit_sorted(select, std::move(pairs), n, stages);
  SortKeys sk(select.order_by, columns);
  const size_t k = sk.size();
  // One flat array holds all keys: those of row i start at i * k.
  std::vector<Value> keys;
  keys.reserve(n * k);
  ctx.charge(n * (k * sizeof(Value) + 2 * sizeof(size_t)));
  for (const OutPair& p : pairs) sk.append(p.out, p.source, ctx, keys);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Only indices are sorted, and the stable sort keeps rows with equal keys in their incoming
  // order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    ctx.check();
    return sk.compare(&keys[a * k], &keys[b * k]) < 0;
  });
  std::vector<OutPair> sorted;
  sorted.reserve(n);
  // order holds each index once, so no pair is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(pairs[i]));
  return limit_sorted(select, std::move(sorted), n, stages);
}

}  // namespace kelm::sqlselect
