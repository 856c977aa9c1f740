// The node cache: bounded in bytes, least recently used out first, and the
// store's reads served from it with the same nodes as from the files.
#include "engine/node_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/store.h"
#include "support/tempdir.h"

namespace kelm::store {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Node> node_named(int i) {
  auto n = std::make_shared<Node>();
  n->id = std::to_string(i);
  n->hash = blake2b(n->id);
  return n;
}

TEST(NodeCache, StaysWithinItsBytesAndKeepsTheRecent) {
  // 64 shards of 1,000 bytes; 100 bytes a node, so ten nodes a shard.
  NodeCache cache(64000);
  std::vector<std::string> hashes;
  for (int i = 0; i < 5000; ++i) {
    auto n = node_named(i);
    hashes.push_back(n->hash);
    cache.put(n, 100);
    // The first node is read again and again, so it never ages out.
    ASSERT_TRUE(cache.get(hashes[0])) << i;
  }
  EXPECT_LE(cache.used(), cache.capacity());
  EXPECT_LE(cache.size(), 640u);
  EXPECT_GT(cache.size(), 300u);
  EXPECT_TRUE(cache.get(hashes.back()));
  EXPECT_FALSE(cache.get(hashes[1]));
  // A node larger than a shard's share is not kept; a capacity of 0 keeps nothing.
  auto big = node_named(-1);
  cache.put(big, 1001);
  EXPECT_FALSE(cache.get(big->hash));
  NodeCache none(0);
  none.put(node_named(1), 1);
  EXPECT_EQ(none.size(), 0u);
}

TEST(NodeCache, ThreadTableServesRepeatReadsOfSmallNodesOnly) {
  NodeCache cache(1 << 20);
  auto small = node_named(1);
  auto large = node_named(2);
  cache.put(small, 100);
  cache.put(large, NodeCache::kThreadMaxEntryBytes + 1);
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<const Node> s = cache.get(small->hash);
    std::shared_ptr<const Node> l = cache.get(large->hash);
    ASSERT_EQ(s.get(), small.get());
    ASSERT_EQ(l.get(), large.get());
    EXPECT_TRUE(NodeCache::from_thread_table(s)) << round;
    EXPECT_FALSE(NodeCache::from_thread_table(l)) << round;
  }
  // Another thread has a table of its own, and another cache its own entries.
  std::thread([&] {
    std::shared_ptr<const Node> s = cache.get(small->hash);
    EXPECT_EQ(s.get(), small.get());
    EXPECT_EQ(s.use_count(), 2);  // this thread's table and `s`
  }).join();
  NodeCache other(1 << 20);
  EXPECT_FALSE(other.get(small->hash));
}

// A thread whose table is full of nodes it no longer reads still takes in
// the few it now reads in turn, however they fall in the table's sets.
TEST(NodeCache, ThreadTableTakesANewWorkingSetOverAFullTable) {
  NodeCache cache(1 << 24);
  std::vector<std::shared_ptr<Node>> old_set, working_set;
  for (int i = 0; i < 1000; ++i) old_set.push_back(node_named(i));
  for (int i = 1000; i < 1040; ++i) working_set.push_back(node_named(i));
  for (const auto& n : old_set) cache.put(n, 100);
  for (const auto& n : working_set) cache.put(n, 100);
  for (int round = 0; round < 2; ++round) {
    for (const auto& n : old_set) ASSERT_TRUE(cache.get(n->hash));
  }
  for (int round = 0; round < 3; ++round) {
    for (const auto& n : working_set) ASSERT_TRUE(cache.get(n->hash));
  }
  size_t from_table = 0;
  for (const auto& n : working_set)
    from_table += NodeCache::from_thread_table(cache.get(n->hash)) ? 1 : 0;
  EXPECT_EQ(from_table, working_set.size());
}

TEST(NodeCache, StoreReadsThroughIt) {
  test::TempDir dir;
  ObjectStore plain(dir.path() / "objects", nullptr, std::nullopt);
  ObjectStore cached(dir.path() / "objects", nullptr, std::nullopt);
  cached.set_cache(1 << 20);
  Node n;
  n.id = "a";
  n.coll = "c";
  n.seq = 7;
  n.data = json::parse(R"({"x": [1, 2, {"y": "z"}]})");
  const std::string hash = plain.write(n);
  for (int round = 0; round < 2; ++round) {
    Node got = cached.read(hash);
    EXPECT_EQ(to_json(got), to_json(plain.read(hash))) << round;
    EXPECT_EQ(cached.cache()->size(), 1u);
  }
  EXPECT_EQ(cached.read_shared(hash), cached.read_shared(hash));
  // A shared node's size is measured once; a copy, which may be changed, is
  // measured afresh.
  const std::shared_ptr<const Node> shared = cached.read_shared(hash);
  Node copy = *shared;
  EXPECT_EQ(node_bytes(copy), node_bytes(*shared));
  copy.data.as_object()["more"] = std::string(1000, 'm');
  EXPECT_GT(node_bytes(copy), node_bytes(*shared) + 1000);
  // An object that is not there is still an error, and is not kept.
  EXPECT_THROW(cached.read(std::string(64, 'e')), std::exception);
  EXPECT_EQ(cached.cache()->size(), 1u);

  // Verification reads the stored bytes, never the cache: a file damaged
  // after its node was cached is reported.
  fs::permissions(cached.loose_path(hash), fs::perms::owner_write, fs::perm_options::add);
  {
    std::ofstream out(cached.loose_path(hash), std::ios::binary | std::ios::trunc);
    out << "{}";
  }
  EXPECT_NO_THROW(cached.read(hash));
  EXPECT_THROW(cached.read_stored(hash), std::exception);
  const auto verdicts = cached.verify_all();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_FALSE(verdicts[0].first);
}

}  // namespace
}  // namespace kelm::store
