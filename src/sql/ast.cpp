/*
 * Implements the syntax tree's destruction, structural comparison and tree walks. Destruction
 * moves children onto heap lists and empties them in a loop, while comparison and walking recurse
 * and so rely on the parser's depth limit. The helpers reach an expression's children through
 * for_each_child or visit_operands, but a Select's members are spelled out by hand in Dismantler,
 * Walker and operator==. A new member of Select that holds expressions or queries therefore has to
 * be added in all three places.
 */
#include "sql/ast.h"

#include <boost/json.hpp>

#include "common/json.h"

namespace kelm::sqlselect {

// ---------------------------------------------------------------------------
// Destruction without recursion: a node about to die hands its children to a
// work list, so each node dies childless and the stack stays flat however
// deep the tree is.

namespace {

// Must name only alternatives without child expressions or queries: the destructor skips its
// dismantling for them, so a child below one would be destroyed recursively.
bool is_leaf(const Expr& e) {
  return e.is<Expr::Column>() || e.is<Expr::Literal>() || e.is<Expr::Star>() ||
         e.is<Expr::QualifiedStar>();
}

// Leaves have no children: they die where they are, which spares moving the
// long lists of names and literals that big statements consist of.
struct Dismantler {
  // Two lists because the tree alternates between two node types; together they take the place of
  // the call stack.
  std::vector<Expr> exprs;
  std::vector<Select> selects;

  void operator()(Expr& e) {
    // Moving takes the children along and leaves a hollow node behind, whose own destructor finds
    // nothing to hand over.
    if (!is_leaf(e)) exprs.push_back(std::move(e));
  }
  void operator()(Box<Expr>& b) {
    if (!b || is_leaf(*b)) return;
    exprs.push_back(std::move(*b));
    // Destroys only the hollow node, so this goes no deeper than one level.
    b.reset();
  }
  void operator()(Box<Select>& b) {
    if (!b) return;
    selects.push_back(std::move(*b));
    b.reset();
  }
  void operator()(std::optional<Expr>& e) {
    if (e) (*this)(*e);
  }
  void operator()(std::vector<Expr>& v) {
    // The hollow elements stay in the vector and die with it.
    for (Expr& e : v) (*this)(e);
  }
  void operator()(std::vector<OrderBy>& v) {
    for (OrderBy& o : v) (*this)(o.expr);
    v.clear();
  }
  void operator()(TableRef& t) {
    (*this)(t.subquery);
    if (t.args) (*this)(*t.args);
  }

  // Passes itself as the visitor, and the overloads above pick the handling by child type. An
  // alternative that for_each_child does not visit would be destroyed recursively.
  void take_children(Expr& e) { for_each_child(e, *this); }

  // Empties every place in a Select that can hold an expression or query. The order does not
  // matter, as nothing is evaluated.
  void take_children(Select& s) {
    for (SelectItem& i : s.items) (*this)(i.expr);
    if (s.from) (*this)(*s.from);
    for (Join& j : s.joins) {
      (*this)(j.table);
      (*this)(j.on);
    }
    s.joins.clear();
    (*this)(s.where);
    (*this)(s.group_by);
    (*this)(s.having);
    (*this)(s.order_by);
    for (SetArm& a : s.arms) (*this)(a.select);
    s.arms.clear();
  }

  void drain() {
    while (!exprs.empty() || !selects.empty()) {
      if (!exprs.empty()) {
        // Moved into a local before the pop, because take_children pushes onto the same vector and
        // may reallocate it. The local dies hollow at the end of the turn. For 1 + 2 + 3 the inner
        // sum is the only node ever listed, since the literals are leaves.
        Expr e = std::move(exprs.back());
        exprs.pop_back();
        take_children(e);
      } else {
        Select s = std::move(selects.back());
        selects.pop_back();
        take_children(s);
      }
    }
  }
};

}  // namespace

// Runs for hollow nodes too, where the work lists stay empty and drain returns at once; that is
// what ends the recursion.
Expr::~Expr() {
  if (is_leaf(*this)) return;
  Dismantler d;
  d.take_children(*this);
  d.drain();
}

Select::~Select() {
  Dismantler d;
  d.take_children(*this);
  d.drain();
}

// ---------------------------------------------------------------------------
// Structural equality.

namespace {

// Literals compare as JSON values: same kind (integers of either sign kind
// count as one) and the same value; doubles exactly.
bool literal_equal(const boost::json::value& a, const boost::json::value& b) {
  using boost::json::kind;
  auto is_int = [](const boost::json::value& v) {
    return v.kind() == kind::int64 || v.kind() == kind::uint64;
  };
  if (is_int(a) && is_int(b)) {
    // Only a signed and an unsigned integer get past this line, in either order; the next two
    // lines sort out which is which.
    if (a.kind() == b.kind()) return a == b;
    const auto& s = a.kind() == kind::int64 ? a : b;
    const auto& u = a.kind() == kind::int64 ? b : a;
    // The sign is tested before the cast, as -1 would otherwise turn into 18446744073709551615 and
    // equal that unsigned value.
    return s.get_int64() >= 0 && static_cast<uint64_t>(s.get_int64()) == u.get_uint64();
  }
  // An integer and a double differ even at the same value, so 1 and 1.0 are not equal.
  if (a.kind() != b.kind()) return false;
  // Plain ==, so 0.0 equals -0.0 and a NaN does not equal itself.
  if (a.kind() == kind::double_) return a.get_double() == b.get_double();
  return a == b;
}

// Compares two nodes of the same alternative, own fields before children. Children go back through
// Expr::operator== by way of the Box and vector comparisons, and two absent Boxes count as equal.
template <typename T>
bool node_equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, Expr::Column>) {
    return a.qualifier == b.qualifier && a.name == b.name;
  } else if constexpr (std::is_same_v<T, Expr::Literal>) {
    return literal_equal(a.value, b.value);
  } else if constexpr (std::is_same_v<T, Expr::Star>) {
    return true;
  } else if constexpr (std::is_same_v<T, Expr::QualifiedStar>) {
    return a.qualifier == b.qualifier;
  } else if constexpr (std::is_same_v<T, Expr::Func>) {
    return a.name == b.name && a.args == b.args;
  } else if constexpr (std::is_same_v<T, Expr::Case>) {
    return a.operand == b.operand && a.branches == b.branches && a.else_expr == b.else_expr;
  } else if constexpr (std::is_same_v<T, Expr::Binary>) {
    return a.op == b.op && a.left == b.left && a.right == b.right;
  } else if constexpr (std::is_same_v<T, Expr::Unary>) {
    return a.op == b.op && a.operand == b.operand;
  } else if constexpr (std::is_same_v<T, Expr::InList>) {
    return a.negated == b.negated && a.expr == b.expr && a.list == b.list;
  } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
    return a.negated == b.negated && a.expr == b.expr;
  } else if constexpr (std::is_same_v<T, Expr::Cast>) {
    return a.type_name == b.type_name && a.expr == b.expr;
  } else if constexpr (std::is_same_v<T, Expr::Subquery> ||
                       std::is_same_v<T, Expr::ArraySubquery>) {
    return a.query == b.query;
  } else if constexpr (std::is_same_v<T, Expr::Exists>) {
    return a.negated == b.negated && a.query == b.query;
  } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
    return a.negated == b.negated && a.expr == b.expr && a.query == b.query;
  } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
    return a.op == b.op && a.all == b.all && a.left == b.left && a.right == b.right;
  } else if constexpr (std::is_same_v<T, Expr::Subscript>) {
    return a.expr == b.expr && a.index == b.index;
  } else if constexpr (std::is_same_v<T, Expr::Array>) {
    return a.elements == b.elements;
  } else {
    // Makes a new alternative of Expr::Node fail to compile until it gets a branch of its own.
    static_assert(std::is_same_v<T, Expr::AggregateCall>);
    return a.name == b.name && a.distinct == b.distinct && a.args == b.args &&
           a.order_by == b.order_by;
  }
}

}  // namespace

bool Expr::operator==(const Expr& o) const {
  // Has to come first: std::get below throws when the two nodes hold different alternatives.
  if (node.index() != o.node.index()) return false;
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        return node_equal(a, std::get<T>(o.node));
      },
      node);
}

bool OrderBy::operator==(const OrderBy& o) const {
  return position == o.position && expr == o.expr && desc == o.desc && nulls_first == o.nulls_first;
}

// Covers the time and search clauses as well, so the same table read AS OF two different times is
// two different items.
bool TableRef::operator==(const TableRef& o) const {
  return name == o.name && alias == o.alias && subquery == o.subquery && args == o.args &&
         column_aliases == o.column_aliases && as_of == o.as_of && valid_as_of == o.valid_as_of &&
         search == o.search && lateral == o.lateral;
}

bool Join::operator==(const Join& o) const {
  return kind == o.kind && table == o.table && on == o.on;
}

bool SetArm::operator==(const SetArm& o) const {
  return op == o.op && all == o.all && select == o.select;
}

bool SelectItem::operator==(const SelectItem& o) const {
  return alias == o.alias && expr == o.expr;
}

// Lists compare element by element, so the same joins or select items in another order make the
// statements unequal.
bool Select::operator==(const Select& o) const {
  return distinct == o.distinct && items == o.items && from == o.from && joins == o.joins &&
         where == o.where && group_by == o.group_by && having == o.having &&
         order_by == o.order_by && limit == o.limit && offset == o.offset && arms == o.arms;
}

// ---------------------------------------------------------------------------
// Names and queries over the tree.

std::string_view join_kind_name(JoinKind kind) {
  switch (kind) {
    case JoinKind::Inner:
      return "Inner";
    case JoinKind::Left:
      return "Left";
    case JoinKind::Right:
      return "Right";
    case JoinKind::Full:
      return "Full";
    case JoinKind::Cross:
      return "Cross";
  }
  // Reached only by a value outside the enumerators.
  return "Inner";
}

// "pg_catalog.pg_class" without an alias gives "pg_class"; a name without a dot is returned whole.
std::string TableRef::binding() const {
  if (alias) return *alias;
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The list has to agree with the names the Accumulator constructor knows, as a name found only
// here would end in its Unknown kind and fail in value().
bool is_aggregate(std::string_view name) {
  static constexpr std::string_view kNames[] = {"count",     "sum",       "avg",      "min",
                                                "max",       "every",     "bool_and", "bool_or",
                                                "array_agg", "string_agg"};
  for (std::string_view n : kNames) {
    // Besides being quick, equal lengths keep name[i] in range below.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) {
      char c = name[i];
      // Folds ASCII letters by hand, independent of the locale, so COUNT matches count.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == n[i];
    }
    if (same) return true;
  }
  return false;
}

bool has_aggregate(const Expr& e) {
  bool found = false;
  visit_operands(e, [&](const Expr& x) {
    // Returning false stops the descent but not the visits to siblings, so an earlier hit has to
    // be carried along or a later sibling would overwrite it.
    found = found || x.is<Expr::AggregateCall>();
    return !found;
  });
  return found;
}

namespace {

// Visits every expression and FROM item of a statement, subqueries included,
// in the order collect_relations promises: FROM item, each join's item then
// its ON, select items, WHERE, GROUP BY, HAVING, ORDER BY, arms. The visitor
// sees each Expr before its children and each named relation's TableRef.
struct Walker {
  // Null when only the node count is wanted, as in tree_size.
  std::vector<std::string>* relations = nullptr;
  size_t nodes = 0;

  void walk(const Box<Expr>& b) {
    if (b) walk(*b);
  }
  void walk(const std::vector<Expr>& v) {
    for (const Expr& x : v) walk(x);
  }
  void walk(const Box<Select>& q) {
    if (q) walk(*q);
  }

  void walk(const Expr& e) {
    ++nodes;
    // Comes back through the operator() overloads, which forward to walk, so nested queries are
    // entered as well.
    for_each_child(e, *this);
  }
  void operator()(const Expr& e) { walk(e); }
  void operator()(const Box<Expr>& b) { walk(b); }
  void operator()(const Box<Select>& q) { walk(q); }
  void operator()(const std::vector<Expr>& v) { walk(v); }
  void operator()(const std::vector<OrderBy>& v) {
    for (const OrderBy& o : v) walk(o.expr);
  }

  void walk(const TableRef& t) {
    // The item counts as a node whatever its form, but only a named relation is reported; the
    // placeholder name of a subquery and the name of a table function are not.
    ++nodes;
    if (t.subquery) {
      walk(t.subquery);
    } else if (t.args) {
      walk(*t.args);
    } else if (relations) {
      relations->push_back(t.name);
    }
  }

  void walk(const Select& s) {
    ++nodes;
    // FROM and the joins come before the select items, unlike in the written statement, because
    // callers of collect_relations are promised this order.
    if (s.from) walk(*s.from);
    for (const Join& j : s.joins) {
      walk(j.table);
      if (j.on) walk(*j.on);
    }
    for (const SelectItem& i : s.items) walk(i.expr);
    if (s.where) walk(*s.where);
    walk(s.group_by);
    if (s.having) walk(*s.having);
    (*this)(s.order_by);
    for (const SetArm& a : s.arms) walk(a.select);
  }
};

}  // namespace

void Select::collect_relations(std::vector<std::string>& out) const {
  Walker w;
  w.relations = &out;
  w.walk(*this);
}

// For x IN (SELECT b FROM t) the result is 5: the IN node, x, the query, t and b.
size_t tree_size(const Expr& e) {
  Walker w;
  w.walk(e);
  return w.nodes;
}

}  // namespace kelm::sqlselect
