// Appends, reads, node-cache look-ups and id-index flushes from many threads
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "engine/fsutil.h"
#include "engine/index.h"
#include "engine/node_cache.h"
#include "engine/segment.h"
#include "engine/store.h"
#include "support/tempdir.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;

// Gives the hex text of the BLAKE2b digest of the bytes. The tests use it to make keys that any
// thread can recompute from the content alone.
std::string hash_of(std::string_view b) {
  auto d = segment::blake2b_raw(b);
  return hex::encode(d.data(), d.size());
}

TEST(SegmentConcurrency, ParallelAppendsAndReads) {
  kelm::test::TempDir dir;
  // A small limit so that rotation happens while others append and read.
  auto seg = segment::SegmentStore::open(dir.path() / "objects", {4096, false});
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every thread also writes the shared objects: each must land once.
        std::string own = "obj-" + std::to_string(t) + "-" + std::to_string(i);
        std::string shared = "shared-" + std::to_string(i);
        for (const std::string& p : {own, shared}) {
          std::string h = hash_of(p);
          // For a shared object another thread may have appended the same hash first. Either way,
          // the find and read that follow must succeed at once, even if a rotation falls between
          // them.
          seg->append(h, p);
          auto loc = seg->find(h);
          if (!loc || seg->read(h, *loc) != p) ++bad_reads;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  // 8 * 150 own objects plus 150 shared ones make 1350, although the threads call append 2400
  // times.
  const size_t distinct = kThreads * kEach + kEach;
  EXPECT_EQ(seg->hashes().size(), distinct);

  // Every record is on disk exactly once and the reopened store reads all.
  uint32_t last = seg->active_id();
  // An active id above 0 proves that rotation took place; without it the test would not cover
  // appends racing with a segment change.
  EXPECT_GT(last, 0u);
  // The store is released before its segments are scanned and reopened, so the id needed for the
  // scan is taken first.
  seg.reset();
  size_t records = 0;
  for (uint32_t id = 0; id <= last; ++id) {
    records +=
        segment::SegmentStore::scan_segment(dir.path() / "objects" / "segments", id).entries.size();
  }
  // This counts records in the segment files themselves, so a shared object written twice would
  // push the sum above 1350.
  EXPECT_EQ(records, distinct);
  auto again = segment::SegmentStore::open(dir.path() / "objects", {4096, false});
  EXPECT_EQ(again->hashes().size(), distinct);
}

TEST(LooseConcurrency, SameObjectFromManyThreads) {
  kelm::test::TempDir dir;
  store::ObjectStore s(dir.path() / "objects", nullptr, std::nullopt);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        store::Node n;
        n.id = "same-" + std::to_string(i);
        n.coll = "c";
        n.data = json::value(i);
        // An exception that left the thread function would end the whole process through
        // std::terminate, so it is counted as a failure instead.
        try {
          std::string h = s.write(n);
          if (s.read(h).id != n.id) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The node depends on i but not on t, so 800 writes must leave 100 objects.
  EXPECT_EQ(s.verify_all().size(), 100u);
}

TEST(NodeCacheConcurrency, ReadsBesideInsertsThatEvict) {
  // Four nodes a shard: the inserts evict while readers mark what they find.
  store::NodeCache cache(64 * 400);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::shared_ptr<store::Node>> nodes;
  for (int i = 0; i < 500; ++i) {
    auto n = std::make_shared<store::Node>();
    n->id = std::to_string(i);
    n->hash = hash_of(n->id);
    nodes.push_back(n);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // 7 and 500 share no factor, so each thread passes over all 500 nodes every 500 steps,
        // four times in all. The offset t keeps threads at the same i on different nodes.
        const auto& n = nodes[static_cast<size_t>(i * 7 + t) % nodes.size()];
        // Even threads insert and read, odd ones only read. At a charge of 100 each, the 500 nodes
        // would need 50000, but the capacity is 25600, so entries must be evicted.
        if (t % 2 == 0) cache.put(n, 100);
        // A miss is no error, since the node may have been evicted or not yet inserted; only a hit
        // on a different node counts.
        if (auto hit = cache.get(n->hash); hit && hit->id != n->id) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.used(), cache.capacity());
}

TEST(IdIndexConcurrency, FlushesBesideWriters) {
  kelm::test::TempDir dir;
  index::IdIndex idx = index::IdIndex::open(dir.path());
  constexpr int kWriters = 4, kKeys = 40, kRounds = 60;
  std::atomic<bool> stop{false};
  // Two flushers, as the ticker and an explicit flush may overlap.
  std::vector<std::thread> flushers;
  for (int f = 0; f < 2; ++f) {
    flushers.emplace_back([&] {
      while (!stop.load()) idx.try_flush_write_buf();
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kKeys; ++k) {
          // The id carries the writer's number, so no two writers touch the same key and each can
          // predict what its own reads return while the flushers run.
          std::string id = "w" + std::to_string(w) + "-" + std::to_string(k);
          std::string h = hash_of(id + "#" + std::to_string(r));
          if ((r + k) % 7 == 3) {
            idx.remove("c", id);
            if (idx.get("c", id)) ADD_FAILURE() << "removed id still visible";
          } else {
            idx.set("c", id, h);
            if (idx.get("c", id) != h) ADD_FAILURE() << "own write not visible";
          }
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // The flushers stop only after the last write, so they overlap the writers throughout. The
  // single flush after their join takes whatever is still buffered, and nothing can refill the
  // buffer before the pending check.
  stop = true;
  for (auto& t : flushers) t.join();
  idx.try_flush_write_buf();
  EXPECT_EQ(idx.pending(), 0u);

  // The leaves hold exactly the last value of every key.
  index::IdIndex reopened = index::IdIndex::open(dir.path());
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      std::string id = "w" + std::to_string(w) + "-" + std::to_string(k);
      int r = kRounds - 1;
      std::optional<std::string> want;
      // Repeats the writers' rule for the last round. With r = 59, 59 % 7 is 3, so keys 0, 7, 14,
      // 21, 28 and 35 ended removed and must read as nullopt; the others hold the hash from round
      // 59.
      if ((r + k) % 7 != 3) want = hash_of(id + "#" + std::to_string(r));
      EXPECT_EQ(reopened.get("c", id), want) << id;
    }
  }
}

}  // namespace
}  // namespace kelm
