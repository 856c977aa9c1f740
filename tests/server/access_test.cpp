// A route's access as its table declares it: the check comes after the
// request's extraction and before the handler reaches the manager, and a
// handler that never reaches it still answers 401 to a request without the
// token.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/config.h"
#include "server/http.h"
#include "server/manager.h"

namespace kelm::server {
namespace {

// Extraction from the query string, then the manager.
asio::awaitable<Response> extract_then_manager(RequestContext& ctx) {
  (void)ctx.query_u64({"n"});
  co_await ctx.manager().names();
  co_return text_response(200, "ok");
}

// An answer that needs neither the manager nor a database.
asio::awaitable<Response> answer_alone(RequestContext&) {
  co_return text_response(200, "ok");
}

asio::awaitable<Response> fail_alone(RequestContext&) {
  throw std::runtime_error("boom");
  co_return text_response(200, "never");
}

TEST(RouteAccess, CheckedAfterExtractionAndBeforeTheAnswer) {
  ServerConfig config;
  config.memory = true;
  config.token = "t0k";
  Manager manager(config, Sender(16));
  asio::thread_pool pool(1);
  const std::string denied = R"({"error":"unauthorized"})";

  struct Case {
    const char* name;
    Handler handler;
    Access access;
    std::string query;
    std::optional<std::string> authorization;
    unsigned status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"bad query first", extract_then_manager, Access::Token, "n=x", std::nullopt, 400, ""},
      {"then the token", extract_then_manager, Access::Token, "n=1", std::nullopt, 401, denied},
      {"wrong token", extract_then_manager, Access::Token, "n=1", "Bearer nope", 401, denied},
      {"right token", extract_then_manager, Access::Token, "n=1", "Bearer t0k", 200, "ok"},
      {"answer alone", answer_alone, Access::Token, "", std::nullopt, 401, denied},
      {"answer alone, token", answer_alone, Access::Token, "", "Bearer t0k", 200, "ok"},
      {"failure alone", fail_alone, Access::Token, "", std::nullopt, 401, denied},
      {"failure alone, token", fail_alone, Access::Token, "", "Bearer t0k", 500, ""},
      {"open route", answer_alone, Access::Open, "", std::nullopt, 200, "ok"},
  };
  for (const Case& c : cases) {
    Request req;
    asio::io_context ioc;
    RequestContext ctx(manager, req, {}, c.query, BodyStatus{}, c.authorization, pool, c.access);
    auto fut = asio::co_spawn(ioc, run_handler(c.handler, ctx), asio::use_future);
    ioc.run();
    Response r = fut.get();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelm::server
