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

// What a SELECT gives back.
struct SelectOutput {
  std::vector<Column> columns;  // (row key, output name), select-list order
  std::vector<boost::json::object> rows;
  sqlplan::Plan plan;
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

// The ORDER BY keys of output pairs: a select-list position, an output name,
// or an expression over the pair's source row.
class SortKeys {
 public:
  // Throws the out-of-range message for a position outside the columns.
  SortKeys(const std::vector<OrderBy>& order_by, const std::vector<Column>& columns);
  size_t size() const { return obs_.size(); }
  // Appends the pair's size() keys; an expression that fails throws.
  void append(const boost::json::object& out, const Row& source, const EvalContext& ctx,
              std::vector<Value>& keys) const;
  // Orders two key lists; negative: a first, 0: tie.
  int compare(const Value* a, const Value* b) const;

 private:
  const std::vector<OrderBy>& obs_;
  std::vector<const std::string*> from_column_;  // the column a key reads, if any
};

// The first `keep` pairs in ORDER BY order of pairs fed one at a time, ties
// in arrival order: what a full stable sort followed by LIMIT would keep.
class TopPairs {
 public:
  TopPairs(const SortKeys& keys, size_t keep) : before_{&keys}, keep_(keep) {}
  void add(OutPair pair, std::vector<Value> keys);
  std::vector<OutPair> take_sorted();

 private:
  struct Entry {
    std::vector<Value> keys;
    uint64_t seq;
    OutPair pair;
  };
  struct Before {
    const SortKeys* keys;
    bool operator()(const Entry& a, const Entry& b) const {
      int c = keys->compare(a.keys.data(), b.keys.data());
      return c != 0 ? c < 0 : a.seq < b.seq;
    }
  };
  Before before_;
  size_t keep_;
  uint64_t seq_ = 0;
  std::vector<Entry> heap_;  // a max-heap: the last pair kept on top
};

// OFFSET and LIMIT over pairs already in order, `total` pairs having been
// sorted (only the first of them may be present); appends Sort and Limit.
std::vector<boost::json::object> limit_sorted(const Select& select, std::vector<OutPair> sorted,
                                              uint64_t total, std::vector<sqlplan::Stage>& stages);

// ORDER BY, OFFSET and LIMIT of `select` over the pairs; appends at most one
// Sort and one Limit stage. Throws kelm::Error for an ORDER BY position out
// of range or an ORDER BY expression that fails.
std::vector<boost::json::object> finish(const Select& select, const std::vector<Column>& columns,
                                        std::vector<OutPair> pairs, const EvalContext& ctx,
                                        std::vector<sqlplan::Stage>& stages);

// Orders two sort keys of one ORDER BY item: a NULL goes first exactly when
// nulls_first is set (whatever desc says), two NULLs tie, others follow SQL
// ordering (no order is a tie), reversed for desc. Negative: a first.
int compare_sort_key(const Value& a, const Value& b, const OrderBy& ob);

// ASCII case-insensitive equality of two bindings.
bool same_binding(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace kelm::sqlselect
