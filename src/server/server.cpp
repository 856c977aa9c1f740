#include "server/server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/quote.h"
#include "common/unicode.h"
#include "pgwire/listener.h"
#include "server/address.h"
#include "server/banner.h"
#include "server/http_server.h"
#include "server/manager.h"
#include "server/routes.h"

namespace kelm::server {

namespace {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Sleeps until the next full hour of UTC, flushes every database, and again.
asio::awaitable<void> hourly_checkpoint(Manager m) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    long long wait = secs < 0 ? 3600 : 3600 - secs % 3600;
    timer.expires_after(std::chrono::seconds(wait));
    co_await timer.async_wait(asio::use_awaitable);
    co_await m.flush_all();
    print_out("  [kelmd] hourly checkpoint \u2014 manifests flushed\n");
  }
}

// Coroutines below are plain functions rather than lambdas: a lambda
// coroutine reads its captures through the closure object, which g++ 12 does
// not keep alive reliably once the lambda has been handed to co_spawn.

// The PostgreSQL endpoint task: reports its own end and never stops start-up.
asio::awaitable<void> pg_endpoint(pgwire::Options options, std::shared_ptr<DbResolver> resolver,
                                  asio::thread_pool& blocking, IoPool& loops) {
  try {
    co_await pgwire::run(std::move(options), std::move(resolver), blocking,
                         [&loops] { return asio::any_io_executor(loops.next()); });
  } catch (const std::exception& e) {
    print_err(fmt::format("  [pgwire] listener stopped: {}\n", e.what()));
  }
}

// KELMD_PG_READ_ONLY: exactly "1", or "true" in any letter case.
bool pg_read_only_from_env() {
  const char* v = std::getenv("KELMD_PG_READ_ONLY");
  std::string_view s = v ? v : "";
  return s == "1" || (s.size() == 4 && (s[0] | 0x20) == 't' && (s[1] | 0x20) == 'r' &&
                      (s[2] | 0x20) == 'u' && (s[3] | 0x20) == 'e');
}

// KELMD_SQL_ENGINE: exactly "1", "on" or "true" lets the SQL evaluator answer
// SELECTs over collections too.
bool sql_engine_from_env() {
  const char* v = std::getenv("KELMD_SQL_ENGINE");
  std::string_view s = v ? v : "";
  return s == "1" || s == "on" || s == "true";
}

// Waits for SIGTERM or SIGINT, says which, and starts the graceful stop.
asio::awaitable<void> signal_waiter(asio::signal_set& signals, std::shared_ptr<HttpServer> server) {
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  print_out(sig == SIGTERM ? "  [kelmd] SIGTERM \u2014 flushing and exiting...\n"
                           : "  [kelmd] SIGINT  \u2014 flushing and exiting...\n");
  server->shutdown();
}

// Reads KELMD_PG_PORT: nullopt for no endpoint (with the ignoring line when
// the variable is set but unusable).
std::optional<uint16_t> pg_port_from_env() {
  const char* raw = std::getenv("KELMD_PG_PORT");
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!unicode::is_valid_utf8(v)) return std::nullopt;
  auto port = parse_port(unicode::trim(v));
  if (port && *port != 0) return port;
  print_err(fmt::format("  [pgwire] ignoring KELMD_PG_PORT={} \u2014 not a valid port\n",
                        quote_debug(v)));
  return std::nullopt;
}

}  // namespace

std::string format_startup_error(const Error& e) {
  std::string out = fmt::format("Error: {}\n", e.message());
  const auto& chain = e.chain();
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    for (size_t i = 1; i < chain.size(); ++i) out += fmt::format("    {}\n", chain[i]);
  }
  return out;
}

asio::awaitable<void> run(ServerConfig config, Runtime rt) {
  // The server event channel; its first receiving side is never taken.
  Sender events(512);
  Manager manager(config, events);
  co_await manager.open_all();
  Manager keeper = manager.clone();

  if (auto pg_port = pg_port_from_env()) {
    pgwire::Options pg{config.host, *pg_port, pg_read_only_from_env(), sql_engine_from_env()};
    asio::co_spawn(rt.ioc,
                   pg_endpoint(std::move(pg), manager.make_resolver(), rt.blocking, rt.loops),
                   asio::detached);
  }

  Router router = build_router();

  auto endpoint = parse_socket_address(fmt::format("{}:{}", config.host, config.port));
  if (!endpoint) throw Error("invalid socket address syntax");

  print_out(format_banner(config, format_socket_address(*endpoint)));

  auto server =
      std::make_shared<HttpServer>(rt.ioc, rt.loops, rt.blocking, router, manager.clone());
  server->bind(*endpoint);

  asio::co_spawn(rt.ioc, hourly_checkpoint(keeper.clone()), asio::detached);

  rt.signals.add(SIGTERM);
  rt.signals.add(SIGINT);
  asio::co_spawn(rt.ioc, signal_waiter(rt.signals, server), asio::detached);

  co_await server->serve();

  co_await keeper.flush_all();
  print_out("  [kelmd] goodbye\n");
}

int daemon_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  FirstPhase first;
  try {
    ProcessEnvironment env;
    first = parse_command_line(args, env);
  } catch (const Error& e) {
    print_err(format_startup_error(e));
    return 1;
  }
  if (!first.run) {
    print_out(first.out);
    print_err(first.err);
    return first.status;
  }

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  IoPool loops(workers);
  asio::io_context ioc(static_cast<int>(workers));
  asio::thread_pool blocking(std::max<size_t>(8, 2 * workers));
  asio::signal_set signals(ioc);

  std::exception_ptr failure;
  asio::co_spawn(ioc, run(std::move(first.config), Runtime{ioc, loops, blocking, signals}),
                 [&](std::exception_ptr e) {
                   failure = e;
                   ioc.stop();
                 });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  // Every connection has ended by now; whatever is left on the loops is
  // dropped with the runtime.
  loops.stop();
  loops.join();
  blocking.join();

  int status = 0;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      print_err(format_startup_error(e));
    } catch (const std::exception& e) {
      print_err(fmt::format("Error: {}\n", e.what()));
    }
    status = 1;
  }
  return status;
}

}  // namespace kelm::server
