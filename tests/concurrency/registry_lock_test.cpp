// The registry's reader-writer lock and the broadcast channel under threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/broadcast.h"
#include "server/rwlock.h"

namespace kelm::server {
namespace {

namespace asio = boost::asio;

// Counts who holds the lock and notes any overlap that must not happen.
struct Holders {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  long counter = 0;  // guarded by the write lock

  // Counts itself first and looks second. The other way round, a reader and a writer could both
  // look before either had counted, and both miss the overlap.
  void check_read() {
    readers.fetch_add(1);
    if (writers.load() != 0) broken = true;
    readers.fetch_sub(1);
  }
  void check_write() {
    // fetch_add returns the old value, so anything but 0 means that another writer is inside.
    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
    ++counter;
    writers.fetch_sub(1);
  }
};

asio::awaitable<void> async_user(RwLock& lock, Holders& h, int i) {
  for (int k = 0; k < 20; ++k) {
    // Any 20 consecutive values of k hit this exactly 4 times, whatever i is: for i = 3, at k = 2,
    // 7, 12 and 17. The final count relies on it.
    if ((i + k) % 5 == 0) {
      auto g = co_await lock.write();
      h.check_write();
    } else {
      auto g = co_await lock.read();
      h.check_read();
    }
  }
}

// Readers and writers, asynchronous and blocking, never overlap wrongly.
TEST(RwLock, ExclusionUnderLoad) {
  RwLock lock;
  Holders h;
  asio::io_context ioc;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    // Spawned before the threads start, because run() returns at once when the context has no
    // work. The strand keeps one task's steps from running on two threads together.
    asio::co_spawn(asio::make_strand(ioc), async_user(lock, h, i), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto g = lock.read_blocking();
        h.check_read();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(h.broken.load());
  // 200 tasks with 4 writes each give 800. A lost update of the plain counter would show here as a
  // smaller number.
  EXPECT_EQ(h.counter, kTasks * 20 / 5);
}

asio::awaitable<void> note_write(RwLock& lock, std::vector<std::string>& order) {
  auto g = co_await lock.write();
  order.push_back("writer");
}

asio::awaitable<void> note_read(RwLock& lock, std::vector<std::string>& order) {
  auto g = co_await lock.read();
  order.push_back("reader");
}

// A waiting writer holds back readers that come after it.
TEST(RwLock, WaitingWriterGoesFirst) {
  RwLock lock;
  asio::io_context ioc;
  auto run_ready = [&ioc] {
    // A poll that runs out of work stops the context, and later polls would then do nothing
    // without the restart.
    ioc.restart();
    ioc.poll();
  };
  // Held so that the writer has to wait. Everything runs on this one thread, which makes the order
  // repeatable and lets the vector go without a lock.
  RwLock::ReadGuard first_reader = lock.read_blocking();
  std::vector<std::string> order;
  asio::co_spawn(ioc, note_write(lock, order), asio::detached);
  run_ready();
  asio::co_spawn(ioc, note_read(lock, order), asio::detached);
  run_ready();
  // The second reader could have shared the lock with the first, so an empty list shows that it
  // queued behind the writer.
  EXPECT_TRUE(order.empty());
  first_reader.release();
  run_ready();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(Broadcast, ManySendersAndReceivers) {
  Sender tx(64);
  constexpr int kReceivers = 4;
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::vector<Receiver> rxs;
  // Subscribing is finished before any thread starts: the threads keep references to the elements,
  // which a growing vector would invalidate.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::thread> threads;
  std::atomic<int> total{0};
  for (auto& rx : rxs) {
    threads.emplace_back([&rx, &total] {
      std::string msg;
      for (;;) {
        auto p = rx.try_recv(msg);
        if (p == Receiver::Poll::Closed) return;
        if (p == Receiver::Poll::Message) {
          total.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // Each sender captures its own copy of tx. Those copies are gone after the joins below,
      // which leaves the outer tx as the last one.
      senders.emplace_back([tx] {
        for (int k = 0; k < kEach; ++k) tx.send("m" + std::to_string(k));
      });
    }
    for (auto& t : senders) t.join();
  }
  tx = Sender(1);  // the last copy of the first channel goes: receivers see Closed
  // The receivers leave their loops only on Closed, so joining them before tx is replaced would
  // hang.
  for (auto& t : threads) t.join();
  EXPECT_GT(total.load(), 0);
  // The limit of 8000 is reached if each of the 4 receivers gets all 2000 messages, which the test
  // does not demand.
  EXPECT_LE(total.load(), kReceivers * kSenders * kEach);
}

}  // namespace
}  // namespace kelm::server
