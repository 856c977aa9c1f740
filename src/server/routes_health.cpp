// GET /health and POST /v1/databases/:name/checkpoint.
#include "server/config.h"
#include "server/manager.h"
#include "server/routes.h"

namespace kelm::server {

asio::awaitable<Response> health(RequestContext& ctx) {
  // The names and the two flags below come from separate calls, so they need not describe the same
  // moment.
  std::vector<std::string> names = co_await ctx.manager().names();
  bool memory = false;
  bool encrypted = false;
  co_await ctx.manager().with_registry([&](const ManagerInner& in) {
    memory = in.memory;
    // Only whether a master key is set leaves the registry, not the key. Both flags are copied out
    // so that the answer is built after the callback has ended.
    encrypted = in.master_key.has_value();
  });
  json::array dbs;
  dbs.reserve(names.size());
  for (auto& n : names) dbs.emplace_back(json::value(std::move(n)));
  json::object o;
  o.reserve(7);
  o.emplace("ok", true);
  o.emplace("service", "kelmd");
  o.emplace("version", kVersion);
  o.emplace("engine", "dag");
  o.emplace("memory", memory);
  o.emplace("databases", std::move(dbs));
  o.emplace("encrypted", encrypted);
  co_return json_response(200, o);
}

asio::awaitable<Response> checkpoint(RequestContext& ctx) {
  auto db = co_await ctx.require_db();
  // The pair is unpacked by hand because this answer puts "head" before "seq", the reverse of
  // append_seq_head.
  auto [seq, head] = db->position();
  json::object o;
  o.reserve(3);
  o.emplace("ok", true);
  o.emplace("head", std::move(head));
  o.emplace("seq", seq);
  co_return json_response(200, o);
}

}  // namespace kelm::server
