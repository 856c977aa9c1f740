// The HTTP/1.1 server on Boost.Beast: the listener, one coroutine per
// connection (keep-alive, HEAD, Expect: 100-continue, the body limit, the
// router's 404/405, rejections) and the server-sent event streams, with a
// graceful stop: stop accepting, close idle connections, end event streams,
// let requests in progress finish.
//
// Thread safety: each connection runs on its own strand; the listener and the
// table of open connections belong to the listener's strand. shutdown() may
// be called from any thread; it only posts work to those strands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "server/manager.h"
#include "server/router.h"

namespace kelm::server {

class HttpServer {
 public:
  HttpServer(asio::io_context& ioc, asio::thread_pool& blocking, const Router& router,
             Manager manager);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds with address reuse and a backlog of 128. Throws kelm::Error with
  // the operating system's message.
  void bind(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves until shutdown() has been called and the last
  // connection has closed. Runs on the listener's strand.
  asio::awaitable<void> serve();

  // Starts the graceful stop. Idempotent, callable from any thread.
  void shutdown();

  struct State;  // defined in http_server.cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelm::server
