// The database routes: list, create, inspect and drop databases.
#include "server/error_status.h"
#include "server/manager.h"
#include "server/routes.h"

namespace kelm::server {

namespace {

// The spec is a function-local static, so it is built on the first call and shared afterwards. Its
// single field has index 0, the position create_database takes the name from.
const json::RecordSpec& create_db_body() {
  static const json::RecordSpec record("CreateDbBody", {{"name", json::FieldKind::String}});
  return record;
}

// {"name", "seq", "head", "collections"}; the counter and the head are read
// one after the other, not under one lock.
json::object summary(const std::string& name, const db::Db& db) {
  json::object o;
  o.reserve(4);
  o.emplace("name", name);
  append_seq_head(o, db.position());
  json::array colls;
  for (auto& c : db.collections()) colls.emplace_back(json::value(std::move(c)));
  o.emplace("collections", std::move(colls));
  return o;
}

}  // namespace

asio::awaitable<Response> list_databases(RequestContext& ctx) {
  // The names are collected before the registry lock below is taken, so a database can be dropped
  // between the two steps.
  std::vector<std::string> names = co_await ctx.manager().names();
  json::array entries;
  entries.reserve(names.size());
  // One read lock across the whole list, so a creation or drop waits for it.
  co_await ctx.manager().with_registry([&](const ManagerInner& in) {
    for (const std::string& name : names) {
      auto it = in.dbs.find(name);
      // A name that has left the registry since names() ran still gets an entry, holding "name"
      // alone, without seq, head or collections.
      if (it == in.dbs.end()) {
        json::object gone;
        gone.emplace("name", name);
        entries.emplace_back(std::move(gone));
      } else {
        entries.emplace_back(summary(name, *it->second));
      }
    }
  });
  json::object o;
  o.emplace("databases", std::move(entries));
  co_return json_response(200, o);
}

asio::awaitable<Response> create_database(RequestContext& ctx) {
  json::RecordValues body = ctx.json_body(create_db_body());
  std::string name = body.take_string(0);
  // Only the empty name is refused here; other refusals arrive as an Error from create_db and are
  // mapped by error_response. Any other exception type leaves the handler.
  if (name.empty()) co_return err(400, "name is required");

  std::shared_ptr<db::Db> db;
  std::optional<Response> failed;
  try {
    db = co_await ctx.manager().create_db(name);
  } catch (const Error& e) {
    failed = error_response(e);
  }
  if (failed) co_return std::move(*failed);

  json::object d;
  d.reserve(3);
  d.emplace("name", name);
  // Read after create_db has returned, so a write another request makes in between already shows
  // in these values.
  append_seq_head(d, db->position());
  json::object o;
  o.emplace("database", std::move(d));
  co_return json_response(201, o);
}

asio::awaitable<Response> get_database(RequestContext& ctx) {
  auto db = co_await ctx.require_db();
  co_return json_response(200, summary(ctx.param(0), *db));
}

asio::awaitable<Response> drop_database(RequestContext& ctx) {
  bool dropped = false;
  std::optional<Response> failed;
  try {
    dropped = co_await ctx.manager().drop_db(ctx.param(0));
  } catch (const Error& e) {
    failed = error_response(e);
  }
  if (failed) co_return std::move(*failed);
  json::object o;
  // A false result from drop_db is still a 200 answer, with "dropped": false; only a thrown Error
  // changes the status.
  o.emplace("dropped", dropped);
  co_return json_response(200, o);
}

}  // namespace kelm::server
