#include "server/http_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <unordered_map>

#include "server/event_stream.h"
#include "server/http_connection.h"

namespace kelm::server {

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bounds on reading and dropping a body that was refused unread, so that the
// client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8 * 1024 * 1024;
// How long a connection may sit idle before the first byte of a request, how
// long it may then take to deliver the rest of the head, and how long a
// request body may pause. A client that connects and stalls would otherwise
// hold a descriptor for good, and enough of them lock every other client out.
// Idle keep-alive connections get a generous limit; a request that has begun
// arriving has no reason to stall.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kBodyPauseTimeout = std::chrono::seconds(10);
// How often the listener looks for connections past their deadline. A timer
// per request would cost a reactor round trip on every request; one sweep
// for all connections costs nothing on the request path, at the price of
// limits that hold to within this period.
constexpr auto kSweepEvery = std::chrono::seconds(1);

int64_t now_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Bounds the read that follows: unless disarmed within `after`, the sweep
// cancels the socket's pending read, which ends the connection.
void arm_read_deadline(HttpConnection& c, std::chrono::steady_clock::duration after) {
  c.read_deadline.store(now_ticks() + std::chrono::steady_clock::duration(after).count(),
                        std::memory_order_relaxed);
}

void disarm_read_deadline(HttpConnection& c) {
  c.read_deadline.store(0, std::memory_order_relaxed);
}

bool past_read_deadline(const HttpConnection& c, int64_t now) {
  const int64_t due = c.read_deadline.load(std::memory_order_relaxed);
  return due != 0 && due <= now;
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

}  // namespace

struct HttpServer::State {
  State(asio::io_context& ioc, IoPool& loops, asio::thread_pool& blocking, const Router& router,
        Manager manager)
      : workers(ioc.get_executor()),
        loops(loops),
        blocking(blocking),
        router(router),
        manager(std::move(manager)),
        strand(asio::make_strand(loops.next())),
        acceptor(strand),
        drained(strand),
        sweep(strand) {}

  asio::any_io_executor workers;  // the shared workers, for long handlers
  IoPool& loops;                  // one of them carries each connection
  asio::thread_pool& blocking;
  const Router& router;
  Manager manager;

  // The listener's strand guards everything below. It lives on a loop, not
  // on the shared workers: long handlers there must not stop new
  // connections from being accepted.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // cancelled when the last connection closes
  asio::steady_timer sweep;    // paces the search for stalled connections
  std::unordered_map<uint64_t, std::weak_ptr<HttpConnection>> connections;
  uint64_t next_id = 1;
  size_t active = 0;
  bool stopping = false;
};

asio::awaitable<Response> dispatch(const Router& router, Manager& manager,
                                   asio::thread_pool& blocking,
                                   const asio::any_io_executor& workers, const Request& req,
                                   BodyStatus body, std::optional<std::string> authorization) {
  std::string_view target = req.target();
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.empty() || path.front() != '/') co_return empty_response(404);

  Router::Match m = router.match(req.method_string(), path);
  switch (m.kind) {
    case Router::Match::Kind::NotFound:
      co_return empty_response(404);
    case Router::Match::Kind::MethodNotAllowed: {
      Response r = empty_response(405);
      r.headers.emplace_back("allow", std::move(m.allow));
      co_return r;
    }
    case Router::Match::Kind::BadParam:
      co_return text_response(400, "Invalid URL: " + m.error);
    case Router::Match::Kind::Found:
      break;
  }

  RequestContext ctx(manager, req, std::move(m.params), query, std::move(body),
                     std::move(authorization), blocking, m.access);
  if (m.run_on == RunOn::Workers) {
    // The context lives in this frame, which waits for the handler.
    co_return co_await asio::co_spawn(workers, run_handler(m.handler, ctx), asio::use_awaitable);
  }
  co_return co_await run_handler(m.handler, ctx);
}

bool body_declared_too_large(const RequestParser& parser) {
  auto len = parser.content_length();
  return len && *len > kBodyLimit;
}

BodyStatus body_outcome(const error_code& ec) {
  BodyStatus body;
  if (ec == http::error::body_limit) {
    body.kind = BodyStatus::Kind::TooLarge;
  } else if (ec) {
    body.kind = BodyStatus::Kind::Failed;
    body.error = ec.message();
  }
  return body;
}

// The first authorization value of a request head as sent: blanks before
// it dropped, blanks after it kept.
std::optional<std::string> raw_authorization(std::string_view head) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "authorization")) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

namespace {

using StatePtr = std::shared_ptr<HttpServer::State>;

// Reads and drops what is left of a refused body for a short while, so that
// closing the socket does not reset the connection under the answer.
asio::awaitable<void> linger(std::shared_ptr<HttpConnection> c) {
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(c->socket.get_executor());
  timer.expires_after(kLingerTime);
  timer.async_wait([c](error_code e) {
    if (!e) {
      error_code ignored;
      c->socket.cancel(ignored);
    }
  });
  std::vector<char> sink(16384);
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(sink), kAwait);
    if (rec) break;
    total += n;
  }
  timer.cancel();
}

// Reads one request head into the parser, keeping the raw authorization
// value. The parser takes a head only once it is complete, in one piece, so
// the bytes it consumes then are exactly the head. The wait is bounded: by
// the idle limit until the request's first byte, then by the head limit.
asio::awaitable<error_code> read_request_head(const std::shared_ptr<HttpConnection>& c,
                                              beast::flat_buffer& buffer, RequestParser& parser,
                                              std::optional<std::string>& authorization) {
  bool idle = buffer.size() == 0;
  arm_read_deadline(*c, idle ? kIdleTimeout : kHeadTimeout);
  for (;;) {
    if (buffer.size() != 0) {
      std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      if (ec != http::error::need_more) {
        if (!ec && parser.is_header_done()) authorization = raw_authorization(data.substr(0, n));
        buffer.consume(n);
        if (ec || parser.is_header_done()) co_return ec;
        continue;
      }
      buffer.consume(n);
    }
    auto [ec, n] = co_await c->socket.async_read_some(buffer.prepare(16384), kAwait);
    if (!ec && idle && n != 0) {
      idle = false;
      arm_read_deadline(*c, kHeadTimeout);
    }
    if (ec == asio::error::eof) {
      co_return parser.got_some() || buffer.size() != 0 ? error_code(http::error::partial_message)
                                                        : error_code(http::error::end_of_stream);
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

bool expects_continue(const Request& req) {
  auto it = req.find(http::field::expect);
  return it != req.end() && iequals(it->value(), "100-continue");
}

bool peer_gone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

asio::awaitable<void> run_connection(StatePtr s, std::shared_ptr<HttpConnection> c) {
  beast::flat_buffer buffer;
  for (;;) {
    if (c->stopping) break;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked once the header is in
    c->phase = HttpConnection::Phase::Idle;
    std::optional<std::string> authorization;
    error_code ec = co_await read_request_head(c, buffer, parser, authorization);
    disarm_read_deadline(*c);
    size_t n = 0;
    c->phase = HttpConnection::Phase::Busy;
    if (ec) {
      if (!peer_gone(ec) && !c->stopping) {
        unsigned status = ec == http::error::header_limit ? 431 : 400;
        http::response<http::string_body> bad{static_cast<http::status>(status), 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await http::async_write(c->socket, bad, kAwait);
      }
      break;
    }
    Request& req = parser.get();
    const unsigned version = req.version();
    // HTTP/1.0 and 1.1 only; this also refuses the HTTP/2 connection preface.
    if (version != 10 && version != 11) break;

    BodyStatus body;
    if (!parser.is_done()) {
      if (body_declared_too_large(parser)) {
        body.kind = BodyStatus::Kind::TooLarge;
      } else {
        if (version == 11 && expects_continue(req)) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [cec, cn] = co_await http::async_write(c->socket, cont, kAwait);
          if (cec) break;
        }
        parser.body_limit(kBodyLimit);
        error_code bec;
        while (!parser.is_done()) {
          arm_read_deadline(*c, kBodyPauseTimeout);
          auto [rec, rn] = co_await http::async_read_some(c->socket, buffer, parser, kAwait);
          if (rec) {
            bec = rec;
            break;
          }
        }
        disarm_read_deadline(*c);
        if (peer_gone(bec)) break;
        body = body_outcome(bec);
      }
    }
    const bool unread_body = body.kind != BodyStatus::Kind::Complete;

    const bool head = req.method() == http::verb::head;
    bool keep_alive = req.keep_alive() && !unread_body;
    Response res = co_await dispatch(s->router, s->manager, s->blocking, s->workers, req,
                                     std::move(body), std::move(authorization));
    if (c->stopping) keep_alive = false;

    if (res.events) {
      bool go_on = co_await stream_events(c, buffer, version, res, head);
      if (!go_on || !keep_alive || c->stopping) break;
      continue;
    }

    error_code wec;
    if (head) {
      http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
      set_headers(out, res);
      out.content_length(res.body.size());
      out.keep_alive(keep_alive);
      std::tie(wec, n) = co_await http::async_write(c->socket, out, kAwait);
    } else {
      http::response<http::string_body> out{static_cast<http::status>(res.status), version};
      set_headers(out, res);
      out.body() = std::move(res.body);
      out.prepare_payload();
      out.keep_alive(keep_alive);
      std::tie(wec, n) = co_await http::async_write(c->socket, out, kAwait);
    }
    if (wec) break;
    if (!keep_alive) {
      if (unread_body) co_await linger(c);
      break;
    }
  }
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_both, ec);
  c->socket.close(ec);
}

void connection_ended(const StatePtr& s, uint64_t id) {
  asio::post(s->strand, [s, id] {
    s->connections.erase(id);
    --s->active;
    if (s->active == 0) s->drained.cancel();
  });
}

// Ends connections whose request stalled past its deadline. The check is
// made again on the connection's loop, where the read may have finished.
asio::awaitable<void> sweep_stalled(StatePtr s) {
  while (!s->stopping) {
    s->sweep.expires_after(kSweepEvery);
    co_await s->sweep.async_wait(kAwait);
    if (s->stopping) break;
    const int64_t now = now_ticks();
    for (auto& [id, weak] : s->connections) {
      auto c = weak.lock();
      if (!c || !past_read_deadline(*c, now)) continue;
      asio::post(c->socket.get_executor(), [c] {
        if (!past_read_deadline(*c, now_ticks())) return;
        error_code ignored;
        c->socket.cancel(ignored);
      });
    }
  }
}

asio::awaitable<void> accept_loop(StatePtr s) {
  asio::co_spawn(s->strand, sweep_stalled(s), asio::detached);
  while (!s->stopping) {
    auto [ec, sock] = co_await s->acceptor.async_accept(kAwait);
    if (s->stopping || !s->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(s->strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    error_code nec;
    std::optional<IoPool::Seated> seated =
        s->loops.seat(std::move(sock), IoPool::Placement::Shared, nec);
    if (!seated) continue;
    seated->socket.set_option(tcp::no_delay(true), nec);
    auto c = std::make_shared<HttpConnection>(std::move(*seated));
    c->id = s->next_id++;
    s->connections.emplace(c->id, c);
    ++s->active;
    asio::co_spawn(c->socket.get_executor(), run_connection(s, c),
                   [s, id = c->id](std::exception_ptr) { connection_ended(s, id); });
  }
  while (s->active > 0) {
    s->drained.expires_at(asio::steady_timer::time_point::max());
    co_await s->drained.async_wait(kAwait);
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, IoPool& loops, asio::thread_pool& blocking,
                       const Router& router, Manager manager)
    : state_(std::make_shared<State>(ioc, loops, blocking, router, std::move(manager))) {}

HttpServer::~HttpServer() = default;

void HttpServer::bind(const tcp::endpoint& endpoint) {
  error_code ec;
  auto& a = state_->acceptor;
  auto fail = [&] {
    error_code ignored;
    a.close(ignored);
    if (ec.category() == boost::system::system_category()) throw os_error(ec.value());
    throw Error(ec.message());
  };
  a.open(endpoint.protocol(), ec);
  if (ec) fail();
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail();
  a.bind(endpoint, ec);
  if (ec) fail();
  a.listen(128, ec);
  if (ec) fail();
}

tcp::endpoint HttpServer::local_endpoint() const {
  error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

asio::awaitable<void> HttpServer::serve() {
  co_await asio::co_spawn(state_->strand, accept_loop(state_), asio::use_awaitable);
}

void HttpServer::shutdown() {
  StatePtr s = state_;
  asio::post(s->strand, [s] {
    if (s->stopping) return;
    s->stopping = true;
    error_code ec;
    s->acceptor.close(ec);
    for (auto& [id, weak] : s->connections) {
      if (auto c = weak.lock()) {
        asio::post(c->socket.get_executor(), [c] { c->on_shutdown(); });
      }
    }
    s->drained.cancel();
    s->sweep.cancel();
  });
}

}  // namespace kelm::server
