// The threads that carry HTTP connections: one event loop per thread, each
// run by exactly one thread. A connection lives on one loop for its whole
// life, so its reads, its handler and its writes follow each other on one
// thread with no hand-off. A single loop shared by every thread costs a
// thread wake-up at almost every step of a request, which at low
// concurrency more than doubles the time a request takes.
//
// Work that may run long is not done here (the router sends it to the shared
// workers), so one slow request does not hold up the connections that share
// its loop.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace kelm::server {

class IoPool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Starts `threads` loops (at least one), each on a thread of its own.
  explicit IoPool(size_t threads);
  // Stops and joins, dropping whatever is still queued.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The loop for the next connection, round robin. Callable from any thread.
  Executor next();

  size_t size() const { return loops_.size(); }

  // Stops every loop at once; work still queued is dropped with the pool.
  // join() then waits for the threads.
  void stop();
  void join();

 private:
  struct Loop {
    boost::asio::io_context ioc{1};
    // Keeps the loop running while it has no connection.
    boost::asio::executor_work_guard<Executor> guard{ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace kelm::server
