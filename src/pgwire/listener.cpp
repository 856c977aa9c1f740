#include "pgwire/listener.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "common/console.h"
#include "common/error.h"
#include "pgwire/bridge.h"
#include "pgwire/connection.h"
#include "pgwire/sqlstate.h"

namespace kelm::pgwire {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Name resolution, run on the blocking pool.
asio::awaitable<std::vector<tcp::endpoint>> resolve_host(std::string host, uint16_t port) {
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

struct Lookup {
  std::shared_ptr<db::Db> db;
  std::optional<std::string> token;
};

// The resolver's calls block on the registry lock: run on the blocking pool.
// A failed look-up leaves the database out.
asio::awaitable<Lookup> lookup(std::shared_ptr<DbResolver> resolver, std::string name) {
  Lookup l;
  try {
    l.db = resolver->resolve(name);
  } catch (...) {
    l.db = nullptr;
  }
  l.token = resolver->token();
  co_return l;
}

bool quiet_error(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted;
}

// What every connection of one listener shares.
struct Endpoint {
  Endpoint(std::shared_ptr<DbResolver> resolver, const Options& options,
           asio::thread_pool& blocking, asio::thread_pool& statements)
      : resolver(std::move(resolver)),
        read_only(options.read_only),
        limits(options.input),
        budget(options.input.memory),
        statement_limits(options.limits),
        blocking(blocking),
        statements(statements) {}

  std::shared_ptr<DbResolver> resolver;
  const bool read_only;
  const InputLimits limits;
  InputBudget budget;
  const StatementLimits statement_limits;
  asio::thread_pool& blocking;
  asio::thread_pool& statements;  // runs statements that may take long
};

// Sends what the connection has pending, as much as the socket takes at once.
size_t send_now(tcp::socket& sock, const std::string& out, error_code& ec) {
  size_t sent = sock.write_some(asio::buffer(out), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  return sent;
}

// Ends a connection whose input broke a limit: says why in the log, and tries
// once, without waiting, to send the client its error.
error_code abandon(tcp::socket& sock, Connection& connection, std::string_view why) {
  print_err(fmt::format("  [pgwire] connection closed: {}\n", why));
  error_code ignored;
  send_now(sock, connection.pending(), ignored);
  return {};
}

// Writes `bytes` whole from a statement's thread while the connection's task
// waits for the statement. The socket is non-blocking: a full send buffer is
// waited out in short polls, between which the statement's guard is checked,
// so a client that left or a statement out of time ends the wait.
void send_from_statement(int fd, std::string& bytes, const Connection& connection) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (StatementGuard* g = connection.state().session.guard) g->check();
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 200);
      continue;
    }
    throw Error("canceling statement: its client has gone", ErrorKind::Cancelled);
  }
  bytes.clear();
}

// Runs what arrived on the statement pool.
asio::awaitable<Connection::Next> resume_task(Connection* connection) {
  co_return connection->resume();
}

// While a statement runs: notices the end of the client's side of the
// connection and raises `gone`, which stops the statement at its next check.
// Returns only when cancelled, so the statement's end decides. Once the
// client has sent more (the next message), the end cannot be told from the
// socket without reading it; the statement then learns of it when it sends.
asio::awaitable<void> watch_client(tcp::socket& sock, std::atomic<bool>& gone) {
  for (;;) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    char c;
    ssize_t n = ec ? -1 : ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) gone.store(true, std::memory_order_relaxed);
    break;
  }
  asio::steady_timer idle(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  co_await idle.async_wait(kAwait);
}

// Serves one connection; returns the I/O error that ended it, if any.
asio::awaitable<error_code> handle(tcp::socket& sock, Endpoint& ep) {
  using Clock = std::chrono::steady_clock;
  using namespace asio::experimental::awaitable_operators;
  std::atomic<bool> gone{false};
  const Connection* self = nullptr;
  ConnectionConfig config;
  config.read_only = ep.read_only;
  config.process_id = static_cast<int32_t>(::getpid());
  config.input_budget = &ep.budget;
  config.registry = ep.resolver.get();
  config.limits = ep.statement_limits;
  config.client_gone = &gone;
  config.send_now = [fd = sock.native_handle(), &self](std::string& bytes) {
    send_from_statement(fd, bytes, *self);
  };
  Connection connection(config);
  self = &connection;
  error_code ec;
  sock.non_blocking(true, ec);
  if (ec) co_return ec;
  // Between messages a connection may wait as long as it likes. The start-up
  // and the password must each arrive whole in their time, and so must a
  // message once its first bytes are in.
  asio::steady_timer timer(sock.get_executor());
  Clock::time_point login_due = Clock::now() + ep.limits.startup_timeout;
  std::optional<Clock::time_point> begun;  // when the unfinished message began
  // Reads land in one buffer per loop thread: the bytes are handed to the
  // connection before the next suspension, so an idle connection holds only
  // `first`. Between messages the wait is a read into `first`, which the loop
  // tries at once and otherwise leaves armed: waiting for readiness alone
  // would cost a system call per message to re-arm it.
  static thread_local char buf[64 * 1024];
  std::array<char, 512> first;
  for (;;) {
    size_t n = 0;
    if (connection.between_messages()) {
      auto [rec, got] = co_await sock.async_read_some(asio::buffer(first), kAwait);
      if (rec) co_return error_code();
      std::memcpy(buf, first.data(), got);
      n = got;
      // A message longer than `first`: the rest that is already here, now.
      if (got == first.size()) {
        n += sock.read_some(asio::buffer(buf + got, sizeof buf - got), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (ec) co_return error_code();
      }
    } else {
      std::chrono::seconds allowed = ep.limits.startup_timeout;
      if (connection.logging_in()) {
        timer.expires_at(login_due);
      } else {
        if (!begun) begun = Clock::now();
        allowed =
            ep.limits.message_timeout + std::chrono::seconds(connection.unfinished_length() >> 20);
        timer.expires_at(*begun + allowed);
      }
      auto [order, sec, tec] =
          co_await asio::experimental::make_parallel_group(
              sock.async_wait(tcp::socket::wait_read, asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 1 && !tec) {
        if (connection.logging_in()) {
          co_return abandon(sock, connection,
                            fmt::format("start-up not complete within {} s", allowed.count()));
        }
        connection.give_up(kProtocolViolation,
                           fmt::format("incomplete message from client: the rest did not "
                                       "arrive within {} s",
                                       allowed.count()));
        co_return abandon(
            sock, connection,
            fmt::format("a message did not arrive whole within {} s", allowed.count()));
      }
      if (sec) co_return sec;
      n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) co_return ec;
    }
    const uint64_t frames = connection.frames();
    // Quick messages are answered here; a statement that may take long runs
    // on the pool while this task watches the client.
    Connection::Next next = connection.logged_in() ? connection.feed_quick(std::string_view(buf, n))
                                                   : connection.feed(std::string_view(buf, n));
    if (next == Connection::Next::Offload) {
      auto done =
          co_await (asio::co_spawn(ep.statements, resume_task(&connection), asio::use_awaitable) ||
                    watch_client(sock, gone));
      next = std::get<0>(done);
      if (gone.load(std::memory_order_relaxed)) {
        print_err("  [pgwire] a client left while its statement ran; the statement was stopped\n");
        co_return error_code();
      }
    }
    if (connection.frames() != frames) begun.reset();
    if (connection.over_input_budget()) {
      co_return abandon(sock, connection,
                        fmt::format("unfinished messages would pass the {} MiB that all "
                                    "connections may hold (KELMD_PG_INPUT_MEMORY)",
                                    ep.budget.limit() >> 20));
    }
    if (next == Connection::Next::Resolve) {
      Lookup l = co_await asio::co_spawn(
          ep.blocking, lookup(ep.resolver, connection.database_name()), asio::use_awaitable);
      next = connection.resolved(std::move(l.db), std::move(l.token));
      // The password's time starts when it is asked for.
      login_due = Clock::now() + ep.limits.startup_timeout;
    }
    std::string& out = connection.pending();
    if (!out.empty()) {
      // An answer that fits the socket's send buffer, the usual case, goes
      // out in one send without a trip through the reactor; the rest waits.
      size_t sent = send_now(sock, out, ec);
      if (ec) co_return ec;
      if (sent < out.size()) {
        auto [wrec, written] = co_await asio::async_write(
            sock, asio::buffer(out.data() + sent, out.size() - sent), kAwait);
        if (wrec) co_return wrec;
      }
      // A large answer's buffer is let go rather than kept for the connection's life.
      if (out.capacity() > (1u << 20)) {
        std::string().swap(out);
      } else {
        out.clear();
      }
    }
    if (next == Connection::Next::Close) co_return error_code();
  }
}

// `place` keeps the connection's seat on its loop until it ends.
asio::awaitable<void> serve_connection(tcp::socket sock, std::shared_ptr<Endpoint> ep,
                                       std::shared_ptr<void> place) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  try {
    ec = co_await handle(sock, *ep);
  } catch (const std::exception& e) {
    print_err(fmt::format("  [pgwire] connection error: {}\n", e.what()));
  }
  if (ec && !quiet_error(ec)) {
    print_err(fmt::format("  [pgwire] connection error: {}\n", ec.message()));
  }
  sock.close(ec);
}

}  // namespace

asio::awaitable<void> run(Options options, std::shared_ptr<DbResolver> resolver,
                          asio::thread_pool& blocking, asio::thread_pool& statements,
                          LoopPicker loops) {
  auto ex = co_await asio::this_coro::executor;
  set_sql_engine_for_collections(options.sql_engine);
  const std::string& host = options.host;
  const uint16_t port = options.port;

  // IP literals bind directly; a name is resolved on the blocking pool.
  std::vector<tcp::endpoint> candidates;
  std::string bare = host;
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
    if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor.bind(ep, e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      break;
    }
    last = e;
    error_code ignored;
    acceptor.close(ignored);
  }
  if (!bound) {
    if (last.category() == boost::system::system_category()) throw os_error(last.value());
    throw Error(last.message());
  }

  std::string line = fmt::format(
      "  pgwire   postgres endpoint on {}:{} \u2014 psql / DBeaver / psycopg ({})\n", host, port,
      options.read_only ? "SELECT only \u2014 read-only mode" : "SELECT + INSERT/UPDATE/DELETE");
  print_out(line);

  auto endpoint = std::make_shared<Endpoint>(std::move(resolver), options, blocking, statements);
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(kAwait);
    if (aec) {
      if (aec == asio::error::operation_aborted) co_return;
      print_err(fmt::format("  [pgwire] accept failed: {}\n", aec.message()));
      // Out of descriptors and the like: a short pause rather than a spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    std::shared_ptr<void> place;
    if (loops) {
      std::optional<Placed> placed = loops(std::move(sock));
      if (!placed) continue;
      sock = std::move(placed->socket);
      place = std::move(placed->hold);
    }
    auto conn_ex = sock.get_executor();
    asio::co_spawn(conn_ex, serve_connection(std::move(sock), endpoint, std::move(place)),
                   asio::detached);
  }
}

}  // namespace kelm::pgwire
