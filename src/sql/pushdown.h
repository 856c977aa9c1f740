// Predicate push-down: which WHERE conjuncts belong to a single FROM item, so
// that they can run while that item's documents are read, and which stay
// above the joins (each with a plan note saying why). The full WHERE still
// runs after the joins, so pushing only saves work.
//
// keys_read narrows the reads themselves: the document keys that a statement
// can look at, so that a read builds each document with those keys only.
//
// to_kelmql_predicate writes a conjunct as KELMQL predicate text for the
// front end, which hands it to the storage-side read. KELMQL compares
// strictly while SQL compares loosely ('5' = 5, TRUE = 't', an array equals
// its literal text), so only conjuncts that KELMQL can never decide
// differently are written: equalities and IN lists of plain strings, and
// AND/OR of those.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/ast.h"

namespace kelm::sqlpush {

using sqlselect::Expr;
using sqlselect::Select;

struct Pushdown {
  std::vector<std::string> retained;                              // plan notes, in conjunct order
  std::unordered_map<std::string, std::vector<Expr>> by_binding;  // lower-case binding -> conjuncts

  // The conjuncts pushed to the binding (any letter case), or nullptr.
  const std::vector<Expr>* for_binding(std::string_view binding) const;
};

// The bindings (lower case, no duplicates, in order found) whose documents an
// outer join may replace by NULL.
std::vector<std::string> nullable_bindings(const Select& select);

// Sorts WHERE's conjuncts into pushed and retained ones; empty unless the
// statement has a WHERE and at least two FROM/JOIN items.
Pushdown analyse(const Select& select, const std::vector<std::string>& bindings);

// The conjunct as KELMQL predicate text over the relation bound to
// `binding`, or nothing when KELMQL could decide any row differently.
std::optional<std::string> to_kelmql_predicate(const Expr& conjunct, std::string_view binding,
                                               bool multi_relation);

// The document keys that a read of one named relation may be asked for.
struct RelationKeys {
  std::string name;               // as written
  std::vector<std::string> keys;  // in order first named, no duplicates
};

// One entry per named FROM or JOIN item anywhere in the statement
// (subqueries included), in the order met: the names of the columns
// qualified by its binding (in any letter case) or by no binding of a named
// item, and of every unqualified column (which is looked up in every
// document). Nothing when some part of the statement reads whole documents
// (a `*` or `t.*` other than an aggregate's argument); then every read must
// keep every key.
std::optional<std::vector<RelationKeys>> keys_read(const Select& select);

}  // namespace kelm::sqlpush
