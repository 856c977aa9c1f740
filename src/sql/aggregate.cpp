/*
 * Computes aggregate values group by group and puts them into expressions as literals. Rows enter
 * through Accumulator::add, which evaluates the argument and hands it straight to feed or, when
 * the call has its own ORDER BY, stores keys and argument for value to sort and feed later.
 * Evaluation failures are kept on the way in and thrown by value. fold_with picks accumulators by
 * position, so they have to be built in the order in which collect_aggregates lists the calls.
 * n_rows_before_group stands apart and reads a row count from the plan's stages.
 */
#include "sql/aggregate.h"

#include <algorithm>
#include <numeric>

#include "common/json.h"
#include "common/overloaded.h"
#include "sql/finish.h"

namespace kelm::sqlselect {

namespace {}  // namespace

// Keeps a pointer to `call`, so the expression holding it must outlive the accumulator and stay
// where it is. Names are matched in lower case only, and an unknown one is not refused until
// value() runs.
Accumulator::Accumulator(const Expr::AggregateCall& call) : call_(&call) {
  const std::string& n = call.name;
  if (n == "count") {
    kind_ = Kind::Count;
  } else if (n == "sum") {
    kind_ = Kind::Sum;
  } else if (n == "avg") {
    kind_ = Kind::Avg;
  } else if (n == "min") {
    kind_ = Kind::Min;
  } else if (n == "max") {
    kind_ = Kind::Max;
  } else if (n == "every" || n == "bool_and") {
    kind_ = Kind::Every;
    // Starts true because feed only clears it for this kind; bool_or starts false and is only set.
    flag_ = true;
  } else if (n == "bool_or") {
    kind_ = Kind::BoolOr;
  } else if (n == "array_agg") {
    kind_ = Kind::ArrayAgg;
  } else if (n == "string_agg") {
    kind_ = Kind::StringAgg;
  } else {
    kind_ = Kind::Unknown;
  }
  count_rows_ = kind_ == Kind::Count && (call.args.empty() || call.args[0].is<Expr::Star>());
  if (call.distinct) seen_ = std::make_unique<std::unordered_set<std::string>>();
}

size_t Accumulator::add(const Bound& b) {
  // Counted before the early returns below, since count(*) leaves through one of them.
  ++rows_;
  if (!call_->order_by.empty()) {
    if (key_error_) return 0;
    Sorted s;
    s.keys.reserve(call_->order_by.size());
    try {
      for (const OrderBy& ob : call_->order_by) {
        if (ob.position) return 0;  // refused in value(); nothing to evaluate
        s.keys.push_back(eval(*ob.expr, b));
      }
    } catch (const Error& e) {
      key_error_ = e;
      // value() throws key_error_ before it sorts, so the rows held so far have no more use and
      // later ones are not stored.
      sorted_.clear();
      return 0;
    }
    if (!count_rows_ && !call_->args.empty()) {
      try {
        s.arg = eval(call_->args[0], b);
      } catch (const Error& e) {
        // An argument failure stays with its row instead of going to error_, because the one to
        // raise is the first in sort order. If two rows arrive with ascending keys 2 and 1 and
        // both fail, value() raises the failure of key 1.
        s.arg_error = e;
      }
    }
    size_t bytes = sizeof(Sorted) + json::approx_bytes(s.arg);
    for (const Value& k : s.keys) bytes += json::approx_bytes(k);
    sorted_.push_back(std::move(s));
    return bytes;
  }
  if (count_rows_ || call_->args.empty() || error_) return 0;
  Value v;
  try {
    v = eval(call_->args[0], b);
  } catch (const Error& e) {
    error_ = e;
    return 0;
  }
  return feed(std::move(v));
}

// Takes one evaluated argument, from add on arrival or from value in sorted order, and returns the
// bytes newly kept. The DISTINCT check, the array_agg branch and the NULL test must stay in this
// order: array_agg keeps NULLs, which DISTINCT filters like other values, while the other kinds
// drop them.
size_t Accumulator::feed(Value v) {
  size_t bytes = 0;
  if (seen_) {
    std::string key;
    append_identity_key(key, v);
    bytes = key.size() + 48;
    if (!seen_->insert(std::move(key)).second) return 0;
  }
  if (kind_ == Kind::ArrayAgg) {
    bytes += json::approx_bytes(v);
    all_.push_back(std::move(v));
    return bytes;
  }
  // Not simply zero: under DISTINCT a NULL has just left its key in seen_.
  if (v.is_null()) return bytes;
  switch (kind_) {
    case Kind::Count:
      ++count_;
      break;
    case Kind::Sum:
    case Kind::Avg:
      // Values that num() gives no number for are skipped and do not count towards the average:
      // 10, 20 and one such value give 30 / 2 = 15.
      if (auto d = num(v)) {
        sum_ += *d;
        ++numeric_;
      }
      break;
    case Kind::Min:
    case Kind::Max:
      // A later value replaces the best only when strictly smaller (min) or larger (max). Ties and
      // pairs that cmp_values cannot order leave the earlier one.
      if (!best_) {
        best_ = std::move(v);
      } else if (auto o = cmp_values(v, *best_);
                 o && *o == (kind_ == Kind::Min ? Order::Less : Order::Greater)) {
        best_ = std::move(v);
      }
      break;
    case Kind::Every:
      // Set after the NULL test, so a group of NULLs alone gives NULL and not the starting flag.
      any_ = true;
      if (!is_true(v)) flag_ = false;
      break;
    case Kind::BoolOr:
      any_ = true;
      if (is_true(v)) flag_ = true;
      break;
    case Kind::StringAgg:
      texts_.push_back(as_text(v));
      bytes += sizeof(std::string) + texts_.back().size();
      break;
    default:
      break;
  }
  return bytes;
}

Value Accumulator::value(const EvalContext& ctx) {
  const auto& obs = call_->order_by;
  if (!obs.empty()) {
    for (const OrderBy& ob : obs) {
      // Checked first, so the refusal is raised even for a group without rows.
      if (ob.position) {
        throw Error::format(
            "ORDER BY {} inside an aggregate refers to a select-list position, which an aggregate "
            "does not have — "
            "name the column instead",
            *ob.position);
      }
    }
    if (key_error_) throw *key_error_;
    // Sorts indices instead of the rows. The first key that differs decides, and the stable sort
    // leaves rows with equal keys in arrival order.
    std::vector<size_t> order(sorted_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      for (size_t j = 0; j < obs.size(); ++j) {
        int c = compare_sort_key(sorted_[a].keys[j], sorted_[b].keys[j], obs[j]);
        if (c != 0) return c < 0;
      }
      return false;
    });
    if (!count_rows_ && !call_->args.empty()) {
      for (size_t i : order) {
        if (sorted_[i].arg_error) throw *sorted_[i].arg_error;
        // The returned size is dropped because add already reported this row's bytes.
        feed(std::move(sorted_[i].arg));
      }
    }
    // Leaves nothing for a second call of value() to feed again.
    sorted_.clear();
  }
  // Must come before the argument check, since count() is valid without arguments.
  if (count_rows_) return Value(rows_);
  if (call_->args.empty()) throw Error::format("{}() needs an argument", call_->name);
  if (error_) throw *error_;
  switch (kind_) {
    case Kind::Count:
      return Value(count_);
    case Kind::Sum:
      return numeric_ == 0 ? Value() : from_f64(sum_);
    case Kind::Avg:
      return numeric_ == 0 ? Value() : from_f64(sum_ / static_cast<double>(numeric_));
    case Kind::Min:
    case Kind::Max:
      return best_ ? *best_ : Value();
    case Kind::Every:
    case Kind::BoolOr:
      return any_ ? Value(flag_) : Value();
    case Kind::ArrayAgg:
      return all_.empty() ? Value() : Value(all_);
    case Kind::StringAgg: {
      if (texts_.empty()) return Value();
      std::string sep;
      if (call_->args.size() >= 2) {
        // The separator is evaluated once, against an empty row, and only when there is text to
        // join; a failure in it does not surface for a group without texts.
        Row none;
        sep = as_text(eval(call_->args[1], bound_of(none, ctx)));
      }
      // The exact output size, charged before the string is allocated: three texts of 2 bytes with
      // a 2-byte separator give 2 * 2 + 6 = 10. texts_ is not empty here, so the subtraction
      // cannot wrap.
      size_t total = sep.size() * (texts_.size() - 1);
      for (const std::string& t : texts_) total += t.size();
      ctx.charge(total);
      std::string out;
      out.reserve(total);
      for (size_t i = 0; i < texts_.size(); ++i) {
        if (i > 0) out += sep;
        out += texts_[i];
      }
      return Value(std::move(out));
    }
    case Kind::Unknown:
      break;
  }
  throw Error::format("{}() is not an aggregate", call_->name);
}

// Returning false at an aggregate stops the descent, so a call nested in its arguments is not
// listed; fold_with does not descend there either. The pointers refer into `e`, which must outlive
// them.
void collect_aggregates(const Expr& e, std::vector<const Expr::AggregateCall*>& out) {
  visit_operands(e, [&](const Expr& x) {
    const auto* a = x.as<Expr::AggregateCall>();
    if (a) out.push_back(a);
    return a == nullptr;
  });
}

// Rebuilds the tree bottom-up and leaves `e` unchanged. `next` is shared by the whole recursion:
// in sum(a) + max(b) starting at 0, the left side takes accs[0], the right side accs[1], and
// `next` ends at 2.
Expr fold_with(const Expr& e, std::vector<Accumulator>& accs, size_t& next,
               const std::vector<Expr>& group_by, const EvalContext& ctx) {
  auto fold = [&](const Expr& x) { return fold_with(x, accs, next, group_by, ctx); };
  auto fold_box = [&](const Box<Expr>& b) -> Box<Expr> {
    if (!b) return Box<Expr>();
    return Box<Expr>(fold(*b));
  };
  auto fold_list = [&](const std::vector<Expr>& xs) {
    std::vector<Expr> out;
    out.reserve(xs.size());
    for (const Expr& x : xs) out.push_back(fold(x));
    return out;
  };
  return std::visit(
      Overloaded{
          [&](const Expr::Column& c) -> Expr {
            // The match is structural, qualifier included, so GROUP BY t.a does not admit a bare a
            // here.
            for (const Expr& g : group_by) {
              if (g == e) return e;
            }
            throw Error::format(
                "column \"{}{}\" must appear in the GROUP BY clause or be used in an aggregate "
                "function",
                c.qualifier ? *c.qualifier + "." : std::string(), c.name);
          },
          [&](const Expr::Star&) -> Expr {
            throw Error("`*` cannot be mixed with an aggregate outside count(*)");
          },
          [&](const Expr::QualifiedStar&) -> Expr {
            throw Error("`*` cannot be mixed with an aggregate outside count(*)");
          },
          [&](const Expr::AggregateCall&) -> Expr {
            // at() throws if there are fewer accumulators than aggregate calls.
            Value v = accs.at(next++).value(ctx);
            return Expr::Literal{std::move(v)};
          },
          [&](const Expr::Literal&) -> Expr { return e; },
          [&](const Expr::Subquery&) -> Expr { return e; },
          [&](const Expr::Exists&) -> Expr { return e; },
          [&](const Expr::ArraySubquery&) -> Expr { return e; },
          [&](const Expr::Func& f) -> Expr {
            return Expr::Func{f.name, fold_list(f.args)};
          },
          [&](const Expr::Case& c) -> Expr {
            Expr::Case out;
            out.operand = fold_box(c.operand);
            for (const auto& [w, t] : c.branches) {
              // Separate statements fix the order, condition before result. As two arguments of
              // one call they could run either way round and swap their accumulators.
              Expr fw = fold(w);
              Expr ft = fold(t);
              out.branches.emplace_back(std::move(fw), std::move(ft));
            }
            out.else_expr = fold_box(c.else_expr);
            return out;
          },
          [&](const Expr::Binary& b) -> Expr {
            Box<Expr> l = fold_box(b.left);
            Box<Expr> r = fold_box(b.right);
            return Expr::Binary{b.op, std::move(l), std::move(r)};
          },
          [&](const Expr::Quantified& q) -> Expr {
            Box<Expr> l = fold_box(q.left);
            Box<Expr> r = fold_box(q.right);
            return Expr::Quantified{q.op, std::move(l), std::move(r), q.all};
          },
          [&](const Expr::Unary& u) -> Expr {
            return Expr::Unary{u.op, fold_box(u.operand)};
          },
          [&](const Expr::Cast& c) -> Expr {
            return Expr::Cast{fold_box(c.expr), c.type_name};
          },
          [&](const Expr::IsNull& n) -> Expr {
            return Expr::IsNull{fold_box(n.expr), n.negated};
          },
          [&](const Expr::InList& l) -> Expr {
            Box<Expr> x = fold_box(l.expr);
            return Expr::InList{std::move(x), fold_list(l.list), l.negated};
          },
          [&](const Expr::InSubquery& s) -> Expr {
            // Only the left operand is folded; the query is copied whole, as its aggregates are
            // its own.
            return Expr::InSubquery{fold_box(s.expr), s.query, s.negated};
          },
          [&](const Expr::Subscript& s) -> Expr {
            Box<Expr> x = fold_box(s.expr);
            Box<Expr> i = fold_box(s.index);
            return Expr::Subscript{std::move(x), std::move(i)};
          },
          [&](const Expr::Array& a) -> Expr { return Expr::Array{fold_list(a.elements)}; },
      },
      e.node);
}

// Searches from the end and skips other stage kinds, so a Scan followed by a Filter yields the
// Filter's count.
std::optional<uint64_t> n_rows_before_group(const std::vector<sqlplan::Stage>& stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (std::holds_alternative<sqlplan::Scan>(*it) ||
        std::holds_alternative<sqlplan::JoinStep>(*it) ||
        std::holds_alternative<sqlplan::Filter>(*it) ||
        std::holds_alternative<sqlplan::Prefilter>(*it)) {
      return sqlplan::stage_rows(*it);
    }
  }
  return std::nullopt;
}

}  // namespace kelm::sqlselect
