#include "engine/node_cache.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/sharded_map.h"

namespace kelm::store {

namespace {

constexpr size_t kShards = 64;

}  // namespace

struct NodeCache::Shard {
  struct Entry {
    std::shared_ptr<const Node> node;
    size_t bytes = 0;
    std::list<std::string_view>::iterator age;
  };
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry, TextHash, TextEqual> map;
  // Keys of `map`, most recently used first; the views point into the map's
  // own keys, which stay put while their entry lives.
  std::list<std::string_view> ages;
  size_t used = 0;
};

NodeCache::NodeCache(size_t capacity)
    : capacity_(capacity), shards_(std::make_unique<Shard[]>(kShards)) {}

NodeCache::~NodeCache() = default;

namespace {

size_t shard_of(std::string_view hash) {
  // Hashes are uniform hex already; two digits spread over the shards.
  return (std::hash<std::string_view>{}(hash) >> 7) % kShards;
}

}  // namespace

std::shared_ptr<const Node> NodeCache::get(std::string_view hash) const {
  if (capacity_ == 0) return nullptr;
  Shard& s = shards_[shard_of(hash)];
  std::lock_guard lock(s.mu);
  auto it = s.map.find(hash);
  if (it == s.map.end()) return nullptr;
  s.ages.splice(s.ages.begin(), s.ages, it->second.age);
  return it->second.node;
}

void NodeCache::put(std::shared_ptr<const Node> node, size_t bytes) const {
  const size_t share = capacity_ / kShards;
  if (!node || bytes > share) return;
  Shard& s = shards_[shard_of(node->hash)];
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(node->hash);
  if (!inserted) return;
  s.ages.push_front(it->first);
  it->second = Shard::Entry{std::move(node), bytes, s.ages.begin()};
  s.used += bytes;
  while (s.used > share) {
    auto old = s.map.find(s.ages.back());
    s.used -= old->second.bytes;
    s.ages.pop_back();
    s.map.erase(old);
  }
}

size_t NodeCache::used() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].used;
  }
  return n;
}

size_t NodeCache::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].map.size();
  }
  return n;
}

size_t NodeCache::node_bytes(const Node& node, size_t stored_size) {
  // The decoded value takes about twice its compact text; the strings, the
  // shared node's control block and the cache's own entry and key come on
  // top (measured: about 1,100 bytes for a body of 200).
  return sizeof(Node) + 2 * stored_size + node.hash.size() + node.id.size() + node.coll.size() +
         (node.prev ? node.prev->size() : 0) + 300;
}

}  // namespace kelm::store
