#include "sql/finish.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "common/error.h"
#include "common/json.h"

namespace kelm::sqlselect {

namespace {

const Value& member_or_null(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? json::null_value() : it->value();
}

// Orders two sort keys of one ORDER BY item: NULL placement first, then SQL
// ordering; no order counts as a tie. Negative: a before b.
int compare_key(const Value& a, const Value& b, const OrderBy& ob) {
  bool an = a.is_null(), bn = b.is_null();
  if (an || bn) {
    if (an && bn) return 0;
    bool a_first = an == ob.nulls_first;
    return a_first ? -1 : 1;
  }
  auto o = cmp_values(a, b);
  if (!o || *o == Order::Equal) return 0;
  int r = *o == Order::Less ? -1 : 1;
  return ob.desc ? -r : r;
}

}  // namespace

bool same_binding(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string derived_name(const Expr& e) {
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
    if (!e.doc || !e.doc->is_object() || !same_binding(e.binding, binding)) continue;
    for (const auto& m : e.doc->get_object()) out.emplace_back(std::string(m.key()), m.value());
  }
  return out;
}

void keep_distinct(std::vector<OutPair>& pairs, const std::vector<Column>& columns) {
  std::unordered_set<std::string> seen;
  seen.reserve(pairs.size());
  size_t w = 0;
  for (size_t r = 0; r < pairs.size(); ++r) {
    if (!seen.insert(row_key(columns, pairs[r].out)).second) continue;
    if (w != r) pairs[w] = std::move(pairs[r]);
    ++w;
  }
  pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(w), pairs.end());
}

std::vector<boost::json::object> finish(const Select& select, const std::vector<Column>& columns,
                                        std::vector<OutPair> pairs, const EvalContext& ctx,
                                        std::vector<sqlplan::Stage>& stages) {
  const size_t n = pairs.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  size_t skip = select.offset ? static_cast<size_t>(std::min<uint64_t>(*select.offset, n)) : 0;
  size_t end = n;
  if (select.limit && *select.limit < n - skip) end = skip + static_cast<size_t>(*select.limit);

  if (!select.order_by.empty()) {
    const auto& obs = select.order_by;
    const size_t k = obs.size();
    // Where each key comes from: a column of the output (by position or by
    // output name) or an expression over the source row.
    std::vector<const std::string*> from_column(k, nullptr);
    for (size_t j = 0; j < k; ++j) {
      const OrderBy& ob = obs[j];
      if (ob.position) {
        uint64_t p = *ob.position;
        if (p == 0 || p > columns.size()) {
          throw Error::format("ORDER BY {} is out of range: the select list has {} column(s)", p,
                              columns.size());
        }
        from_column[j] = &columns[p - 1].key;
      } else if (const auto* c = ob.expr->as<Expr::Column>(); c && !c->qualifier) {
        for (const Column& col : columns) {
          if (col.name == c->name) {
            from_column[j] = &col.key;
            break;
          }
        }
      }
    }
    std::vector<Value> keys(n * k);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < k; ++j) {
        if (from_column[j]) {
          keys[i * k + j] = member_or_null(pairs[i].out, *from_column[j]);
        } else {
          keys[i * k + j] = eval(*obs[j].expr, bound_of(pairs[i].source, ctx));
        }
      }
    }
    auto less = [&](size_t a, size_t b) {
      for (size_t j = 0; j < k; ++j) {
        int c = compare_key(keys[a * k + j], keys[b * k + j], obs[j]);
        if (c != 0) return c < 0;
      }
      return false;
    };
    if (end < n && end < n / 4) {
      // Only the first `end` rows survive: select them (ties kept in input
      // order) instead of sorting everything.
      auto stable_less = [&](size_t a, size_t b) {
        for (size_t j = 0; j < k; ++j) {
          int c = compare_key(keys[a * k + j], keys[b * k + j], obs[j]);
          if (c != 0) return c < 0;
        }
        return a < b;
      };
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(end),
                        order.end(), stable_less);
    } else {
      std::stable_sort(order.begin(), order.end(), less);
    }
    stages.push_back(sqlplan::Sort{k, n});
  }

  std::vector<boost::json::object> rows;
  rows.reserve(end > skip ? end - skip : 0);
  for (size_t i = skip; i < end; ++i) rows.push_back(std::move(pairs[order[i]].out));
  if (select.limit || select.offset) {
    stages.push_back(sqlplan::Limit{select.limit, select.offset, n, rows.size()});
  }
  return rows;
}

}  // namespace kelm::sqlselect
