/*
 * Turns the host text into endpoints, listens on the first one that works, prints the endpoint
 * line, then accepts and closes connections until the accept is aborted. pg_listen drives this and
 * hands names that are not IP literals to resolve_host, whose blocking lookup runs on a separate
 * pool. A failed lookup comes back as an empty list, which pg_listen turns into an exception.
 */
#include "server/pg_listener.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <cstdlib>

#include "common/error.h"
#include "common/unicode.h"

namespace kelm::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Name resolution, run on the blocking pool.
asio::awaitable<std::vector<tcp::endpoint>> resolve_host(std::string host, uint16_t port) {
  // The synchronous resolve below does its work on the calling thread, so this context is never
  // run; the resolver just needs one to be constructed.
  asio::io_context local;
  tcp::resolver r(local);
  error_code ec;
  auto results = r.resolve(host, std::to_string(port), ec);
  std::vector<tcp::endpoint> out;
  if (!ec) {
    for (const auto& e : results) out.push_back(e.endpoint());
  }
  co_return out;
}

}  // namespace

bool pg_read_only_from_env() {
  const char* v = std::getenv("KELMD_PG_READ_ONLY");
  if (v == nullptr) return false;
  std::string_view s(v);
  if (!unicode::is_valid_utf8(s)) return false;
  return s == "1" || boost::beast::iequals(s, "true");
}

asio::awaitable<void> pg_listen(std::string host, uint16_t port,
                                std::shared_ptr<DbResolver> resolver, asio::thread_pool& blocking) {
  const bool read_only = pg_read_only_from_env();
  auto ex = co_await asio::this_coro::executor;

  // IP literals bind directly; a name is resolved on the blocking pool.
  std::vector<tcp::endpoint> candidates;
  std::string bare = host;
  // A bracketed IPv6 literal such as "[::1]" becomes "::1", because make_address does not accept
  // the brackets.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  error_code ec;
  auto literal = asio::ip::make_address(bare, ec);
  if (!ec) {
    candidates.emplace_back(literal, port);
  } else {
    candidates = co_await asio::co_spawn(blocking, resolve_host(bare, port), asio::use_awaitable);
    if (candidates.empty()) throw Error("could not resolve to any address");
  }

  tcp::acceptor acceptor(ex);
  error_code last;
  bool bound = false;
  for (const auto& ep : candidates) {
    error_code e;
    acceptor.open(ep.protocol(), e);
    // Has to be set before bind to affect it. Each step is skipped once e holds an error, so e
    // keeps this endpoint's first failure.
    if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor.bind(ep, e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      break;
    }
    last = e;
    // The acceptor may still be open after a failed step, and opening it again for the next
    // endpoint would then fail.
    error_code ignored;
    acceptor.close(ignored);
  }
  if (!bound) {
    // With several endpoints, the error reported is that of the last one tried.
    if (last.category() == boost::system::system_category()) throw os_error(last.value());
    throw Error(last.message());
  }

  std::string line = fmt::format(
      "  pgwire   postgres endpoint on {}:{} \u2014 psql / DBeaver / psycopg ({})\n", host, port,
      read_only ? "SELECT only \u2014 read-only mode" : "SELECT + INSERT/UPDATE/DELETE");
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) {
      if (aec == asio::error::operation_aborted) co_return;
      std::fprintf(stderr, "  [pgwire] accept failed: %s\n", aec.message().c_str());
      continue;
    }
    // Nothing is served on this port yet: the connection is closed at once.
    error_code ignored;
    sock.close(ignored);
  }
}

}  // namespace kelm::server
