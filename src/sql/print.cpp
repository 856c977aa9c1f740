/*
 * Writes a syntax tree back out as SQL text by recursive descent, each step appending to the one
 * string that to_string creates. The Select, table and expression printers call one another, so a
 * subquery may sit wherever the tree holds one. Operators bring their own parentheses, which shows
 * the tree's grouping without any precedence table. Names and operators are copied as stored;
 * string values are quoted and escaped.
 */
#include "sql/print.h"

#include <boost/json.hpp>

#include "common/json.h"

namespace kelm::sqlselect {

namespace {

// Declared ahead because the printers are mutually recursive: a list prints expressions, an
// expression may print a subquery, and a subquery prints a whole Select.
void print(std::string& out, const Select& s);
void print(std::string& out, const Expr& e);

void print_list(std::string& out, const std::vector<Expr>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    print(out, v[i]);
  }
}

// Doubles each single quote and copies every other byte as it is, so it's becomes 'it''s'.
void print_string(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void print_order(std::string& out, const std::vector<OrderBy>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const OrderBy& k = keys[i];
    if (i) out += ", ";
    if (k.position) {
      out += std::to_string(*k.position);
    } else if (k.expr) {
      print(out, *k.expr);
    }
    if (k.desc) out += " DESC";
    // The default is nulls last for ascending and nulls first for descending, so the clause is
    // printed only when it differs: desc with nulls_first gives just DESC, while ascending with
    // nulls_first gives NULLS FIRST.
    if (k.nulls_first != k.desc) out += k.nulls_first ? " NULLS FIRST" : " NULLS LAST";
  }
}

void print_subquery(std::string& out, const Box<Select>& q) {
  out += '(';
  if (q) print(out, *q);
  out += ')';
}

// Dispatches at compile time on the node type. The chain has no final else, so a node type without
// a branch would print nothing and still compile; a new kind of Expr needs its own branch here.
void print(std::string& out, const Expr& e) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Column>) {
          if (n.qualifier) out += *n.qualifier + ".";
          out += n.name;
        } else if constexpr (std::is_same_v<T, Expr::Literal>) {
          // Strings take SQL quoting with single quotes; the JSON writer handles the other values,
          // since its double quotes around a string would read as an identifier in SQL.
          if (n.value.is_string()) {
            print_string(out, n.value.get_string());
          } else {
            json::write(out, n.value);
          }
        } else if constexpr (std::is_same_v<T, Expr::Star>) {
          out += '*';
        } else if constexpr (std::is_same_v<T, Expr::QualifiedStar>) {
          out += n.qualifier + ".*";
        } else if constexpr (std::is_same_v<T, Expr::Func>) {
          out += n.name + "(";
          print_list(out, n.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::AggregateCall>) {
          out += n.name + "(";
          if (n.distinct) out += "DISTINCT ";
          print_list(out, n.args);
          if (!n.order_by.empty()) {
            out += " ORDER BY ";
            print_order(out, n.order_by);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          out += "CASE";
          if (n.operand) {
            out += ' ';
            print(out, *n.operand);
          }
          for (const auto& [c, r] : n.branches) {
            out += " WHEN ";
            print(out, c);
            out += " THEN ";
            print(out, r);
          }
          if (n.else_expr) {
            out += " ELSE ";
            print(out, *n.else_expr);
          }
          out += " END";
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          // Parentheses are unconditional: a + b * c, held as + over *, comes out as (a + (b *
          // c)).
          out += '(';
          print(out, *n.left);
          out += ' ' + n.op + ' ';
          print(out, *n.right);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          // The space keeps a word operator apart from its operand, and stops a minus before a
          // negative literal from forming --, which starts a comment in SQL.
          out += '(' + n.op + ' ';
          print(out, *n.operand);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          out += '(';
          print(out, *n.expr);
          out += n.negated ? " NOT IN (" : " IN (";
          print_list(out, n.list);
          out += "))";
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          out += '(';
          print(out, *n.expr);
          out += n.negated ? " IS NOT NULL)" : " IS NULL)";
        } else if constexpr (std::is_same_v<T, Expr::Cast>) {
          out += "CAST(";
          print(out, *n.expr);
          out += " AS " + n.type_name + ")";
        } else if constexpr (std::is_same_v<T, Expr::Subquery>) {
          print_subquery(out, n.query);
        } else if constexpr (std::is_same_v<T, Expr::Exists>) {
          out += n.negated ? "NOT EXISTS " : "EXISTS ";
          print_subquery(out, n.query);
        } else if constexpr (std::is_same_v<T, Expr::ArraySubquery>) {
          out += "ARRAY";
          print_subquery(out, n.query);
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          out += '(';
          print(out, *n.expr);
          out += n.negated ? " NOT IN " : " IN ";
          print_subquery(out, n.query);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          out += '(';
          print(out, *n.left);
          out += ' ' + n.op + (n.all ? " ALL (" : " ANY (");
          print(out, *n.right);
          out += "))";
        } else if constexpr (std::is_same_v<T, Expr::Subscript>) {
          print(out, *n.expr);
          out += '[';
          print(out, *n.index);
          out += ']';
        } else if constexpr (std::is_same_v<T, Expr::Array>) {
          out += "ARRAY[";
          print_list(out, n.elements);
          out += ']';
        }
      },
      e.node);
}

void print(std::string& out, const TableRef& t) {
  if (t.lateral) out += "LATERAL ";
  if (t.subquery) {
    print_subquery(out, t.subquery);
  } else {
    out += t.name;
    // Tests whether there is an argument list, not whether it has entries: an empty list still
    // prints as name().
    if (t.args) {
      out += '(';
      print_list(out, *t.args);
      out += ')';
    }
  }
  if (t.as_of) out += " AS OF SYSTEM TIME " + std::to_string(*t.as_of);
  if (t.valid_as_of) {
    out += " VALID AS OF ";
    print_string(out, *t.valid_as_of);
  }
  if (t.search) {
    out += " SEARCH ";
    print_string(out, *t.search);
  }
  if (t.alias) out += " AS " + *t.alias;
  if (!t.column_aliases.empty()) {
    out += " (";
    for (size_t i = 0; i < t.column_aliases.size(); ++i) {
      if (i) out += ", ";
      out += t.column_aliases[i];
    }
    out += ')';
  }
}

void print(std::string& out, const Select& s) {
  out += s.distinct ? "SELECT DISTINCT " : "SELECT ";
  for (size_t i = 0; i < s.items.size(); ++i) {
    if (i) out += ", ";
    print(out, s.items[i].expr);
    if (s.items[i].alias) out += " AS " + *s.items[i].alias;
  }
  if (s.from) {
    out += " FROM ";
    print(out, *s.from);
  }
  for (const Join& j : s.joins) {
    // Indexed by the numeric value of JoinKind, so the strings must stay in the enum's order and a
    // new kind needs an entry, or the read runs past the array.
    static constexpr const char* kJoin[] = {" INNER JOIN ", " LEFT JOIN ", " RIGHT JOIN ",
                                            " FULL JOIN ", " CROSS JOIN "};
    out += kJoin[static_cast<int>(j.kind)];
    print(out, j.table);
    if (j.on) {
      out += " ON ";
      print(out, *j.on);
    }
  }
  if (s.where) {
    out += " WHERE ";
    print(out, *s.where);
  }
  if (!s.group_by.empty()) {
    out += " GROUP BY ";
    print_list(out, s.group_by);
  }
  if (s.having) {
    out += " HAVING ";
    print(out, *s.having);
  }
  // Arms come before ORDER BY, LIMIT and OFFSET, which belong to the combined result. The
  // parentheses around each arm keep the arm's own ordering and limit inside it.
  for (const SetArm& a : s.arms) {
    static constexpr const char* kOp[] = {" UNION ", " INTERSECT ", " EXCEPT "};
    out += kOp[static_cast<int>(a.op)];
    if (a.all) out += "ALL ";
    print_subquery(out, a.select);
  }
  if (!s.order_by.empty()) {
    out += " ORDER BY ";
    print_order(out, s.order_by);
  }
  // Presence is what counts, so LIMIT 0 is printed too.
  if (s.limit) out += " LIMIT " + std::to_string(*s.limit);
  if (s.offset) out += " OFFSET " + std::to_string(*s.offset);
}

}  // namespace

std::string to_string(const Expr& e) {
  std::string out;
  print(out, e);
  return out;
}

std::string to_string(const Select& s) {
  std::string out;
  print(out, s);
  return out;
}

}  // namespace kelm::sqlselect
