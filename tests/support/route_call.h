// Runs one route handler in-process, without sockets: builds the request,
// drives the handler's coroutine to its end on a private io_context and
// turns a rejection into the reply it carries. For tests linked with the
// server library.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http.h"
#include "server/manager.h"

namespace kelm::test {

struct RouteCall {
  std::string method;
  std::string target;
  server::Handler handler;
  std::vector<std::string> params;
  std::string query;
  std::string body;
};

inline server::Response call_route(server::Manager& m, boost::asio::thread_pool& pool,
                                   const RouteCall& c) {
  namespace asio = boost::asio;
  server::Request req;
  req.method_string(c.method);
  req.target(c.target);
  req.set(boost::beast::http::field::content_type, "application/json");
  req.body() = c.body;
  asio::io_context ioc;
  server::RequestContext ctx(m, req, c.params, c.query, server::BodyStatus{}, std::nullopt, pool);
  std::exception_ptr error;
  std::optional<server::Response> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<server::Response> {
        try {
          co_return co_await c.handler(ctx);
        } catch (server::Rejection& r) {
          co_return std::move(r.response);
        }
      },
      [&](std::exception_ptr e, server::Response r) {
        error = e;
        out = std::move(r);
      });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace kelm::test
