/*
 * Builds the table that ties each method and path pattern to its handler and to the place it runs,
 * and offers a helper that writes a log position into a JSON object. No two patterns of the same
 * method fit one path, so the order of the add calls decides only the order of methods in an
 * `allow` header.
 */
#include "server/routes.h"

#include "engine/db.h"

namespace kelm::server {

Router build_router() {
  Router r;
  // Every route needs the token when one is configured.
  r.add("GET", "/health", health, Access::Token);
  r.add("GET", "/events", log_events, Access::Token);
  // With no RunOn argument, add falls back to RunOn::Loop, so this handler shares its thread with
  // the loop's other connections and must stay short.
  r.add("GET", "/v1/databases", list_databases, Access::Token);
  r.add("POST", "/v1/databases", create_database, Access::Token, RunOn::Workers);
  r.add("GET", "/v1/databases/:name", get_database, Access::Token);
  r.add("DELETE", "/v1/databases/:name", drop_database, Access::Token, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/query", query_database, Access::Token, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/cast", cast_prompt, Access::Token, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/put", put_document, Access::Token);
  r.add("POST", "/v1/databases/:name/link", link_document, Access::Token);
  // Handlers get parameters by position, not by name: here name, then coll, then id. Reordering
  // the segments of a pattern changes what its handler reads.
  r.add("GET", "/v1/databases/:name/rows/:coll/:id", get_document, Access::Token);
  r.add("DELETE", "/v1/databases/:name/rows/:coll/:id", delete_document, Access::Token);
  r.add("POST", "/v1/databases/:name/batch", batch_operations, Access::Token, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/index", create_index, Access::Token, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/verify", verify_database, Access::Token, RunOn::Workers);
  // Shares its path with the POST route below, so a DELETE here is answered with `allow`
  // "GET,HEAD,POST".
  r.add("GET", "/v1/databases/:name/root", root_current, Access::Token, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/root", root_create, Access::Token, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/roots", root_list, Access::Token, RunOn::Workers);
  // The name "seq" makes the router demand an unsigned 64-bit number; under another name, any
  // valid UTF-8 text would reach the handler.
  r.add("GET", "/v1/databases/:name/roots/:seq/verify", root_verify, Access::Token, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/checkpoint", checkpoint, Access::Token, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/log", get_log, Access::Token, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/tip", tip_database, Access::Token);
  r.add("GET", "/v1/databases/:name/collections/:coll/tip", tip_collection_database, Access::Token);
  r.add("GET", "/v1/databases/:name/since", since_database, Access::Token, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/status", status_database, Access::Token);
  r.add("POST", "/v1/databases/:name/subscribe", subscribe_query, Access::Token, RunOn::Workers);
  r.add("DELETE", "/v1/databases/:name/subscribe/:sub_id", unsubscribe_query, Access::Token);
  return r;
}

// Takes pos by value so that head can be moved into the object without touching the caller's copy.
void append_seq_head(json::object& o, db::Position pos) {
  o.emplace("seq", pos.next_seq);
  o.emplace("head", std::move(pos.head));
}

}  // namespace kelm::server
