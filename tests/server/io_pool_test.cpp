// The event loops that carry connections: work posted to a loop runs on its
// thread whether the loop is asleep or polling, a polling loop stops when
// told to, and new connections are placed as asked.
#include "server/io_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace kelm::server {
namespace {

using namespace std::chrono_literals;

TEST(IoPool, PostedWorkRunsOnItsLoopAcrossShortAndLongGaps) {
  for (auto max_poll : {0us, 200us}) {
    SCOPED_TRACE(max_poll.count());
    IoPool pool(2, max_poll);
    std::vector<IoPool::Executor> loops{pool.next(), pool.next()};
    std::atomic<int> ran{0};
    std::atomic<int> wrong_thread{0};
    std::vector<std::thread::id> owner(2);
    for (int l = 0; l < 2; ++l) {
      std::atomic<bool> seen{false};
      boost::asio::post(loops[l], [&, l] {
        owner[l] = std::this_thread::get_id();
        seen = true;
      });
      while (!seen) std::this_thread::yield();
    }
    // Back to back, gaps a polling loop catches, and gaps long enough for
    // it to give up polling and sleep.
    const std::chrono::microseconds gaps[] = {0us, 30us, 100us, 2000us};
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
      const int l = i % 2;
      boost::asio::post(loops[l], [&, l] {
        if (std::this_thread::get_id() != owner[l]) ++wrong_thread;
        ++ran;
      });
      std::this_thread::sleep_for(gaps[(i / 2) % 4]);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran < kRounds && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran, kRounds);
    EXPECT_EQ(wrong_thread, 0);
  }
}

TEST(IoPool, AloneFirstTakesEmptyLoopsThenSharesTheFirstOnes) {
  IoPool pool(2, 0us, 2);
  std::vector<IoPool::Seat> seats;
  for (int i = 0; i < 4; ++i) seats.push_back(pool.seat(IoPool::Placement::AloneFirst));
  for (size_t i = 0; i < seats.size(); ++i) {
    for (size_t j = i + 1; j < seats.size(); ++j)
      EXPECT_NE(seats[i].executor(), seats[j].executor()) << i << " and " << j;
  }
  // Every loop is taken: the next two share the first two loops, one each.
  IoPool::Seat fifth = pool.seat(IoPool::Placement::AloneFirst);
  IoPool::Seat sixth = pool.seat(IoPool::Placement::AloneFirst);
  auto shared = [&](const IoPool::Seat& s) {
    return s.executor() == seats[0].executor() || s.executor() == seats[1].executor();
  };
  EXPECT_TRUE(shared(fifth));
  EXPECT_TRUE(shared(sixth));
  EXPECT_NE(fifth.executor(), sixth.executor());
  // A connection that ends frees its loop for the next one.
  const IoPool::Executor freed = seats[3].executor();
  seats[3] = IoPool::Seat();
  EXPECT_EQ(pool.seat(IoPool::Placement::AloneFirst).executor(), freed);
}

TEST(IoPool, SharedConnectionsStayOnTheFirstLoopsEvenly) {
  IoPool pool(2, 0us, 2);
  std::vector<IoPool::Seat> seats;
  for (int i = 0; i < 4; ++i) seats.push_back(pool.seat(IoPool::Placement::Shared));
  int on_first = 0;
  for (const IoPool::Seat& s : seats) {
    EXPECT_TRUE(s.executor() == seats[0].executor() || s.executor() == seats[1].executor());
    if (s.executor() == seats[0].executor()) ++on_first;
  }
  EXPECT_NE(seats[0].executor(), seats[1].executor());
  EXPECT_EQ(on_first, 2);
}

TEST(IoPool, StopsWhilePolling) {
  // A steady stream of work keeps the loops polling when the pool is told
  // to stop; the destructor must still return.
  IoPool pool(4, 10'000us);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      boost::asio::post(pool.next(), [] {});
      std::this_thread::sleep_for(20us);
    }
  });
  std::this_thread::sleep_for(50ms);
  pool.stop();
  feeding = false;
  feeder.join();
  pool.join();
}

}  // namespace
}  // namespace kelm::server
