// Document locks: a key is held by one guard at a time, batches that take
// overlapping keys in opposite list orders never deadlock, and a held key
// never keeps another document waiting.
#include "engine/doc_locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace kelm::db {
namespace {

TEST(DocLocks, OverlappingBatchesExcludeEachOtherWithoutDeadlock) {
  DocLocks locks;
  constexpr int kKeys = 64;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<uint64_t> keys(kKeys);
  for (int i = 0; i < kKeys; ++i) keys[i] = DocLocks::key("c", "d" + std::to_string(i));
  // Plain counters: only the lock keeps their updates apart (the thread
  // sanitizer reports any overlap).
  std::array<int, kKeys> counts{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // A window of keys, in reversed order for every other thread, with
        // a duplicate; single locks in between.
        std::vector<int> pick;
        for (int k = 0; k < 12; ++k) pick.push_back((t * 5 + r + k * 3) % kKeys);
        if (t % 2) std::reverse(pick.begin(), pick.end());
        pick.push_back(pick.front());
        std::vector<uint64_t> batch;
        for (int k : pick) batch.push_back(keys[k]);
        {
          DocLocks::Guard g = locks.lock_all(batch);
          std::sort(pick.begin(), pick.end());
          pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
          for (int k : pick) ++counts[k];
        }
        const int one = (t + r) % kKeys;
        DocLocks::Guard g = locks.lock(keys[one]);
        ++counts[one];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), kThreads * kRounds * 13);
}

TEST(DocLocks, HeldDocumentKeepsOnlyItsOwnWritersWaiting) {
  DocLocks locks;
  const uint64_t a = DocLocks::key("c", "a");
  const uint64_t b = DocLocks::key("c", "b");
  ASSERT_NE(a, b);
  ASSERT_NE(DocLocks::key("c", "ab"), DocLocks::key("ca", "b"));
  DocLocks::Guard held = locks.lock(a);
  std::atomic<bool> got_a{false};
  std::thread other([&] {
    // Another document is free while `a` is held...
    { DocLocks::Guard g = locks.lock_all({b}); }
    // ...and `a` itself only once its holder lets go.
    DocLocks::Guard g = locks.lock(a);
    got_a = true;
  });
  // The thread may or may not have reached `a` yet; either way it cannot pass.
  std::this_thread::yield();
  EXPECT_FALSE(got_a.load());
  held.release();
  other.join();
  EXPECT_TRUE(got_a.load());
}

}  // namespace
}  // namespace kelm::db
