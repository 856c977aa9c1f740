// The syntax tree of one SQL SELECT statement, as the parser builds it and the
// evaluator walks it. A tree is a plain owned value: every node owns its
// children, nothing is shared, nothing points back to a parent. Copies are
// deep, == is structural (texts byte for byte, so t.a, T.a and a differ).
//
// Shape, for evaluators:
// - `Expr` holds a std::variant `node` of 19 alternatives (Expr::Column ...
//   Expr::AggregateCall, in that order); test with e.is<Expr::Binary>() and
//   read with e.as<Expr::Binary>() (nullptr for another alternative), or
//   std::visit over e.node.
// - Children that are single expressions or queries sit in a `Box` (a
//   deep-copying unique pointer). A Box that may be absent says so in its
//   comment; an empty Box is "absent". Required boxes are never empty in a
//   tree the parser built.
// - Lists of expressions are std::vector<Expr>.
//
// Depth: the parser refuses statements nested more than kMaxDepth levels
// (every operator, parenthesis, subquery and postfix form counts), so code
// that recurses over a parsed tree stays within a bounded stack. Destroying a
// tree never recurses, whatever its depth.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelm::sqlselect {

// The deepest nesting the parser accepts.
inline constexpr unsigned kMaxDepth = 256;

// A separately allocated child that copies deeply. Moving leaves it empty.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  void reset() { p_.reset(); }

  // Both empty, or both full with equal contents.
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct Expr;
struct Select;

// One sort key. Exactly one of `position` (1-based select-list position of
// ORDER BY n) and `expr` is present.
struct OrderBy {
  std::optional<uint64_t> position;
  Box<Expr> expr;  // may be empty (when `position` is set)
  bool desc = false;
  bool nulls_first = false;  // NULLS FIRST; equal to `desc` when not written

  bool operator==(const OrderBy&) const;
};

struct Expr {
  // a, t.a, s.t.a (the qualifier is the part just before the last).
  struct Column {
    std::optional<std::string> qualifier;
    std::string name;
  };
  // NULL, TRUE, FALSE, numbers (int64 or double) and string literals.
  struct Literal {
    boost::json::value value;
  };
  // * where an operand is expected.
  struct Star {};
  // t.*
  struct QualifiedStar {
    std::string qualifier;
  };
  // A call of a function that is not an aggregate; name lower-case.
  struct Func {
    std::string name;
    std::vector<Expr> args;
  };
  // CASE [operand] WHEN c THEN r ... [ELSE e] END.
  struct Case {
    Box<Expr> operand;                            // may be empty
    std::vector<std::pair<Expr, Expr>> branches;  // (condition, result), at least one
    Box<Expr> else_expr;                          // may be empty
  };
  // A binary operator: "OR", "AND", "=", "<>", "!=", "<", ">", "<=", ">=", "~",
  // "~*", "!~", "!~*", "LIKE", "ILIKE", "NOT LIKE", "NOT ILIKE", "||", "+",
  // "-", "*", "/", "%", "IS DISTINCT FROM", "IS NOT DISTINCT FROM".
  struct Binary {
    std::string op;
    Box<Expr> left;
    Box<Expr> right;
  };
  // "NOT" or "-".
  struct Unary {
    std::string op;
    Box<Expr> operand;
  };
  // x [NOT] IN (a, b, ...); the list may be empty.
  struct InList {
    Box<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
  };
  // x IS [NOT] NULL.
  struct IsNull {
    Box<Expr> expr;
    bool negated = false;
  };
  // CAST(x AS t), x::t; the type name is the last dotted part plus one "[]"
  // per bracket pair (int4[]).
  struct Cast {
    Box<Expr> expr;
    std::string type_name;
  };
  // (SELECT ...) used as a value.
  struct Subquery {
    Box<Select> query;
  };
  // EXISTS (SELECT ...); `negated` is false in parsed trees (NOT EXISTS is a
  // Unary "NOT" around it) but evaluators honour it.
  struct Exists {
    Box<Select> query;
    bool negated = false;
  };
  // ARRAY(SELECT ...); also the subquery operand of op ANY/SOME/ALL.
  struct ArraySubquery {
    Box<Select> query;
  };
  // x [NOT] IN (SELECT ...).
  struct InSubquery {
    Box<Expr> expr;
    Box<Select> query;
    bool negated = false;
  };
  // x op ANY (...), x op SOME (...) (all false), x op ALL (...) (all true).
  struct Quantified {
    std::string op;
    Box<Expr> left;
    Box<Expr> right;
    bool all = false;
  };
  // x[i]
  struct Subscript {
    Box<Expr> expr;
    Box<Expr> index;
  };
  // ARRAY[a, b, ...]; may be empty.
  struct Array {
    std::vector<Expr> elements;
  };
  // count, sum, avg, min, max, every, bool_and, bool_or, array_agg,
  // string_agg; name lower-case.
  struct AggregateCall {
    std::string name;
    std::vector<Expr> args;
    bool distinct = false;
    std::vector<OrderBy> order_by;
  };

  using Node = std::variant<Column, Literal, Star, QualifiedStar, Func, Case, Binary, Unary, InList,
                            IsNull, Cast, Subquery, Exists, ArraySubquery, InSubquery, Quantified,
                            Subscript, Array, AggregateCall>;
  Node node;

  Expr() : node(Literal{}) {}
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Expr>>>
  Expr(T&& alternative) : node(std::forward<T>(alternative)) {}  // NOLINT: implicit on purpose
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) noexcept = default;
  ~Expr();  // iterative: never recurses into the children

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&node);
  }

  bool operator==(const Expr& o) const;
};

enum class JoinKind : uint8_t { Inner, Left, Right, Full, Cross };
// "Inner", "Left", "Right", "Full", "Cross".
std::string_view join_kind_name(JoinKind kind);

enum class SetOp : uint8_t { Union, Intersect, Except };

// One FROM or JOIN item: a named relation, a table function (args present)
// or a subquery (subquery present, name "(subquery)").
struct TableRef {
  // Named relation: the dotted name as written ("pg_catalog.pg_class"); table
  // function: its lower-cased last name part; subquery: "(subquery)".
  std::string name;
  std::optional<std::string> alias;       // required for a subquery
  Box<Select> subquery;                   // present exactly for a subquery
  std::optional<std::vector<Expr>> args;  // present exactly for a table function
  std::vector<std::string> column_aliases;
  std::optional<uint64_t> as_of;           // AS OF SYSTEM TIME n
  std::optional<std::string> valid_as_of;  // VALID AS OF '...'
  std::optional<std::string> search;       // SEARCH '...'
  bool lateral = false;

  // The name under which the item's columns are reached: the alias, else
  // the part of `name` after its last "." (case as written).
  std::string binding() const;

  bool operator==(const TableRef&) const;
};

struct Join {
  TableRef table;
  JoinKind kind = JoinKind::Inner;
  std::optional<Expr> on;  // absent for comma items and CROSS JOIN without ON

  bool operator==(const Join&) const;
};

struct SetArm {
  Box<Select> select;  // never empty
  bool all = false;
  SetOp op = SetOp::Union;

  bool operator==(const SetArm&) const;
};

struct SelectItem {
  Expr expr;
  std::optional<std::string> alias;

  bool operator==(const SelectItem&) const;
};

// One SELECT with everything attached. The statement's top Select is its
// first SELECT body; each following UNION/INTERSECT/EXCEPT adds one arm
// (flat, equal rank, left to right), and order_by/limit/offset written after
// the last arm belong to the whole statement. An arm written in parentheses
// may carry its own arms, ORDER BY, LIMIT and OFFSET.
struct Select {
  std::vector<SelectItem> items;
  bool distinct = false;
  std::optional<TableRef> from;
  std::vector<Join> joins;
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  std::vector<OrderBy> order_by;
  std::optional<uint64_t> limit;  // absent for no LIMIT and LIMIT ALL
  std::optional<uint64_t> offset;
  std::vector<SetArm> arms;

  Select() = default;
  Select(const Select&) = default;
  Select(Select&&) noexcept = default;
  Select& operator=(const Select&) = default;
  Select& operator=(Select&&) noexcept = default;
  ~Select();  // iterative: never recurses into nested queries

  // Appends the name of every named relation the statement reads, anywhere
  // in it: FROM item, each join's item then its ON, select items, WHERE,
  // GROUP BY, HAVING, ORDER BY, arms. A relation read twice is named twice.
  void collect_relations(std::vector<std::string>& out) const;

  bool operator==(const Select&) const;
};

// Calls f on each direct child of an expression, in the visiting order of
// collect_relations, as one of Box<Expr>, Box<Select>, std::vector<Expr>,
// std::vector<OrderBy> or (for CASE branches) Expr; const when E is const.
template <typename E, typename F>
void for_each_child(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Func>) {
          f(n.args);
        } else if constexpr (std::is_same_v<T, Expr::Array>) {
          f(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          f(n.operand);
          for (auto& branch : n.branches) {
            f(branch.first);
            f(branch.second);
          }
          f(n.else_expr);
        } else if constexpr (std::is_same_v<T, Expr::Binary> ||
                             std::is_same_v<T, Expr::Quantified>) {
          f(n.left);
          f(n.right);
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          f(n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Cast> || std::is_same_v<T, Expr::IsNull>) {
          f(n.expr);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          f(n.expr);
          f(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Subscript>) {
          f(n.expr);
          f(n.index);
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          f(n.expr);
          f(n.query);
        } else if constexpr (std::is_same_v<T, Expr::AggregateCall>) {
          f(n.args);
          f(n.order_by);
        } else if constexpr (std::is_same_v<T, Expr::Subquery> || std::is_same_v<T, Expr::Exists> ||
                             std::is_same_v<T, Expr::ArraySubquery>) {
          f(n.query);
        }
      },
      e.node);
}

// Calls f(e) and, where it returns true, visits each operand of e the same
// way, in visiting order: every child expression but those inside queries
// (a subquery's expressions belong to that subquery).
template <typename F>
void visit_operands(const Expr& e, F&& f);

namespace detail {
template <typename F>
struct OperandVisit {
  F& f;
  void operator()(const Expr& x) const { visit_operands(x, f); }
  void operator()(const Box<Expr>& b) const {
    if (b) visit_operands(*b, f);
  }
  void operator()(const std::vector<Expr>& v) const {
    for (const Expr& x : v) visit_operands(x, f);
  }
  void operator()(const std::vector<OrderBy>& v) const {
    for (const OrderBy& o : v) (*this)(o.expr);
  }
  void operator()(const Box<Select>&) const {}
};
}  // namespace detail

template <typename F>
void visit_operands(const Expr& e, F&& f) {
  if (f(e)) for_each_child(e, detail::OperandVisit<std::remove_reference_t<F>>{f});
}

// count, sum, avg, min, max, every, bool_and, bool_or, array_agg, string_agg,
// ignoring ASCII case.
bool is_aggregate(std::string_view name);

// Whether an AggregateCall occurs in the expression, not looking inside
// subqueries (an aggregate there belongs to the subquery).
bool has_aggregate(const Expr& e);

// The number of nodes (expressions, queries, FROM items) in the expression,
// subqueries included: what a copy of it costs.
size_t tree_size(const Expr& e);

}  // namespace kelm::sqlselect
