// The link, index and natural-language routes: small request-body routes that
// each hand one call to the database (or, for the planner, answer that the
// feature is absent). A link re-runs its database's live queries, as a put
// does; an index changes no result and re-runs nothing.
#include <fmt/format.h>

#include <optional>

#include "engine/db.h"
#include "server/manager.h"
#include "server/routes.h"
#include "server/routes_docs.h"

namespace kelm::server {

namespace {

const json::RecordSpec& link_body() {
  static const json::RecordSpec spec("LinkBody", {{"frm", json::FieldKind::String},
                                                  {"rel", json::FieldKind::String},
                                                  {"to", json::FieldKind::String}});
  return spec;
}

const json::RecordSpec& index_body() {
  static const json::RecordSpec spec("IndexBody",
                                     {{"coll", json::FieldKind::String},
                                      {"field", json::FieldKind::String},
                                      {"kind", json::FieldKind::String, json::Presence::Optional}});
  return spec;
}

const json::RecordSpec& cast_body() {
  static const json::RecordSpec spec(
      "CastBody", {{"prompt", json::FieldKind::String},
                   {"execute", json::FieldKind::Bool, json::Presence::Defaulted}});
  return spec;
}

}  // namespace

asio::awaitable<Response> link_document(RequestContext& ctx) {
  json::RecordValues body = ctx.json_body(link_body());
  auto db = co_await ctx.require_db();
  // Links keep their own wording for the start-up state.
  if (!db->is_ready()) co_return err(503, "startup scan in progress");

  std::string frm = body.take_string(0);
  std::string rel = body.take_string(1);
  std::string to = body.take_string(2);
  auto write = [frm, rel, to](db::Db& db) { return db.link(frm, rel, to); };
  std::optional<Response> failed;
  try {
    co_await write_then_notify(ctx, ctx.param(0), db, write);
  } catch (const std::exception& e) {
    // Every failure, bad ends and storage errors alike, is the client's 400;
    // what() is the outermost line only.
    failed = err(400, e.what());
  }
  if (failed) co_return std::move(*failed);

  json::object o;
  o.reserve(6);
  o.emplace("ok", true);
  o.emplace("frm", std::move(frm));
  o.emplace("rel", std::move(rel));
  o.emplace("to", std::move(to));
  append_seq_head(o, db->position());
  co_return json_response(200, o);
}

asio::awaitable<Response> create_index(RequestContext& ctx) {
  json::RecordValues body = ctx.json_body(index_body());
  auto db = co_await ctx.require_db();

  std::string coll = body.take_string(0);
  std::string field = body.take_string(1);
  std::string kind = body.has(2) ? body.take_string(2) : std::string("eq");
  // Both kinds are one ordered index serving equality, lists, ranges and order.
  if (kind != "eq" && kind != "sorted")
    co_return err(400, fmt::format("unknown index kind: {}", kind));
  db->create_sorted_index(coll, field);

  json::object o;
  o.reserve(4);
  o.emplace("ok", true);
  o.emplace("coll", std::move(coll));
  o.emplace("field", std::move(field));
  o.emplace("kind", std::move(kind));
  co_return json_response(200, o);
}

asio::awaitable<Response> cast_prompt(RequestContext& ctx) {
  // The body is read only so that a malformed request gets the usual refusal.
  (void)ctx.json_body(cast_body());
  co_return err(501,
                "this kelmd was built without the `cast` feature; rebuild with --features cast to "
                "enable natural-language planning");
}

}  // namespace kelm::server
