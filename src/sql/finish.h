// The end of a SELECT: output column naming (the names clients see and the
// unique row keys the rows are keyed by), star expansion helpers, the row key
// of DISTINCT and set operations, and sqlselect::finish, which applies
// ORDER BY, OFFSET and LIMIT and records the Sort and Limit stages.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast.h"
#include "sql/plan.h"
#include "sql/relation.h"
#include "sql/value.h"

namespace kelm::sqlselect {

// One output column: the key of its value in every output row (unique within
// the statement) and the name the client sees (may repeat).
struct Column {
  std::string key;
  std::string name;
  friend bool operator==(const Column&, const Column&) = default;
};

// An output row with the row it was made from; ORDER BY may read the source.
struct OutPair {
  boost::json::object out;
  Row source;
};

// The output name of a select item without alias.
std::string derived_name(const Expr& e);

// The row key of a new column named `name`: the name, or when a column so
// far already has it as its key, the name, U+0001 and the column's position.
std::string unique_key(const std::vector<Column>& columns, std::string_view name);

// The key of a whole output row: the identity keys of its values in column
// order, joined by U+0001. Equal keys mean identical values.
std::string row_key(const std::vector<Column>& columns, const boost::json::object& out);

// The members of the documents of every entry bound to `binding` (ASCII
// case-insensitive), each document's members in order, copied.
std::vector<std::pair<std::string, Value>> flatten_binding(const Row& row,
                                                           std::string_view binding);

// Keeps the first pair of each row key, in order.
void keep_distinct(std::vector<OutPair>& pairs, const std::vector<Column>& columns);

// ORDER BY, OFFSET and LIMIT of `select` over the pairs; appends at most one
// Sort and one Limit stage. Throws kelm::Error for an ORDER BY position out
// of range or an ORDER BY expression that fails.
std::vector<boost::json::object> finish(const Select& select, const std::vector<Column>& columns,
                                        std::vector<OutPair> pairs, const EvalContext& ctx,
                                        std::vector<sqlplan::Stage>& stages);

// ASCII case-insensitive equality of two bindings.
bool same_binding(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace kelm::sqlselect
