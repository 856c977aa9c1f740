// A value read without a lock while a writer replaces it: every read must be
// one whole value that was stored, never words of two.
#include "common/seq_locked.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kelm {
namespace {

// Every word of a stored value is the same number, so a torn read shows.
struct Wide {
  std::array<uint64_t, 9> words{};
};

TEST(SeqLockedTest, ReadersNeverSeeHalfAWrite) {
  SeqLocked<Wide> cell;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load(std::memory_order_relaxed)) {
        const Wide w = cell.load();
        for (uint64_t x : w.words) {
          if (x != w.words[0]) ++torn;
        }
        // One writer counts up, so a reader never goes back.
        if (w.words[0] < last) ++torn;
        last = w.words[0];
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (uint64_t n = 1; n <= 200000; ++n) {
    Wide w;
    w.words.fill(n);
    cell.store(w);
  }
  // Let the readers read a while longer, the last value included.
  while (reads.load() < 1000) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.load().words[8], 200000u);
}

}  // namespace
}  // namespace kelm
