// Running a query against one open database: gathering the candidate nodes
// by the cheapest applicable access path (id lookup, time travel, a sorted
// index, an index-ordered read, the first ids, or the whole collection),
// filtering them, walking causal edges and document links, and handing them
// to the row stage (rows.h).
//
// Stateless and lock-free of its own: each storage read takes its own locks
// and nothing is held between reads, so a query that runs beside writes may
// see some of them (there is no snapshot).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/statement_guard.h"
#include "kelmql/query.h"
#include "kelmql/rows.h"

namespace kelm::db {
class Db;
}

namespace kelm::kelmql {

// Candidate cap of the single-key ORDER BY path when later steps may still
// shrink or replace the candidates.
inline constexpr uint64_t kOrderNeedCap = 9'999'999;
// Per-start cap of a TRACE walk without LIMIT.
inline constexpr uint64_t kTraceCap = 1'000;

// An access plan over one sorted index, derived from WHERE.
struct IndexPlan {
  enum class Kind : uint8_t { In, Range };
  Kind kind = Kind::In;
  std::string field;
  std::vector<json::value> values;  // In
  std::optional<json::value> lo;    // Range; absent: unbounded
  std::optional<json::value> hi;
  bool lo_incl = false;
  bool hi_incl = false;
};

// Parses `text` and runs it. Rows are node rows (node_to_json) or aggregate
// rows. Throws kelm::Error with the parser's message, or with the HAVING
// message when HAVING comes without an aggregate. Unreadable nodes are left
// out; a missing collection reads as empty. With a guard, the nodes gathered
// are charged to it and the per-node loops check it.
std::vector<json::value> execute(const db::Db& db, std::string_view text,
                                 StatementGuard* guard = nullptr);
// The same over an already parsed query.
std::vector<json::value> execute(const db::Db& db, const Query& query,
                                 StatementGuard* guard = nullptr);

// The nodes behind the rows of a query without an aggregate, in the order
// execute() would return its rows (node_to_json makes each row).
std::vector<NodeRef> execute_nodes(const db::Db& db, const Query& query,
                                   StatementGuard* guard = nullptr);

// Whether the query's rows can be handed over one at a time as they are read:
// nothing orders, groups, walks or travels in time.
bool streams(const Query& query);
// Runs a query that streams, giving the node behind each row to `sink` in the
// order execute() would return the rows. A plain scan holds one stretch of ids at a time; an id
// or index look-up gathers its (narrow) candidates first.
void execute_each(const db::Db& db, const Query& query, StatementGuard* guard,
                  const std::function<void(NodeRef&&)>& sink);

// The most nodes execute() reads for the query whatever the collection
// holds: 1 for a look-up by id, n for LIMIT n alone (OFFSET added when
// nothing filters); none when the collection's size decides.
std::optional<uint64_t> nodes_read_at_most(const Query& query);

// The id of `_id = "<string>"`, also found inside an AND (first in order).
std::optional<std::string> id_point_lookup(const Pred& pred);

// Appends the index plans that `pred` implies: comparisons other than != on
// fields other than "_id", non-negated IN and BETWEEN, and those found under
// AND, in order.
void collect_index_constraints(const Pred& pred, std::vector<IndexPlan>& plans);

// The plan of smallest cost among those WHERE implies on indexed data fields
// of `coll` (merged per field; the earlier plan wins a tie); none when no
// plan applies. Pseudo-fields never use a sorted index.
std::optional<IndexPlan> choose_index_plan(const db::Db& db, std::string_view coll,
                                           const Pred& where);

}  // namespace kelm::kelmql
