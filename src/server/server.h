// The daemon's spine: open every database of the data directory, start the
// PostgreSQL endpoint when configured, print the banner, serve HTTP until
// SIGTERM or SIGINT, drain, flush every database and say goodbye.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "common/error.h"
#include "server/config.h"
#include "server/io_pool.h"

namespace kelm::server {

// What server::run runs on: the asynchronous runtime's workers, the loops
// that carry HTTP connections, and the blocking pool.
struct Runtime {
  boost::asio::io_context& ioc;
  IoPool& loops;
  boost::asio::thread_pool& blocking;
  // Runs the PostgreSQL endpoint's statements, off the event loops.
  boost::asio::thread_pool& statements;
  // Empty until serving begins; it then holds SIGTERM and SIGINT for the
  // rest of the process, so a second signal changes nothing.
  boost::asio::signal_set& signals;
};

// Returns after a normal shutdown; throws kelm::Error for a start-up failure
// or when serving ends with an error.
boost::asio::awaitable<void> run(ServerConfig config, Runtime rt);

// "Error: {message}", and for an error with causes an empty line,
// "Caused by:" and the causes, one per line, indented. Ends with a line feed.
std::string format_startup_error(const Error& e);

// The process entry: builds the runtime, runs the first phase and server::run,
// and returns the process's exit status.
int daemon_main(int argc, char** argv);

}  // namespace kelm::server
