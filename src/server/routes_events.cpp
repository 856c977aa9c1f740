// The event-stream routes: GET /events (the server event channel) and the
// live subscriptions, POST .../subscribe and DELETE .../subscribe/:sub_id.
#include <fmt/format.h>

#include "server/manager.h"
#include "server/routes.h"
#include "server/subscriptions.h"

namespace kelm::server {

namespace {

// The query text is field 0, the position subscribe_query takes it from.
const json::RecordSpec& subscribe_body() {
  static const json::RecordSpec spec("SubscribeBody", {{"kelmql", json::FieldKind::String}});
  return spec;
}

}  // namespace

asio::awaitable<Response> log_events(RequestContext& ctx) {
  co_return event_stream(ctx.manager().events->subscribe());
}

asio::awaitable<Response> subscribe_query(RequestContext& ctx) {
  json::RecordValues body = ctx.json_body(subscribe_body());
  const std::string& name = ctx.param(0);
  // Subscribing requires the database to be there already; nothing here creates it.
  auto db = co_await ctx.require_db();
  // The answer carries only the event stream of the new subscription.
  NewSubscription sub = subscribe(ctx.manager(), name, *db, body.take_string(0));
  co_return event_stream(std::move(sub.events));
}

asio::awaitable<Response> unsubscribe_query(RequestContext& ctx) {
  uint64_t id = ctx.param_u64(1);
  // The database is not looked up first, and the answer below is the same whenever unsubscribe
  // returns without throwing; it echoes the id parsed from the path.
  unsubscribe(ctx.manager(), ctx.param(0), id);
  json::object o;
  o.reserve(2);
  o.emplace("ok", true);
  o.emplace("sub_id", id);
  co_return json_response(200, o);
}

}  // namespace kelm::server
