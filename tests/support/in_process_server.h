// An HttpServer run inside the test process, with database "d" in memory,
// for tests that need to see the server's own state or give it a route table
// of their own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <utility>

#include "engine/db.h"
#include "server/config.h"
#include "server/http_server.h"
#include "server/io_pool.h"
#include "server/manager.h"
#include "server/router.h"

namespace kelm::test {

namespace asio = boost::asio;

struct InProcessServer {
  explicit InProcessServer(server::Router r, size_t loop_count = 2)
      : loops(loop_count), manager(config(), server::Sender(16)), router(std::move(r)) {
    manager.inner->inner.dbs.emplace("d", db::Db::in_memory());
    http = std::make_unique<server::HttpServer>(ioc, loops, blocking, router, manager.clone());
    http->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(ioc, http->serve(), asio::detached);
    runner = std::thread([this] { ioc.run(); });
  }
  ~InProcessServer() {
    http->shutdown();
    runner.join();
    loops.stop();
    loops.join();
    blocking.join();
  }
  static server::ServerConfig config() {
    server::ServerConfig c;
    c.data_dir = ":unused:";
    return c;
  }
  uint16_t port() const { return http->local_endpoint().port(); }

  server::IoPool loops;
  asio::io_context ioc;
  asio::thread_pool blocking{1};
  server::Manager manager;
  server::Router router;
  std::unique_ptr<server::HttpServer> http;
  std::thread runner;
};

}  // namespace kelm::test
