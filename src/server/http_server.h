// The HTTP/1.1 server on Boost.Beast: the listener, one coroutine per
// connection (keep-alive, HEAD, Expect: 100-continue, the body limit, time
// limits on receiving a request, the router's 404/405, rejections), handing
// an event-stream answer to event_stream.h, with a graceful stop: stop
// accepting, close idle connections, end event streams, let requests in
// progress finish.
//
// Thread safety: each connection runs on one loop of an IoPool, a single
// thread; handlers of long routes run on the shared workers while the
// connection waits for them. The listener and the table of open connections
// belong to the listener's strand, on one of the loops. shutdown() may be
// called from any thread; it only posts work to the strand and the loops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/io_pool.h"
#include "server/manager.h"
#include "server/router.h"

namespace kelm::server {

// The request head limit; a longer head is answered 431.
inline constexpr uint32_t kHeaderLimit = 64 * 1024;

// One parsed request through the route table: the router's 404, 405 or 400,
// else the handler's answer (a Rejection's response, 500 for any other
// exception). `authorization` is raw_authorization() of the request head.
// Handlers of RunOn::Workers routes run on `workers`.
asio::awaitable<Response> dispatch(const Router& router, Manager& manager,
                                   asio::thread_pool& blocking,
                                   const asio::any_io_executor& workers, const Request& req,
                                   BodyStatus body, std::optional<std::string> authorization);

// The parser requests are read with.
using RequestParser = http::request_parser<http::string_body>;

// Whether the head declares a body longer than the limit: such a body is
// refused without being read.
bool body_declared_too_large(const RequestParser& parser);

// What the handlers are told of a body whose reading ended with `ec`
// (success: Complete; the limit reached: TooLarge; any other failure:
// Failed with its description). Anything but Complete leaves bytes unread.
BodyStatus body_outcome(const boost::system::error_code& ec);

// The first authorization value of a raw request head (request line and
// header lines, CRLF-separated) as sent: blanks before it dropped, blanks
// after it kept; nullopt when there is none.
std::optional<std::string> raw_authorization(std::string_view head);

class HttpServer {
 public:
  // `ioc` is the shared workers' context, where long handlers run.
  // Connections and the listener are spread over `loops`.
  HttpServer(asio::io_context& ioc, IoPool& loops, asio::thread_pool& blocking,
             const Router& router, Manager manager);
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
