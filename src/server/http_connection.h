// One HTTP connection as the server's coroutines share it (the request loop
// in http_server.cpp and the event stream in event_stream.cpp), and the small
// pieces both use to answer on it.
//
// Thread safety: a connection belongs to one loop of the IoPool; only
// `read_deadline` is also read elsewhere, by the listener's sweep.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <utility>

#include "server/broadcast.h"
#include "server/http.h"
#include "server/io_pool.h"

namespace kelm::server {

// Completion token of the server's awaited operations: (error, result...)
// tuples instead of exceptions.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct HttpConnection {
  enum class Phase { Idle, Busy, Streaming };

  explicit HttpConnection(IoPool::Seated s)
      : seat(std::move(s.seat)), socket(std::move(s.socket)), stream_timer(socket.get_executor()) {}

  IoPool::Seat seat;  // the connection's place on its loop
  // Everything below is touched only on the connection's loop.
  asio::ip::tcp::socket socket;
  asio::steady_timer stream_timer;  // an event stream's wait; cancelled to wake it
  uint64_t id = 0;
  Phase phase = Phase::Idle;
  bool stopping = false;
  bool peer_gone = false;         // seen by an event stream's watch of the socket
  Receiver* streaming = nullptr;  // the receiver an event stream is draining
  // When the pending read of a request's bytes is due (steady-clock ticks),
  // 0 when no bounded read is pending. Written on the loop, read by the
  // listener's sweep.
  std::atomic<int64_t> read_deadline{0};

  void on_shutdown() {
    stopping = true;
    boost::system::error_code ec;
    if (phase == Phase::Idle) {
      socket.cancel(ec);
    } else if (phase == Phase::Streaming) {
      stream_timer.cancel();
    }
  }
};

// Copies the content type and the extra headers of `res` into `h`.
inline void set_headers(http::response_header<>& h, const Response& res) {
  if (!res.content_type.empty()) h.set(http::field::content_type, res.content_type);
  for (const auto& [name, value] : res.headers) h.set(name, value);
}

}  // namespace kelm::server
