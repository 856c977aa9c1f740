// The PostgreSQL endpoint's listener and connection tasks: the one part of
// the endpoint that touches sockets. Each task drives one Connection, the
// state machine over the connection's bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "pgwire/db_resolver.h"
#include "pgwire/options.h"

namespace kelm::pgwire {

// A connection's socket moved onto the event loop it lives on, and what
// keeps its place there while the connection lasts.
struct Placed {
  boost::asio::ip::tcp::socket socket;
  std::shared_ptr<void> hold;
};
// Places a newly accepted connection on an event loop; nothing when its
// socket cannot be moved (it is then closed).
using LoopPicker = std::function<std::optional<Placed>(boost::asio::ip::tcp::socket&&)>;

// Binds (options.host, options.port), prints the endpoint line and accepts
// connections until the runtime ends. Returns only by throwing, when binding
// fails. `blocking` runs the resolver's look-ups and host name resolution;
// `statements` runs what logged-in clients send, so that no statement holds
// up an event loop.
boost::asio::awaitable<void> run(Options options, std::shared_ptr<DbResolver> resolver,
                                 boost::asio::thread_pool& blocking,
                                 boost::asio::thread_pool& statements, LoopPicker loops);

}  // namespace kelm::pgwire
