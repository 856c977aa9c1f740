// Pieces shared by the write routes (single put, row read and delete, link)
// and the batch route: the write echo of a stored node, the resolution of
// `caused_by` lists, finding (or creating) the database a write goes to, and
// running a single write with the re-run of its database's live queries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/node.h"
#include "server/http.h"
#include "server/manager.h"

namespace kelm::db {
class Db;
struct Position;
}  // namespace kelm::db

namespace kelm::server {

// Writes the write echo of a stored node, {"_id", "_hash", "_seq", "_coll",
// "data"}, to `out`.
void write_node_echo(std::string& out, const store::Node& node);

// Writes `,"seq":<next>,"head":<head>}`: the close of a write answer that
// append_seq_head would have built as a tree.
void write_seq_head_close(std::string& out, const db::Position& pos);

// A 200 JSON answer whose body is already written.
Response json_written(std::string body);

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

// Whether a single write can be made on the connection's loop: no live query
// of database `name` will re-run after it, and the write will not start a new
// segment, whose sealing syncs the old one.
bool write_stays_short(const Manager& manager, std::string_view name, const db::Db& db);

// Runs `write(*db)`, then re-runs the live queries of database `name`. Both
// run on the connection's loop when write_stays_short, else on the blocking
// pool: the queries can take long, and the loop must not wait for them. The
// job owns everything it needs, so it finishes even when the request is gone.
// What `write` throws comes back to the caller.
template <typename F>
asio::awaitable<std::invoke_result_t<F&, db::Db&>> write_then_notify(RequestContext& ctx,
                                                                     const std::string& name,
                                                                     std::shared_ptr<db::Db> db,
                                                                     F write) {
  if (write_stays_short(ctx.manager(), name, *db)) {
    // On the connection's own thread: two thread hand-offs would cost more
    // than the write. A subscription made meanwhile is still re-run.
    auto result = write(*db);
    ctx.manager().notify_subscribers(name, *db);
    co_return result;
  }
  auto job = [db = std::move(db), manager = ctx.manager().clone(), name,
              write = std::move(write)]() mutable {
    auto result = write(*db);
    manager.notify_subscribers(name, *db);
    return result;
  };
  co_return co_await ctx.run_blocking(std::move(job));
}

}  // namespace kelm::server
