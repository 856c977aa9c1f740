#include "server/event_stream.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/console.h"
#include "server/http_server.h"

namespace kelm::server {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kKeepAliveEvery = std::chrono::seconds(15);

// Counts and reports event-stream clients cut off because they left more
// unread than their channel may hold.
void note_slow_reader_cut() {
  static std::atomic<uint64_t> cut{0};
  uint64_t n = cut.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string line = fmt::format(
      "  [kelmd] event stream closed: the client left more unread than its channel holds ({} "
      "closed so far)\n",
      n);
  print_out(line);
}

// Watches an event stream's socket for the client going away. Without it the
// stream would notice only when a write fails, up to a keep-alive period
// later, and hold its subscription's receiver until then. Bytes the client
// sends meanwhile are kept for its next request, up to the head limit.
asio::awaitable<void> watch_peer(std::shared_ptr<HttpConnection> c, beast::flat_buffer& buffer) {
  for (;;) {
    auto [ec, n] = co_await c->socket.async_read_some(buffer.prepare(4096), kAwait);
    if (ec == asio::error::operation_aborted) co_return;  // the stream ended first
    if (!ec) buffer.commit(n);
    if (ec || buffer.size() > kHeaderLimit) {
      c->peer_gone = true;
      c->stream_timer.cancel();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<bool> stream_events(std::shared_ptr<HttpConnection> c, beast::flat_buffer& buffer,
                                    unsigned version, Response& res, bool head) {
  http::response<http::empty_body> h{http::status::ok, version};
  set_headers(h, res);
  const bool chunked = version == 11;
  if (chunked) {
    h.chunked(true);
  } else {
    h.keep_alive(false);
  }
  http::response_serializer<http::empty_body> sr{h};
  auto [ec, written] = co_await http::async_write_header(c->socket, sr, kAwait);
  if (ec) co_return false;
  if (head) co_return chunked;

  Receiver& rx = *res.events;
  c->phase = HttpConnection::Phase::Streaming;
  std::weak_ptr<HttpConnection> weak = c;
  auto ex = c->socket.get_executor();
  c->streaming = &rx;
  rx.set_waker([weak, ex] {
    asio::post(ex, [weak] {
      auto conn = weak.lock();
      if (!conn) return;
      conn->stream_timer.cancel();
      // A client cut off for reading too slowly is most likely stuck in a
      // write that will never finish: the cancelled write ends the stream.
      if (conn->streaming != nullptr && conn->streaming->overflowed()) {
        error_code ignored;
        conn->socket.cancel(ignored);
      }
    });
  });
  // The watch runs on this loop beside the stream; `watching` is cancelled
  // when it ends, so the stream can wait for it before the buffer is reused.
  asio::steady_timer watching(ex, asio::steady_timer::time_point::max());
  bool watch_done = false;
  asio::co_spawn(ex, watch_peer(c, buffer), [&watching, &watch_done](std::exception_ptr) {
    watch_done = true;
    watching.cancel();
  });

  bool ok = true;
  std::string batch;
  std::string msg;
  for (;;) {
    batch.clear();
    Receiver::Poll p;
    while ((p = rx.try_recv(msg)) == Receiver::Poll::Message) {
      batch += "data: ";
      batch += msg;
      batch += "\n\n";
      if (batch.size() >= 64 * 1024) break;
    }
    if (!batch.empty()) {
      auto [wec, n] = chunked ? co_await asio::async_write(
                                    c->socket, http::make_chunk(asio::buffer(batch)), kAwait)
                              : co_await asio::async_write(c->socket, asio::buffer(batch), kAwait);
      if (wec) {
        ok = false;
        break;
      }
      continue;
    }
    if (p == Receiver::Poll::Closed || c->stopping) break;
    if (p == Receiver::Poll::Overflowed || c->peer_gone) {
      ok = false;
      break;
    }
    c->stream_timer.expires_after(kKeepAliveEvery);
    auto [tec] = co_await c->stream_timer.async_wait(kAwait);
    if (!tec) {
      static constexpr std::string_view kComment = ":\n\n";
      auto [wec, n] = chunked
                          ? co_await asio::async_write(
                                c->socket, http::make_chunk(asio::buffer(kComment)), kAwait)
                          : co_await asio::async_write(c->socket, asio::buffer(kComment), kAwait);
      if (wec) {
        ok = false;
        break;
      }
    }
  }
  rx.set_waker(nullptr);
  c->streaming = nullptr;
  if (rx.overflowed()) {
    ok = false;
    note_slow_reader_cut();
  }
  if (!watch_done) {
    error_code ignored;
    c->socket.cancel(ignored);
    co_await watching.async_wait(kAwait);
  }
  c->phase = HttpConnection::Phase::Busy;
  if (!ok || !chunked || c->peer_gone) co_return false;
  auto [lec, n] = co_await asio::async_write(c->socket, http::make_chunk_last(), kAwait);
  co_return !lec;
}

}  // namespace kelm::server
