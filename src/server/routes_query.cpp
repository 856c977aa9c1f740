// POST /v1/databases/:name/query: one KELMQL query against an open database.
// The query runs on the worker serving the request; it only reads.
#include <fmt/format.h>

#include <exception>

#include "common/unicode.h"
#include "kelmql/executor.h"
#include "server/manager.h"
#include "server/routes.h"
#include "server/subscriptions.h"

namespace kelm::server {

namespace {

const json::RecordSpec& query_body() {
  static const json::RecordSpec spec("QueryBody", {{"kelmql", json::FieldKind::String}});
  return spec;
}

}  // namespace

asio::awaitable<Response> query_database(RequestContext& ctx) {
  json::RecordValues body = ctx.json_body(query_body());
  auto db = co_await ctx.require_db();

  const std::string& text = body.str(0);
  if (unicode::trim(text).empty()) co_return err(400, "kelmql is required");

  std::vector<json::value> rows;
  try {
    rows = kelmql::execute(*db, text);
  } catch (const std::exception& e) {
    co_return err(400, fmt::format("KELMQL error: {}", e.what()));
  }

  // Read after the rows, so they are at least as new as what the rows saw.
  auto [seq, head] = db->position();

  Response r;
  r.content_type = "application/json";
  std::string& out = r.body;
  out += "{\"rows\":";
  append_rows(out, rows);
  out += ",\"count\":";
  json::write_uint(out, rows.size());
  out += ",\"seq\":";
  json::write_uint(out, seq);
  out += ",\"head\":";
  json::write_string(out, head);
  out += '}';
  co_return r;
}

}  // namespace kelm::server
