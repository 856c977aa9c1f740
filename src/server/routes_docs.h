// Pieces shared by the document routes (single put, row read and delete) and
// the batch route: the write echo of a stored node, the resolution of
// `caused_by` lists, and finding (or creating) the database a write goes to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/node.h"
#include "server/http.h"

namespace kelm::db {
class Db;
}

namespace kelm::server {

// The write echo of a stored node: {"_id", "_hash", "_seq", "_coll", "data"}.
json::value node_to_response(store::Node&& node);

// The cause list of a write, from a `caused_by` value (null or absent: none).
// Strings are kept as they are (the write path checks them); a plain
// non-negative integer is a sequence number, replaced by the hash written at
// it or dropped when none was; every other element is dropped. Order and
// repetitions are kept.
std::vector<std::string> resolve_causes(const db::Db& db, const json::value& caused_by);

// The 503 answer of a write refused while the start-up scan runs.
Response not_ready_response();

// The answer to a failed write: 503 while the start-up scan runs, otherwise
// 500 with the outermost message, whatever the kind (a write the engine
// refuses is the server's failure to store it).
Response write_failure(const std::exception& e);

// The database a write to `name` goes to: the open one, or one created now.
// When there is none to write to, `failed` holds the answer (400 for a
// refused name, 500 for a failed opening, 503 while the start-up scan runs)
// and the result is null.
asio::awaitable<std::shared_ptr<db::Db>> db_for_write(RequestContext& ctx, const std::string& name,
                                                      std::optional<Response>& failed);

}  // namespace kelm::server
