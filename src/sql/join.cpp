#include "sql/join.h"

#include <array>
#include <unordered_map>

#include "common/error.h"
#include "common/json.h"
#include "sql/finish.h"
#include "sql/select.h"

namespace kelm::sqljoin {

namespace {

thread_local std::optional<sqlplan::Strategy> forced_strategy;

constexpr std::array<std::string_view, 29> kPure = {"lower",
                                                    "upper",
                                                    "length",
                                                    "char_length",
                                                    "character_length",
                                                    "coalesce",
                                                    "nullif",
                                                    "int2",
                                                    "int4",
                                                    "int8",
                                                    "text",
                                                    "quote_ident",
                                                    "format_type",
                                                    "array_to_string",
                                                    "current_schema",
                                                    "current_database",
                                                    "current_catalog",
                                                    "current_user",
                                                    "session_user",
                                                    "user",
                                                    "version",
                                                    "pg_get_userbyid",
                                                    "pg_table_is_visible",
                                                    "pg_type_is_visible",
                                                    "pg_function_is_visible",
                                                    "pg_encoding_to_char",
                                                    "pg_get_expr",
                                                    "pg_get_indexdef",
                                                    "pg_get_constraintdef"};

void walk_into(const Expr& e, const std::vector<std::string>& lb, std::string_view rb, Reads& r);

void walk_list(const std::vector<Expr>& xs, const std::vector<std::string>& lb, std::string_view rb,
               Reads& r) {
  for (const Expr& x : xs) walk_into(x, lb, rb, r);
}

void walk_into(const Expr& e, const std::vector<std::string>& lb, std::string_view rb, Reads& r) {
  using sqlselect::same_binding;
  if (const auto* c = e.as<Expr::Column>()) {
    if (!c->qualifier) {
      r.attributable = false;
    } else if (same_binding(*c->qualifier, rb)) {
      r.right = true;
    } else {
      bool found = false;
      for (const std::string& b : lb) {
        if (same_binding(*c->qualifier, b)) {
          found = true;
          break;
        }
      }
      if (found) {
        r.left = true;
      } else {
        r.attributable = false;
      }
    }
  } else if (e.is<Expr::Literal>()) {
  } else if (const auto* f = e.as<Expr::Func>()) {
    if (!is_pure_function(f->name)) r.attributable = false;
    walk_list(f->args, lb, rb, r);
  } else if (const auto* c = e.as<Expr::Case>()) {
    if (c->operand) walk_into(*c->operand, lb, rb, r);
    for (const auto& [w, t] : c->branches) {
      walk_into(w, lb, rb, r);
      walk_into(t, lb, rb, r);
    }
    if (c->else_expr) walk_into(*c->else_expr, lb, rb, r);
  } else if (const auto* b = e.as<Expr::Binary>()) {
    walk_into(*b->left, lb, rb, r);
    walk_into(*b->right, lb, rb, r);
  } else if (const auto* q = e.as<Expr::Quantified>()) {
    walk_into(*q->left, lb, rb, r);
    walk_into(*q->right, lb, rb, r);
  } else if (const auto* u = e.as<Expr::Unary>()) {
    walk_into(*u->operand, lb, rb, r);
  } else if (const auto* c = e.as<Expr::Cast>()) {
    walk_into(*c->expr, lb, rb, r);
  } else if (const auto* l = e.as<Expr::InList>()) {
    walk_into(*l->expr, lb, rb, r);
    walk_list(l->list, lb, rb, r);
  } else if (const auto* n = e.as<Expr::IsNull>()) {
    walk_into(*n->expr, lb, rb, r);
  } else if (const auto* s = e.as<Expr::Subscript>()) {
    walk_into(*s->expr, lb, rb, r);
    walk_into(*s->index, lb, rb, r);
  } else if (const auto* a = e.as<Expr::Array>()) {
    walk_list(a->elements, lb, rb, r);
  } else {
    // Stars, subqueries, aggregates.
    r.attributable = false;
  }
}

enum class Side { Left, Right, Neither };

Side side_of(const Expr& e, const std::vector<std::string>& lb, std::string_view rb) {
  Reads r = walk(e, lb, rb);
  if (!r.attributable || r.left == r.right) return Side::Neither;
  return r.left ? Side::Left : Side::Right;
}

}  // namespace

void conjuncts(const Expr& e, std::vector<const Expr*>& out) {
  // Left to right with an explicit stack: long AND chains are deep on one side.
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    const auto* b = x->as<Expr::Binary>();
    if (b && b->op == "AND") {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      out.push_back(x);
    }
  }
}

bool is_pure_function(std::string_view name) {
  for (std::string_view p : kPure) {
    if (sqlselect::same_binding(name, p)) return true;
  }
  return false;
}

Reads walk(const Expr& e, const std::vector<std::string>& left_bindings,
           std::string_view right_binding) {
  Reads r;
  walk_into(e, left_bindings, right_binding, r);
  return r;
}

std::vector<KeyPair> hash_keys(const Expr* on, const std::vector<std::string>& lb,
                               std::string_view rb) {
  std::vector<KeyPair> keys;
  if (!on) return keys;
  std::vector<const Expr*> parts;
  conjuncts(*on, parts);
  for (const Expr* p : parts) {
    const auto* b = p->as<Expr::Binary>();
    if (!b || b->op != "=") continue;
    Side l = side_of(*b->left, lb, rb);
    Side r = side_of(*b->right, lb, rb);
    if (l == Side::Left && r == Side::Right) {
      keys.push_back(KeyPair{*b->left, *b->right});
    } else if (l == Side::Right && r == Side::Left) {
      keys.push_back(KeyPair{*b->right, *b->left});
    }
  }
  return keys;
}

sqlplan::Strategy choose_strategy(size_t n_keys, std::optional<uint64_t> left_hint,
                                  uint64_t right_count) {
  if (n_keys == 0) return sqlplan::Strategy::NestedLoop;
  if (forced_strategy) return *forced_strategy;
  uint64_t h = left_hint.value_or(UINT64_MAX);
  uint64_t pairs;
  if (!__builtin_mul_overflow(h, right_count, &pairs) && pairs < 65)
    return sqlplan::Strategy::NestedLoop;
  return sqlplan::Strategy::HashJoin;
}

ForceStrategy::ForceStrategy(sqlplan::Strategy s) : saved_(forced_strategy) {
  forced_strategy = s;
}
ForceStrategy::~ForceStrategy() {
  forced_strategy = saved_;
}

}  // namespace kelm::sqljoin

namespace kelm::sqlselect {

namespace {

// A Bound over a left row plus one slot for the joined item, whose document
// changes per candidate without rebuilding the rest.
struct ProbeBound {
  Bound b;
  ProbeBound(const Row& left, const std::string& binding, const EvalContext& ctx)
      : b(bound_of(left, ctx)) {
    b.row.push_back(BoundPair{binding, nullptr});
  }
  const Bound& with(const Value* doc) {
    b.row.back().doc = doc;
    return b;
  }
};

Row combined(const Row& left, const std::string& binding, Doc doc) {
  Row r;
  r.reserve(left.size() + 1);
  r.insert(r.end(), left.begin(), left.end());
  r.push_back(RowEntry{binding, std::move(doc)});
  return r;
}

bool keep_row(const Row& row, const Expr* filter, uint64_t& removed, const EvalContext& ctx) {
  if (!filter) return true;
  if (is_true(eval(*filter, bound_of(row, ctx)))) return true;
  ++removed;
  return false;
}

bool budget_reached(const JoinArgs& a, const JoinOutput& out) {
  return a.budget && out.rows.size() >= *a.budget;
}

bool extends_left(JoinKind k) {
  return k == JoinKind::Left || k == JoinKind::Full;
}

// A match of the left row with one right document: the filter decides
// whether the combined row is kept.
void emit_match(JoinOutput& out, const JoinArgs& a, const Row& left, const Doc& doc) {
  a.ctx.check();
  Row r = combined(left, a.binding, doc);
  if (!keep_row(r, a.filter, out.post_filter_removed, a.ctx)) return;
  a.ctx.charge(row_bytes(r));
  out.rows.push_back(std::move(r));
}

void emit_left_unmatched(JoinOutput& out, const JoinArgs& a, const Row& left) {
  if (!extends_left(a.join.kind)) return;
  emit_match(out, a, left, nullptr);
}

void emit_unmatched_right(JoinOutput& out, const JoinArgs& a, const std::vector<Doc>& right,
                          const std::vector<bool>& matched) {
  if (a.join.kind != JoinKind::Right && a.join.kind != JoinKind::Full) return;
  if (a.budget && out.rows.size() >= *a.budget) return;
  Row nulls;
  for (const std::string& b : a.left_bindings) nulls.push_back(RowEntry{b, nullptr});
  for (size_t i = 0; i < right.size(); ++i) {
    if (!matched[i]) emit_match(out, a, nulls, right[i]);
  }
}

const Expr* on_of(const JoinArgs& a) {
  return a.join.on ? &*a.join.on : nullptr;
}

// The loop every algorithm shares: check the budget before each left row,
// pull it, let `match` emit its matches, NULL-extend it when it had none.
template <typename Match>
JoinOutput drive(LeftSource& left, const JoinArgs& a, Match match) {
  JoinOutput out;
  while (!budget_reached(a, out)) {
    std::optional<Row> l = left.next_left();
    if (!l) break;
    ++out.left_rows;
    if (!match(*l, out)) emit_left_unmatched(out, a, *l);
  }
  return out;
}

// Every index of the right side, for the nested loop (clang 14 cannot use
// libstdc++'s ranges, so no std::views::iota).
struct IndexRange {
  size_t n;
  struct It {
    size_t i;
    size_t operator*() const { return i; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return It{0}; }
  It end() const { return It{n}; }
};

// Tries the right documents at `candidates` against the left row: the whole
// ON decides. Returns whether any matched.
template <typename Candidates>
bool match_candidates(JoinOutput& out, const JoinArgs& a, const Row& l, ProbeBound& probe,
                      const std::vector<Doc>& right, std::vector<bool>& matched,
                      const Candidates& candidates) {
  const Expr* on = on_of(a);
  bool any = false;
  for (size_t i : candidates) {
    a.ctx.check();
    if (on && !is_true(eval(*on, probe.with(right[i].get())))) continue;
    matched[i] = true;
    any = true;
    emit_match(out, a, l, right[i]);
  }
  return any;
}

}  // namespace

JoinOutput join_nested_loop(LeftSource& left, const JoinArgs& a, const std::vector<Doc>& right) {
  std::vector<bool> matched(right.size(), false);
  JoinOutput out = drive(left, a, [&](const Row& l, JoinOutput& o) {
    ProbeBound probe(l, a.binding, a.ctx);
    return match_candidates(o, a, l, probe, right, matched, IndexRange{right.size()});
  });
  emit_unmatched_right(out, a, right, matched);
  return out;
}

JoinOutput join_hash(LeftSource& left, const JoinArgs& a, const std::vector<Doc>& right,
                     const std::vector<sqljoin::KeyPair>& keys) {
  struct TupleHash {
    size_t operator()(const std::vector<sqljoin::HKey>& ks) const {
      size_t h = 0x9e3779b97f4a7c15ull;
      for (const auto& k : ks) h = (h ^ sqljoin::hash_hkey(k)) * 0x100000001b3ull;
      return h;
    }
  };
  // Key tuple -> positions of the right documents, ascending.
  std::unordered_map<std::vector<sqljoin::HKey>, std::vector<uint32_t>, TupleHash> table;
  table.reserve(right.size());
  // Fills `tuple` with the keys' normalised values; false at the first NULL.
  auto key_tuple = [&](bool left_side, const Bound& b, std::vector<sqljoin::HKey>& tuple) {
    tuple.clear();
    for (const auto& k : keys) {
      sqljoin::HKey h = sqljoin::hkey(eval(left_side ? k.left : k.right, b));
      if (h.is_null()) return false;
      tuple.push_back(std::move(h));
    }
    return true;
  };
  std::vector<sqljoin::HKey> tuple;
  {
    Bound b;
    b.runner = a.ctx.runner;
    b.outer = a.ctx.outer;
    b.row.push_back(BoundPair{a.binding, nullptr});
    for (size_t i = 0; i < right.size(); ++i) {
      b.row[0].doc = right[i].get();
      if (key_tuple(false, b, tuple)) table[tuple].push_back(static_cast<uint32_t>(i));
    }
  }

  std::vector<bool> matched(right.size(), false);
  JoinOutput out = drive(left, a, [&](const Row& l, JoinOutput& o) {
    // The left keys read only left bindings, so the empty slot of the
    // joined item does not change them.
    ProbeBound probe(l, a.binding, a.ctx);
    if (!key_tuple(true, probe.b, tuple)) return false;
    auto it = table.find(tuple);
    if (it == table.end()) return false;
    return match_candidates(o, a, l, probe, right, matched, it->second);
  });
  emit_unmatched_right(out, a, right, matched);
  return out;
}

JoinOutput join_lateral(LeftSource& left, const JoinArgs& a) {
  const TableRef& item = a.join.table;
  if (!item.subquery) throw Error("LATERAL requires a subquery");
  uint64_t right_rows = 0;
  JoinOutput out = drive(left, a, [&](const Row& l, JoinOutput& o) {
    Bound enclosing = bound_of(l, a.ctx);
    SelectOutput sub = execute_inner(*item.subquery, a.ctx.resolver, &enclosing);
    right_rows += sub.rows.size();
    std::vector<Value> docs = output_documents(std::move(sub), item.column_aliases);
    std::vector<Doc> right;
    right.reserve(docs.size());
    for (Value& d : docs) {
      // Kept for as long as a row made from it.
      if (a.ctx.guard) a.ctx.charge(json::approx_bytes(d) + sizeof(Doc) + 32);
      right.push_back(std::make_shared<const Value>(std::move(d)));
    }
    std::vector<bool> matched(right.size(), false);
    ProbeBound probe(l, a.binding, a.ctx);
    return match_candidates(o, a, l, probe, right, matched, IndexRange{right.size()});
  });
  out.right_rows = right_rows;
  return out;
}

}  // namespace kelm::sqlselect
