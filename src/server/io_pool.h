// The threads that carry HTTP and PostgreSQL connections: one event loop per
// thread, each run by exactly one thread. A connection lives on one loop for
// its whole life, so its reads, its handler and its writes follow each other
// on one thread with no hand-off. A single loop shared by every thread costs a
// thread wake-up at almost every step of a request, which at low
// concurrency more than doubles the time a request takes.
//
// Work that may run long is not done here (the router sends it to the shared
// workers), so one slow request does not hold up the connections that share
// its loop.
//
// A connection either shares the first `threads` loops, the least busy one
// first, or takes a loop that carries none while there is one (the daemon
// starts eight loops more per processor, so up to nine connections per
// processor each have a thread of their own) and shares the first loops
// beyond that. Which suits depends on the clients, as measured on 8
// processors: clients with a thread for every connection or two, waiting
// for each answer before they send again (pgbench, as libpq, JDBC and
// psycopg programs do), served 10-25% more small statements a second at 16
// connections with a loop each, since two connections on one loop wait for
// each other even while a processor is idle, and 4-34% more at 64; clients
// that drive many connections from each thread over HTTP (wrk) served 5-20%
// fewer requests so, as every request then wakes a thread of its own.
//
// A loop whose events come close together polls for the next one for a short
// while before it sleeps: waking a sleeping thread costs tens of
// microseconds on a virtual machine, as much as a whole small request. How
// long a loop polls adapts to the gaps it sees, the way a hypervisor's halt
// polling does, and only a quarter of the machine's cores poll at once.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kelm::server {

class IoPool {
  struct Loop;

 public:
  using Executor = boost::asio::io_context::executor_type;

  // Starts `threads` loops (at least one) that connections share and
  // `solo` more that each take a connection only while they carry none,
  // each loop on a thread of its own. An idle loop polls for at most
  // `max_poll` before it sleeps; zero never polls.
  explicit IoPool(size_t threads, std::chrono::microseconds max_poll = std::chrono::microseconds(0),
                  size_t solo = 0);
  // Stops and joins, dropping whatever is still queued.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // One connection's place on a loop, counted while the seat is held.
  class Seat {
   public:
    Seat() = default;
    ~Seat();
    Seat(Seat&& o) noexcept;
    Seat& operator=(Seat&& o) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    Executor executor() const;

   private:
    friend class IoPool;
    explicit Seat(Loop* loop) : loop_(loop) {}
    Loop* loop_ = nullptr;
  };

  enum class Placement { Shared, AloneFirst };

  // A loop for a new connection, chosen as above; the connection holds the
  // seat for its whole life. Callable from any thread.
  Seat seat(Placement placement);

  // An accepted connection moved onto the loop of its seat.
  struct Seated {
    Seat seat;
    boost::asio::ip::tcp::socket socket;
  };
  // Seats a connection accepted on any loop: its socket moves to the chosen
  // one. Nothing, with `ec` set, when the socket cannot be moved; the
  // connection is then closed.
  std::optional<Seated> seat(boost::asio::ip::tcp::socket&& accepted, Placement placement,
                             boost::system::error_code& ec);

  // A shared loop for work that is not a connection, round robin.
  Executor next();

  size_t size() const { return loops_.size(); }

  // Stops every loop at once; work still queued is dropped with the pool.
  // join() then waits for the threads.
  void stop();
  void join();

 private:
  struct Loop {
    // Connections seated here. Declared before the loop's context, so that
    // a connection whose coroutine the context destroys can still let go.
    std::atomic<int> seats{0};
    boost::asio::io_context ioc{1};
    // Keeps the loop running while it has no connection.
    boost::asio::executor_work_guard<Executor> guard{ioc.get_executor()};
    std::thread thread;
  };
  // Runs `loop` until it is stopped.
  void run(Loop& loop);
  enum class Poll { Ran, Idle, Refused };
  // Polls `loop` for up to `window`: Ran once it ran something, Idle when
  // nothing came, Refused when enough loops were polling already.
  Poll poll_for(Loop& loop, std::chrono::steady_clock::duration window);

  std::vector<std::unique_ptr<Loop>> loops_;
  const size_t shared_;  // the first loops, which connections share
  std::atomic<size_t> next_{0};
  const std::chrono::steady_clock::duration max_poll_;
  // How many loops may poll at once, and how many do.
  const int pollers_allowed_;
  std::atomic<int> polling_{0};
};

}  // namespace kelm::server
