// Every route handler of the HTTP API and the function that builds the route
// table. Each route group lives in its own routes_<group>.cpp.
#pragma once

#include "server/http.h"
#include "server/router.h"

namespace kelm::db {
struct Position;
}

namespace kelm::server {

// The full route table.
Router build_router();

// Adds "seq" (the next sequence number) and "head" to an answer, in that
// order: the position a client resumes from after a write or a read.
void append_seq_head(json::object& o, db::Position pos);

// Daemon routes (routes_health.cpp).
asio::awaitable<Response> health(RequestContext& ctx);
asio::awaitable<Response> checkpoint(RequestContext& ctx);

// Event stream and subscriptions.
asio::awaitable<Response> log_events(RequestContext& ctx);
asio::awaitable<Response> subscribe_query(RequestContext& ctx);
asio::awaitable<Response> unsubscribe_query(RequestContext& ctx);

// Database routes (routes_db.cpp).
asio::awaitable<Response> list_databases(RequestContext& ctx);
asio::awaitable<Response> create_database(RequestContext& ctx);
asio::awaitable<Response> get_database(RequestContext& ctx);
asio::awaitable<Response> drop_database(RequestContext& ctx);

// Queries and documents.
asio::awaitable<Response> query_database(RequestContext& ctx);
asio::awaitable<Response> cast_prompt(RequestContext& ctx);
asio::awaitable<Response> put_document(RequestContext& ctx);
asio::awaitable<Response> link_document(RequestContext& ctx);
asio::awaitable<Response> get_document(RequestContext& ctx);
asio::awaitable<Response> delete_document(RequestContext& ctx);
asio::awaitable<Response> batch_operations(RequestContext& ctx);
asio::awaitable<Response> create_index(RequestContext& ctx);

// Verification, roots, log, tips, changes and status.
asio::awaitable<Response> verify_database(RequestContext& ctx);
asio::awaitable<Response> root_current(RequestContext& ctx);
asio::awaitable<Response> root_create(RequestContext& ctx);
asio::awaitable<Response> root_list(RequestContext& ctx);
asio::awaitable<Response> root_verify(RequestContext& ctx);
asio::awaitable<Response> get_log(RequestContext& ctx);
asio::awaitable<Response> tip_database(RequestContext& ctx);
asio::awaitable<Response> tip_collection_database(RequestContext& ctx);
asio::awaitable<Response> since_database(RequestContext& ctx);
asio::awaitable<Response> status_database(RequestContext& ctx);

}  // namespace kelm::server
