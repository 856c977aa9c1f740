// The id index listed while other threads set and remove ids of the same
// collection: every listing, short or whole, must come out strictly
// ascending, and once the writers are done it must hold exactly the ids left.
// Kept in files, a flusher writes leaves all along, and the folder must then
// open as the same index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/index.h"
#include "support/tempdir.h"

namespace kelm::index {
namespace {

constexpr int kWriters = 4;
constexpr int kIds = 2000;
constexpr int kRounds = 20000;

bool strictly_ascending(const std::vector<std::string>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
}

void run_listings_while_writers_run(IdIndex& idx, const std::function<IdIndex()>& reopen) {
  const std::string hash(64, 'a');
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  // Writer w owns the ids whose number is w modulo kWriters, so the final
  // state of each id is known: the writer's last action on it.
  std::vector<std::set<std::string>> live(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w));
      for (int r = 0; r < kRounds; ++r) {
        const int n = static_cast<int>(rng() % (kIds / kWriters)) * kWriters + w;
        const std::string id = "id" + std::to_string(n);
        if (rng() % 3 == 0) {
          idx.remove("c", id);
          live[w].erase(id);
        } else {
          idx.set("c", id, hash);
          live[w].insert(id);
        }
        idx.set(r % 2 ? "b" : "d", id, hash);  // other collections beside it
      }
    });
  }
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&, k] {
      while (!done.load()) {
        std::vector<std::string> ids =
            k == 0 ? idx.list_ids("c", 25, IdIndex::From{"id5", true}) : idx.list_ids("c");
        if (!strictly_ascending(ids) || (k == 0 && ids.size() > 25)) ++bad;
      }
    });
  }
  std::thread flusher([&] {
    while (!done.load()) idx.try_flush_write_buf();
  });
  for (std::thread& t : writers) t.join();
  done = true;
  flusher.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);

  std::vector<std::string> want;
  for (const auto& s : live) want.insert(want.end(), s.begin(), s.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(idx.list_ids("c"), want);
  for (size_t n : {1, 10, 100}) {
    EXPECT_EQ(idx.list_ids("c", n),
              std::vector<std::string>(want.begin(), want.begin() + std::min(n, want.size())));
  }
  if (!reopen) return;
  idx.try_flush_write_buf();
  EXPECT_EQ(idx.pending(), 0u);
  IdIndex again = reopen();
  EXPECT_EQ(again.list_ids("c"), want);
  EXPECT_EQ(again.list_ids("b"), idx.list_ids("b"));
}

TEST(IdIndexConcurrency, ListingsStayOrderedWhileWritersRun) {
  IdIndex idx = IdIndex::in_memory();
  run_listings_while_writers_run(idx, nullptr);
}

TEST(IdIndexConcurrency, FilesFollowTheMapWhileWritersRun) {
  test::TempDir dir;
  IdIndex idx = IdIndex::open(dir.path());
  run_listings_while_writers_run(idx, [&] { return IdIndex::open(dir.path()); });
}

}  // namespace
}  // namespace kelm::index
