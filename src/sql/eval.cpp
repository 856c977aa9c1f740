/*
 * Computes the value of one expression for one row under SQL's three-valued logic, where NULL
 * stands for unknown. eval() picks a branch by the variant alternative the node holds, and the
 * larger cases go to helpers that call back into eval() or eval_view() for their operands. Column
 * names are looked up along the chain of Bounds, from the innermost row outward. Subqueries run
 * through b.runner with the current Bound as their enclosing row, and their rows are then reduced
 * to a scalar, a truth value or an array.
 */
#include "sql/eval.h"

#include <fmt/format.h>

#include <cmath>

#include "common/error.h"
#include "common/json.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "sql/functions.h"

namespace kelm::sqlselect {

namespace {

// The position of alternative T in Expr::Node, for the dispatch switch.
template <typename T, typename V>
struct AltIndex;
template <typename T, typename... Ts>
struct AltIndex<T, std::variant<Ts...>> {
  // Walks the comparison table at compile time to the first true entry. For a T that is not an
  // alternative the walk would leave the table, which a constant expression may not do, so the
  // build fails instead of giving a wrong index.
  static constexpr size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};
template <typename T>
constexpr size_t kAlt = AltIndex<T, Expr::Node>::value;

bool ieq_ascii(std::string_view a, std::string_view b) {
  return unicode::ascii_iequals(a, b);
}

// A null pointer means there is no such member; a member that holds JSON null comes back as a
// valid pointer to a null value. find_column() depends on that difference.
const Value* member(const Value* doc, std::string_view name) {
  if (doc == nullptr || !doc->is_object()) return nullptr;
  return doc->get_object().if_contains(name);
}

// The column's value in place, or null when it reads as NULL.
const Value* find_column(const Expr::Column& c, const Bound& b) {
  // The first FROM item that has the name wins, and inner rows are tried before outer ones. A
  // member holding JSON null ends the search too; only an absent member lets it move on.
  if (!c.qualifier) {
    for (const Bound* cur = &b; cur != nullptr; cur = cur->outer) {
      for (const BoundPair& p : cur->row) {
        if (const Value* v = member(p.doc, c.name)) return v;
      }
    }
    return nullptr;
  }
  // The first matching binding settles the lookup, even when its document lacks the name, so an
  // inner alias hides the same alias further out. The error below is reached only when no row in
  // the chain has the binding.
  for (const Bound* cur = &b; cur != nullptr; cur = cur->outer) {
    for (const BoundPair& p : cur->row) {
      if (ieq_ascii(p.binding, *c.qualifier)) return member(p.doc, c.name);
    }
  }
  std::string msg = "no table or alias named ";
  append_quote_debug(msg, *c.qualifier);
  msg += " in this query";
  throw Error(std::move(msg));
}

// The first-column value of one result row.
Value cell(Value& row, const std::string& key) {
  // The value is moved out, so a row's cell can be taken only once.
  if (!row.is_object()) return Value();
  auto& obj = row.get_object();
  auto it = obj.find(key);
  return it == obj.end() ? Value() : std::move(it->value());
}

// The scan shared by IN lists and IN subqueries: true on a match, else NULL
// when a NULL was among the candidates, else false; negated for NOT IN.
template <typename List, typename Get>
Value scan_in(const Value& x, const List& candidates, Get get, bool negated) {
  // A NULL cannot end the scan because a later candidate may still match: 2 IN (1, NULL, 2) is
  // true, while 3 IN (1, NULL) is NULL. With no candidates IN gives false and NOT IN gives true.
  bool saw_null = false;
  for (const auto& item : candidates) {
    const Value& c = get(item);
    if (c.is_null()) {
      saw_null = true;
      continue;
    }
    // cmp_values() may give no order at all; that is not Equal, so such a candidate counts as a
    // mismatch.
    if (cmp_values(x, c) == Order::Equal) return Value(!negated);
  }
  if (saw_null) return Value();
  return Value(negated);
}

Value eval_case(const Expr::Case& c, const Bound& b) {
  // Two slots are needed: the operand's view has to stay valid while each WHEN overwrites tmp.
  // Branches are tried in order and only the chosen THEN is evaluated, so an error in a later
  // branch does not surface.
  Slot tmp_operand, tmp;
  if (c.operand) {
    const Value& operand = eval_view(*c.operand, b, tmp_operand);
    for (const auto& [when, then] : c.branches) {
      if (cmp_values(operand, eval_view(when, b, tmp)) == Order::Equal) return eval(then, b);
    }
  } else {
    for (const auto& [when, then] : c.branches) {
      if (is_true(eval_view(when, b, tmp))) return eval(then, b);
    }
  }
  return c.else_expr ? eval(*c.else_expr, b) : Value();
}

Value eval_binary(const Expr::Binary& x, const Bound& b) {
  Slot tl, tr;
  if (x.op == "OR") {
    const Value& l = eval_view(*x.left, b, tl);
    if (is_true(l)) return Value(true);
    const Value& r = eval_view(*x.right, b, tr);
    if (is_true(r)) return Value(true);
    // Neither side is true here. Two booleans must then both be false; anything else leaves the
    // result unknown, so FALSE OR NULL is NULL.
    if (l.is_bool() && r.is_bool()) return Value(false);
    return Value();
  }
  if (x.op == "AND") {
    const Value& l = eval_view(*x.left, b, tl);
    // Only a false left side settles AND early. A NULL on the left still needs the right side,
    // since NULL AND FALSE is false but NULL AND TRUE is NULL.
    if (l.is_bool() && !l.get_bool()) return Value(false);
    const Value& r = eval_view(*x.right, b, tr);
    if (r.is_bool() && !r.get_bool()) return Value(false);
    if (l.is_bool() && r.is_bool()) return Value(true);
    return Value();
  }
  if (x.op == "||") {
    // The left operand is taken over so that a string grows in place.
    Value l = eval(*x.left, b);
    return apply_op(x.op, std::move(l), eval_view(*x.right, b, tr));
  }
  // l may refer to tl, so the right operand must be computed into a slot of its own.
  const Value& l = eval_view(*x.left, b, tl);
  return apply_op_ref(x.op, l, eval_view(*x.right, b, tr));
}

Value eval_unary(const Expr::Unary& u, const Bound& b) {
  Slot tmp;
  const Value& v = eval_view(*u.operand, b, tmp);
  if (u.op == "NOT") return v.is_bool() ? Value(!v.get_bool()) : Value();
  if (u.op == "-") {
    auto x = num(v);
    return x ? from_f64(-*x) : Value();
  }
  std::string msg = "unsupported unary operator ";
  append_quote_debug(msg, u.op);
  throw Error(std::move(msg));
}

Value eval_in_list(const Expr::InList& in, const Bound& b) {
  Slot tmp;
  const Value& x = eval_view(*in.expr, b, tmp);
  // A NULL on the left decides the result before any element is evaluated, even for an empty list.
  if (x.is_null()) return Value();
  // Every element is evaluated before the scan; literals need no evaluation.
  bool all_literals = true;
  for (const Expr& e : in.list) all_literals = all_literals && e.is<Expr::Literal>();
  if (all_literals) {
    return scan_in(
        x, in.list, [](const Expr& e) -> const Value& { return e.as<Expr::Literal>()->value; },
        in.negated);
  }
  // An error in a later element is raised even when an earlier one would have matched.
  std::vector<Value> items;
  items.reserve(in.list.size());
  for (const Expr& e : in.list) items.push_back(eval(e, b));
  return scan_in(
      x, items, [](const Value& v) -> const Value& { return v; }, in.negated);
}

Value eval_subquery(const Expr::Subquery& s, const Bound& b) {
  SubqueryResult out = run_subquery(b.runner, *s.query, &b);
  // The column count is checked before the rows, so a query of the wrong shape fails even when it
  // returns nothing.
  if (out.keys.size() != 1) {
    throw Error::format(
        "a subquery used as an expression must return exactly one column, this one returns {}",
        out.keys.size());
  }
  if (out.rows.empty()) return Value();
  if (out.rows.size() > 1) {
    throw Error::format("more than one row returned by a subquery used as an expression ({} rows)",
                        out.rows.size());
  }
  return cell(out.rows[0], out.keys[0]);
}

Value eval_quantified(const Expr::Quantified& q, const Bound& b) {
  Slot tl, tr;
  const Value& l = eval_view(*q.left, b, tl);
  const Value& r = eval_view(*q.right, b, tr);
  if (r.is_null()) return Value();
  if (!r.is_array()) {
    throw Error::format("{} requires an array or a subquery on its right side, got {}",
                        q.all ? "ALL" : "ANY", as_text(r));
  }
  // The whole array is visited before deciding. For ALL a false outweighs an unknown, for ANY a
  // true does: 1 = ANY over [1, NULL] is true, 3 = ANY over [1, NULL] is NULL. An empty array
  // gives true for ALL and false for ANY.
  bool any_true = false, any_false = false, any_unknown = false;
  for (const Value& e : r.get_array()) {
    Value res = apply_op_ref(q.op, l, e);
    if (!res.is_bool()) {
      any_unknown = true;
    } else if (res.get_bool()) {
      any_true = true;
    } else {
      any_false = true;
    }
  }
  if (q.all) {
    if (any_false) return Value(false);
    return any_unknown ? Value() : Value(true);
  }
  if (any_true) return Value(true);
  return any_unknown ? Value() : Value(false);
}

Value eval_subscript(const Expr::Subscript& s, const Bound& b) {
  // Evaluated into an owned value, not viewed, because the chosen element is moved out of it at
  // the end.
  Value v = eval(*s.expr, b);
  Value i = eval(*s.index, b);
  if (!v.is_array()) return Value();
  auto x = num(i);
  // Written as a negated >= so that NaN is turned away along with zero and negative positions.
  if (!x || !(*x >= 1)) return Value();
  // Positions count from 1 and fractions are cut off: 2.9 becomes 2 and reads arr[1]. Converting a
  // double outside the range of uint64_t would be undefined behaviour, hence the bound before the
  // cast.
  double t = std::trunc(*x);
  // Positions beyond any array saturate instead of overflowing.
  uint64_t pos = t >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(t);
  auto& arr = v.get_array();
  if (pos > arr.size()) return Value();
  return std::move(arr[pos - 1]);
}

}  // namespace

// Filling the slot destroys what it held before, so a slot must not be reused while an earlier
// view into it is still needed.
const Value& eval_view(const Expr& e, const Bound& b, Slot& slot) {
  if (const auto* l = e.as<Expr::Literal>()) return l->value;
  if (const auto* c = e.as<Expr::Column>()) {
    const Value* v = find_column(*c, b);
    return v ? *v : json::null_value();
  }
  return slot.emplace(eval(e, b));
}

SubqueryResult run_subquery(const SubqueryRunner* runner, const Select& query,
                            const Bound* enclosing) {
  if (runner == nullptr) {
    throw Error("a subquery cannot run here: this evaluation has no relation resolver");
  }
  return runner->run_subquery(query, enclosing);
}

std::vector<Value> first_column(const Select& query, const Bound& b) {
  SubqueryResult out = run_subquery(b.runner, query, &b);
  // Unlike eval_subquery(), this accepts further columns and ignores them; only a result with no
  // columns fails.
  if (out.keys.empty()) throw Error("the subquery returns no columns");
  std::vector<Value> col;
  col.reserve(out.rows.size());
  for (Value& row : out.rows) col.push_back(cell(row, out.keys[0]));
  return col;
}

Value eval(const Expr& e, const Bound& b) {
  switch (e.node.index()) {
    case kAlt<Expr::Column>: {
      // The copy takes the ordinary heap, not the memory of the document it
      // comes from: a document's memory may be one buffer that only grows.
      const Value* v = find_column(*e.as<Expr::Column>(), b);
      return v ? Value(*v, boost::json::storage_ptr()) : Value();
    }
    case kAlt<Expr::Literal>:
      return e.as<Expr::Literal>()->value;
    case kAlt<Expr::Star>:
    case kAlt<Expr::QualifiedStar>:
      throw Error("`*` is only valid in a select list or as count(*)");
    case kAlt<Expr::Func>: {
      const auto& f = *e.as<Expr::Func>();
      return eval_func(f.name, f.args, b);
    }
    case kAlt<Expr::Case>:
      return eval_case(*e.as<Expr::Case>(), b);
    case kAlt<Expr::Binary>:
      return eval_binary(*e.as<Expr::Binary>(), b);
    case kAlt<Expr::Unary>:
      return eval_unary(*e.as<Expr::Unary>(), b);
    case kAlt<Expr::InList>:
      return eval_in_list(*e.as<Expr::InList>(), b);
    case kAlt<Expr::IsNull>: {
      const auto& n = *e.as<Expr::IsNull>();
      Slot tmp;
      // Comparing with negated flips the test for IS NOT NULL: for the value 5 that is false !=
      // true, giving true.
      return Value(eval_view(*n.expr, b, tmp).is_null() != n.negated);
    }
    case kAlt<Expr::Cast>:
      // The type name is not applied: a cast leaves the value as it is.
      return eval(*e.as<Expr::Cast>()->expr, b);
    case kAlt<Expr::Subquery>:
      return eval_subquery(*e.as<Expr::Subquery>(), b);
    case kAlt<Expr::Exists>: {
      const auto& x = *e.as<Expr::Exists>();
      SubqueryResult out = run_subquery(b.runner, *x.query, &b);
      // The result is true or false, never NULL. With no rows, empty() is true, so EXISTS gives
      // false and NOT EXISTS gives true.
      return Value(out.rows.empty() == x.negated);
    }
    case kAlt<Expr::ArraySubquery>: {
      std::vector<Value> col = first_column(*e.as<Expr::ArraySubquery>()->query, b);
      // A subquery without rows gives an empty array, not NULL.
      return Value(boost::json::array(std::make_move_iterator(col.begin()),
                                      std::make_move_iterator(col.end())));
    }
    case kAlt<Expr::InSubquery>: {
      const auto& in = *e.as<Expr::InSubquery>();
      Value x = eval(*in.expr, b);
      // Returning here means the subquery is not run at all for a NULL left side.
      if (x.is_null()) return x;
      // The temporary vector from first_column() lives until the end of this full expression, so
      // the references scan_in() takes into it stay valid.
      return scan_in(
          x, first_column(*in.query, b), [](const Value& v) -> const Value& { return v; },
          in.negated);
    }
    case kAlt<Expr::Quantified>:
      return eval_quantified(*e.as<Expr::Quantified>(), b);
    case kAlt<Expr::Subscript>:
      return eval_subscript(*e.as<Expr::Subscript>(), b);
    case kAlt<Expr::Array>: {
      const auto& elems = e.as<Expr::Array>()->elements;
      boost::json::array arr;
      arr.reserve(elems.size());
      for (const Expr& x : elems) arr.push_back(eval(x, b));
      return Value(std::move(arr));
    }
    // This branch takes the node to be an AggregateCall, so a new alternative of Expr::Node needs
    // its own case above.
    default:
      throw Error::format(
          "{}() is an aggregate and has no value for one row \u2014 it is reduced over a GROUP. "
          "Reaching this point is an engine bug, not a problem with the query",
          e.as<Expr::AggregateCall>()->name);
  }
}

}  // namespace kelm::sqlselect
