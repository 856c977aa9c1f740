// Sorted indexes created while other threads rewrite and delete the same
// documents: when everything has settled, every live document must be listed
// exactly once, under its current version, and nothing else may be listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "support/index_exact.h"

namespace kelm::db {
namespace {

constexpr int kDocs = 300;
constexpr int kWriters = 4;
constexpr int kFields = 4;

std::string field(int f) {
  return "f" + std::to_string(f);
}

// A document that has some of the fields, or is not an object at all.
json::value random_doc(std::mt19937& rng) {
  if (rng() % 10 == 0) return json::value("not an object");
  json::object o;
  for (int f = 0; f < kFields; ++f) {
    if (rng() % 4 == 0) continue;
    o[field(f)] = static_cast<uint64_t>(rng() % 5);
  }
  return o;
}

using test::expect_index_exact;

TEST(IndexFillConcurrency, EveryLiveDocumentListedOnce) {
  auto db_ptr = Db::in_memory();
  Db& db = *db_ptr;
  std::mt19937 seed_rng(7);
  for (int i = 0; i < kDocs; ++i) db.put("c", std::to_string(i), random_doc(seed_rng));

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&db, &stop, w] {
      std::mt19937 rng(100 + w);
      while (!stop.load(std::memory_order_relaxed)) {
        std::string id = std::to_string(rng() % kDocs);
        if (rng() % 5 == 0)
          db.del("c", id);
        else
          db.put("c", id, random_doc(rng));
      }
    });
  }
  // Each field's index is created by two fills at once, while the writers run.
  for (int f = 0; f < kFields; ++f) {
    std::thread other([&db, f] { db.create_sorted_index("c", field(f)); });
    db.create_sorted_index("c", field(f));
    other.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& t : writers) t.join();

  for (int f = 0; f < kFields; ++f) expect_index_exact(db, "c", field(f));
}

}  // namespace
}  // namespace kelm::db
