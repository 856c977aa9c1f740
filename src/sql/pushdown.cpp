/*
 * Works out what each relation of a statement can be asked for on its own. analyse splits WHERE
 * into conjuncts and files each under the one relation it reads, or notes why it stays above the
 * join. to_kelmql_predicate rewrites a predicate as KELMQL text, and keys_read lists the document
 * keys each named table is read for. A predicate outside the narrow supported forms is not
 * translated, and a column of uncertain origin is counted for more relations rather than fewer.
 */
#include "sql/pushdown.h"

#include <fmt/format.h>

#include <algorithm>

#include "query/kelmql_words.h"
#include "sql/finish.h"
#include "sql/join.h"
#include "sql/value.h"

namespace kelm::sqlpush {

namespace {

void add_unique(std::vector<std::string>& v, std::string s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

// A field that KELMQL reads as the SQL evaluator does. Only the narrowest
// names are written: ASCII letters, digits and `_`, one query-language word
// and no keyword (which the grammar would read as syntax); of the "_" names
// only the node's own fields, which both read from the node.
bool is_plain_field(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  if (!query::is_kelmql_word(name)) return false;
  for (std::string_view k : query::kKelmqlKeywords)
    if (sqlselect::same_binding(name, k)) return false;
  if (name.starts_with("_"))
    return name == "_id" || name == "_coll" || name == "_hash" || name == "_seq";
  return true;
}

// A string that equals, under SQL comparison, only the very same string:
// no numeric view (else '5' = 5), not "t" or "f" (TRUE = 't'), not starting
// with "{" (an array or object equals its text).
bool is_plain_string(const sqlselect::Value& v) {
  if (!v.is_string()) return false;
  std::string_view s(v.get_string().data(), v.get_string().size());
  if (s == "t" || s == "f" || s.starts_with("{")) return false;
  return !sqlselect::parse_number(s).has_value();
}

// Backslash and double quote get a backslash in front; other bytes are copied. The input a"b
// becomes "a\"b".
std::string kelmql_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> field_text(const Expr& e, std::string_view binding, bool multi) {
  const auto* c = e.as<Expr::Column>();
  if (!c) return std::nullopt;
  // A qualified column must name this binding. An unqualified one is accepted only when there is a
  // single relation, as it could otherwise belong to another. The qualifier is left out of the
  // result.
  if (c->qualifier ? !sqlselect::same_binding(*c->qualifier, binding) : multi) return std::nullopt;
  if (!is_plain_field(c->name)) return std::nullopt;
  return c->name;
}

// Translates the whole expression or none of it, since dropping one side would change which rows
// match: a = 'x' OR b > 3 is refused for its > even though the left side alone would translate.
std::optional<std::string> translate(const Expr& e, std::string_view binding, bool multi) {
  if (const auto* b = e.as<Expr::Binary>()) {
    if (b->op == "AND" || b->op == "OR") {
      auto l = translate(*b->left, binding, multi);
      if (!l) return std::nullopt;
      auto r = translate(*b->right, binding, multi);
      if (!r) return std::nullopt;
      return fmt::format("({} {} {})", *l, b->op, *r);
    }
    if (b->op != "=") return std::nullopt;
    const Expr* field = b->left.get();
    const Expr* lit = b->right.get();
    // Accepts 'x' = a as well as a = 'x'. Two columns or two literals fail the checks below,
    // whichever way they are swapped.
    if (!field->is<Expr::Column>()) std::swap(field, lit);
    auto f = field_text(*field, binding, multi);
    const auto* l = lit->as<Expr::Literal>();
    if (!f || !l || !is_plain_string(l->value)) return std::nullopt;
    const auto& s = l->value.get_string();
    return fmt::format("{} = {}", *f, kelmql_string(std::string_view(s.data(), s.size())));
  }
  if (const auto* in = e.as<Expr::InList>()) {
    if (in->negated || in->list.empty()) return std::nullopt;
    auto f = field_text(*in->expr, binding, multi);
    if (!f) return std::nullopt;
    std::string items;
    for (const Expr& x : in->list) {
      const auto* l = x.as<Expr::Literal>();
      if (!l || !is_plain_string(l->value)) return std::nullopt;
      if (!items.empty()) items += ", ";
      const auto& s = l->value.get_string();
      items += kelmql_string(std::string_view(s.data(), s.size()));
    }
    return fmt::format("{} IN ({})", *f, items);
  }
  return std::nullopt;
}

// Gathers the columns and the named items of a statement and notes a `*`
// that reads whole documents. Recursion follows the nesting, which the
// parser bounds.
struct KeyWalk {
  struct Col {
    std::optional<std::string> qualifier;  // lower case
    std::string name;
    bool operator==(const Col&) const = default;
  };
  // Flat lists shared by the statement and its subqueries, with no record of scope. keys_read
  // matches columns to items once the walk is over, so a column may be met before its table.
  std::vector<Col> cols;
  std::vector<std::pair<std::string, const std::string*>> items;  // lower-case binding, name
  bool whole = false;

  void expr(const Expr& e, bool aggregate_arg = false) {
    // Once whole documents are needed the lists no longer matter, so the rest of the walk is cut
    // short.
    if (whole) return;
    if (const auto* c = e.as<Expr::Column>()) {
      Col col{c->qualifier ? std::optional(sqlselect::ascii_lower(*c->qualifier)) : std::nullopt,
              c->name};
      if (std::find(cols.begin(), cols.end(), col) == cols.end()) cols.push_back(std::move(col));
      return;
    }
    if (e.is<Expr::Star>() || e.is<Expr::QualifiedStar>()) {
      // count(*) counts rows; a `*` anywhere else stands for whole documents.
      whole = whole || !aggregate_arg;
      return;
    }
    // The flag reaches only direct children, so the star in count(*) is let through while one
    // deeper inside an argument is not.
    const bool agg = e.is<Expr::AggregateCall>();
    sqlselect::for_each_child(e, [&](const auto& child) { visit(child, agg); });
  }
  void visit(const Expr& e, bool agg) { expr(e, agg); }
  void visit(const sqlselect::Box<Expr>& b, bool agg) {
    if (b) expr(*b, agg);
  }
  void visit(const std::vector<Expr>& v, bool agg) {
    for (const Expr& e : v) expr(e, agg);
  }
  void visit(const std::vector<sqlselect::OrderBy>& v, bool) {
    for (const auto& o : v) visit(o.expr, false);
  }
  void visit(const sqlselect::Box<Select>& b, bool) {
    if (b) select(*b);
  }
  void table(const sqlselect::TableRef& t) {
    if (t.subquery) select(*t.subquery);
    if (t.args) visit(*t.args, false);
    if (!t.subquery && !t.args) items.emplace_back(sqlselect::ascii_lower(t.binding()), &t.name);
  }

  bool is_item_binding(const std::string& b) const {
    return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.first == b; });
  }
  void select(const Select& s) {
    for (const auto& item : s.items) expr(item.expr);
    if (s.from) table(*s.from);
    for (const auto& j : s.joins) {
      table(j.table);
      if (j.on) expr(*j.on);
    }
    if (s.where) expr(*s.where);
    visit(s.group_by, false);
    if (s.having) expr(*s.having);
    visit(s.order_by, false);
    for (const auto& arm : s.arms) select(*arm.select);
  }
};

}  // namespace

// Null when nothing was pushed to the relation. The pointer leads into by_binding, so it lasts
// only as long as this Pushdown is left unchanged.
const std::vector<Expr>* Pushdown::for_binding(std::string_view binding) const {
  auto it = by_binding.find(sqlselect::ascii_lower(binding));
  return it == by_binding.end() ? nullptr : &it->second;
}

// Collects the bindings an outer join may fill with NULLs. LEFT affects the joined table, RIGHT
// everything before it, FULL both: a LEFT JOIN b RIGHT JOIN c gives b, then a.
std::vector<std::string> nullable_bindings(const Select& s) {
  std::vector<std::string> seen, out;
  if (s.from) seen.push_back(sqlselect::ascii_lower(s.from->binding()));
  for (const auto& j : s.joins) {
    std::string b = sqlselect::ascii_lower(j.table.binding());
    if (j.kind == sqlselect::JoinKind::Left || j.kind == sqlselect::JoinKind::Full)
      add_unique(out, b);
    if (j.kind == sqlselect::JoinKind::Right || j.kind == sqlselect::JoinKind::Full) {
      for (const auto& x : seen) add_unique(out, x);
    }
    seen.push_back(std::move(b));
  }
  return out;
}

Pushdown analyse(const Select& s, const std::vector<std::string>& bindings) {
  Pushdown pd;
  if (!s.where || bindings.size() < 2) return pd;
  std::vector<std::string> nullable = nullable_bindings(s);
  std::vector<const Expr*> parts;
  sqljoin::conjuncts(*s.where, parts);
  for (const Expr* p : parts) {
    sqljoin::Reads r = sqljoin::reads(*p, bindings);
    std::vector<std::string> refs;
    for (size_t i : r.bindings) add_unique(refs, sqlselect::ascii_lower(bindings[i]));
    // The order of these tests matters: a reason from reads overrides whatever bindings it listed,
    // and refs[0] is used only once refs is known to hold exactly one.
    if (r.reason) {
      pd.retained.push_back(fmt::format("Filter retained above join: {}", r.reason));
    } else if (refs.empty()) {
      pd.retained.push_back("Filter retained above join: predicate reads no column");
    } else if (refs.size() > 1) {
      pd.retained.push_back("Filter retained above join: spans more than one relation");
    } else if (std::find(nullable.begin(), nullable.end(), refs[0]) != nullable.end()) {
      // Filtering this relation early would change the result: for a LEFT JOIN b WHERE b.x = 1,
      // removing b's row with x = 2 before the join lets a's row through with NULLs, where the
      // filter above drops it.
      pd.retained.push_back(fmt::format(
          "Filter retained above join: predicate references nullable side of an outer join ({})",
          refs[0]));
    } else {
      pd.by_binding[refs[0]].push_back(*p);
    }
  }
  return pd;
}

std::optional<std::vector<RelationKeys>> keys_read(const Select& select) {
  KeyWalk w;
  w.select(select);
  if (w.whole) return std::nullopt;
  std::vector<RelationKeys> out;
  out.reserve(w.items.size());
  for (const auto& [binding, name] : w.items) {
    RelationKeys r{*name, {}};
    for (const KeyWalk::Col& c : w.cols) {
      // A column goes to every item it might belong to. With items u and v, the columns u.a, c and
      // x.d give u the keys a, c, d and v the keys c, d, since x names neither.
      if (!c.qualifier || *c.qualifier == binding || !w.is_item_binding(*c.qualifier))
        add_unique(r.keys, c.name);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> to_kelmql_predicate(const Expr& conjunct, std::string_view binding,
                                               bool multi_relation) {
  return translate(conjunct, binding, multi_relation);
}

}  // namespace kelm::sqlpush
