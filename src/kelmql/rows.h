// Turning query candidates into result rows: the row form of a node, stable
// multi-key ordering, paging, grouping with aggregates, and the same
// WHERE / ORDER BY / OFFSET / LIMIT pipeline over rows a caller already holds
// (catalogue tables of the SQL front end). Everything here is pure and keeps
// no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/node.h"
#include "kelmql/query.h"

namespace kelm::kelmql {

// A node as the executor holds it: shared with the store's node cache.
using NodeRef = std::shared_ptr<const store::Node>;

// The row form of a node: a JSON object with the document's own keys in
// their order, then "_id", "_hash", "_seq", "_coll", "_valid_from" and
// "_valid_to" (when set) and "_caused_by" (when not empty). A key the
// document already holds keeps its position and takes the node's value.
json::value node_to_json(const store::Node& node);
// The same, taking the document from a node that is no longer needed.
json::value node_to_json(store::Node&& node);
// The same from a shared node: its document is taken when nothing else holds
// the node any more, else copied. The node must have been made mutable (as
// the store and the executor make every node they share).
json::value node_to_json(NodeRef&& node);
// What node_to_json(node) holds at `key`, read from the node without making
// the row; null when it holds nothing there. A node's own key is built in
// `scratch`, in scratch's memory.
const json::value* node_row_field(const store::Node& node, std::string_view key,
                                  json::value& scratch);
// The row node_to_json would give, holding only those of `keys` it has (in
// the order of `keys`): for a caller that reads a row by a known set of keys.
// The row's memory comes from `sp`.
json::value node_to_json_keys(const store::Node& node, std::span<const std::string_view> keys,
                              boost::json::storage_ptr sp = {});
// Appends the compact JSON text of node_to_json(node) to `out`, written
// straight from the node.
void write_row(std::string& out, const store::Node& node);

// The node lookup: the pseudo-fields "_id", "_seq", "_coll" and "_hash" come
// from the node itself and win over document keys of the same name; any other
// name is a top-level key of the document. Missing fields give nullptr. The
// returned pointer stays valid until the next call on the same lookup.
class NodeLookup {
 public:
  explicit NodeLookup(const store::Node& node) : node_(&node) {}
  const json::value* operator()(std::string_view name) const;

 private:
  const store::Node* node_;
  mutable json::value scratch_;
};

// The node lookup as a copy of the value (null when missing).
json::value field_value(const store::Node& node, std::string_view name);

// True for "_id", "_seq", "_coll" and "_hash".
bool is_pseudo_field(std::string_view name);

// Stable in-place sort by the keys, in order: each key's value (null when
// missing) under the value order, a descending key reversed. Rows equal on
// every key keep their relative order. Nodes are read through NodeLookup,
// JSON rows by their top-level keys.
void sort_by_keys(std::vector<store::Node>& rows, const std::vector<OrderKey>& keys);
void sort_by_keys(std::vector<NodeRef>& rows, const std::vector<OrderKey>& keys);
void sort_by_keys(std::vector<json::value>& rows, const std::vector<OrderKey>& keys);

// Drops the first `offset` rows (all when there are no more), then keeps at
// most `limit`.
template <typename T>
void paginate_in_place(std::vector<T>& rows, std::optional<uint64_t> offset,
                       std::optional<uint64_t> limit) {
  if (offset) {
    if (*offset >= rows.size()) {
      rows.clear();
      return;
    }
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*offset));
  }
  if (limit && *limit < rows.size()) rows.resize(static_cast<size_t>(*limit));
}

// An aggregate query over its candidates. Groups them and computes the
// aggregate per group, in first-seen order of the group keys. Rows hold the
// group field (the key as text; only with GROUP BY), "count",
// "<kind>_<field>" (not for COUNT) and "value". Without GROUP BY there is
// always exactly one row. Integer and double results are kept apart: SUM, MIN
// and MAX over integers only stay integers (SUM falls back to the double sum
// on overflow); AVG is always a double; a non-finite double becomes null.
// Then HAVING, then ORDER BY (or, with GROUP BY and no ORDER BY, the group key
// as text, ascending), then OFFSET and LIMIT.
std::vector<json::value> finish_aggregate(const std::vector<NodeRef>& candidates,
                                          const Query& query);

// Runs WHERE, ORDER BY, OFFSET and LIMIT of a parsed query over rows the
// caller supplies. Clauses that need the database's history or graph, and
// aggregates, are refused with a kelm::Error naming the clause.
std::vector<json::value> query_rows(const Query& query, std::vector<json::value> rows);

}  // namespace kelm::kelmql
