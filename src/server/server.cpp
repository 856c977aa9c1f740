#include "server/server.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "common/console.h"
#include "common/quote.h"
#include "pgwire/listener.h"
#include "server/address.h"
#include "server/banner.h"
#include "server/http_server.h"
#include "server/manager.h"
#include "server/routes.h"

namespace kelm::server {

namespace {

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
                                  asio::thread_pool& blocking, asio::thread_pool& statements,
                                  IoPool& loops) {
  try {
    co_await pgwire::run(
        std::move(options), std::move(resolver), blocking, statements,
        // Its clients mostly wait for each answer, a thread per connection:
        // a loop of its own while there is one suits them (io_pool.h).
        [&loops](asio::ip::tcp::socket&& accepted) -> std::optional<pgwire::Placed> {
          boost::system::error_code ec;
          std::optional<IoPool::Seated> s =
              loops.seat(std::move(accepted), IoPool::Placement::AloneFirst, ec);
          if (!s) return std::nullopt;
          return pgwire::Placed{std::move(s->socket),
                                std::make_shared<IoPool::Seat>(std::move(s->seat))};
        });
  } catch (const std::exception& e) {
    print_err(fmt::format("  [pgwire] listener stopped: {}\n", e.what()));
  }
}

// Waits for SIGTERM or SIGINT, says which, and starts the graceful stop.
asio::awaitable<void> signal_waiter(asio::signal_set& signals, std::shared_ptr<HttpServer> server) {
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  print_out(sig == SIGTERM ? "  [kelmd] SIGTERM \u2014 flushing and exiting...\n"
                           : "  [kelmd] SIGINT  \u2014 flushing and exiting...\n");
  server->shutdown();
}

// Every connection, object file and folder walk takes a descriptor, and the
// common soft limit of 1,024 is soon reached by idle clients: the soft limit
// goes up to the hard one before anything is opened.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    print_err(fmt::format("  [kelmd] could not raise the open-file limit: {}\n",
                          os_error(errno).message()));
  }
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

  for (const std::string& w : config.warnings) print_err(fmt::format("  [kelmd] {}\n", w));
  if (config.pg_port_ignored) {
    print_err(fmt::format("  [pgwire] ignoring KELMD_PG_PORT={} \u2014 not a valid port\n",
                          quote_debug(*config.pg_port_ignored)));
  } else if (config.pg.port != 0) {
    asio::co_spawn(
        rt.ioc,
        pg_endpoint(config.pg, manager.make_resolver(), rt.blocking, rt.statements, rt.loops),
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

  raise_descriptor_limit();
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  // PostgreSQL connections take a loop of their own while one is free, up to
  // nine per processor: on 8 processors, 64 pgbench connections were served
  // 4-34% more statements a second so than with 16 loops of their own and
  // the rest sharing 8 (idle loops cost a sleeping thread each).
  IoPool loops(workers, std::chrono::microseconds(first.config.io_poll_us), 8 * workers);
  asio::io_context ioc(static_cast<int>(workers));
  asio::thread_pool blocking(std::max<size_t>(8, 2 * workers));
  // Statements compute more than they wait: two per core keeps every core
  // busy when some wait on the disk, and bounds how many statements hold
  // their memory budget at once.
  asio::thread_pool statements(std::max<size_t>(4, 2 * workers));
  asio::signal_set signals(ioc);

  std::exception_ptr failure;
  asio::co_spawn(ioc,
                 run(std::move(first.config), Runtime{ioc, loops, blocking, statements, signals}),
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
  statements.join();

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
