#include "engine/node_cache.h"

#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/json.h"

namespace kelm::store {

namespace {

constexpr size_t kShards = 64;

// Keys are the hashes' 32 bytes, uniform already: the first eight, mixed,
// are hash enough (the map need not mix them again). Kept in the map's own
// slots, they are compared without a further cache miss, and a reader that
// has a node's bytes from the id index never writes out its digits.
struct KeyHash {
  using is_avalanching = void;
  size_t operator()(const hex::Hash32& key) const noexcept {
    uint64_t a;
    std::memcpy(&a, key.data(), 8);
    uint64_t x = a * 0x9e3779b97f4a7c15ull;
    return x ^ (x >> 31);
  }
};

}  // namespace

// Reads share the lock and only mark what they find; the age queue is
// changed by inserts alone, so that a node many threads read at once is
// never a point they queue at. The map is open-addressed, its entries in its
// own slots: a look-up reads the slot's group, then the slot, then the node.
struct alignas(64) NodeCache::Shard {
  struct Entry {
    std::shared_ptr<const Node> node;
    size_t bytes = 0;
    // Read since it was inserted or last went to the back of `ages`. Set
    // under the shared lock, through an atomic_ref: entries move when the
    // map grows, which only an insert does, under the lock held alone.
    bool read = false;
  };
  mutable std::shared_mutex mu;
  boost::unordered_flat_map<hex::Hash32, Entry, KeyHash> map;
  // Keys of `map`, oldest first; an entry read since it was last here goes
  // to the back for a second round instead of leaving.
  std::deque<hex::Hash32> ages;
  size_t used = 0;
};

namespace {

std::atomic<uint64_t> next_cache_id{1};

// Holds a shared node for a thread's table: the pointer the table hands out
// owns this deleter, whose copy of the node keeps it alive, so that copying
// and dropping what the table handed out counts on the thread's own block.
struct ThreadHold {
  std::shared_ptr<const Node> node;
  void operator()(const Node*) const noexcept {}
};

struct ThreadWay {
  uint64_t cache = 0;  // 0: empty
  hex::Hash32 key;
  std::shared_ptr<const Node> node;
};

// A node the shards served to this thread once, not yet in a way.
struct ThreadGhost {
  uint64_t cache = 0;  // 0: empty
  hex::Hash32 key;
};

// Four ways a set, the one used longest ago giving way. A node enters when
// the shards serve it a second time while it is still among the set's last
// four misses, so that reads spread over more nodes than the table holds do
// not each pay to swap an entry, yet a few nodes read in turn that fall in
// one set all get in, whatever the ways held before.
constexpr size_t kThreadWays = 4;
struct ThreadSet {
  std::array<ThreadWay, kThreadWays> ways;
  std::array<uint32_t, kThreadWays> used{};  // `clock` at each way's last hit
  uint32_t clock = 0;
  std::array<ThreadGhost, kThreadWays> ghosts;
  uint8_t next_ghost = 0;
};

constexpr size_t kThreadSets = NodeCache::kThreadSlots / kThreadWays;
thread_local std::array<ThreadSet, kThreadSets> thread_sets;

// By the key's low bits, which choose no shard.
ThreadSet& thread_set(const hex::Hash32& hash) {
  return thread_sets[KeyHash{}(hash) % kThreadSets];
}

// The way `hash` of cache `cache` may take: an empty one, or, once it is
// seen again while still a ghost, the one used longest ago; else none, and it
// is remembered as a ghost.
std::optional<size_t> admit(ThreadSet& set, uint64_t cache, const hex::Hash32& hash) {
  size_t oldest = 0;
  for (size_t w = 0; w < kThreadWays; ++w) {
    if (set.ways[w].cache == 0) return w;
    if (set.used[w] - set.used[oldest] > UINT32_MAX / 2) oldest = w;  // wraps safely
  }
  for (ThreadGhost& g : set.ghosts) {
    if (g.cache != cache || g.key != hash) continue;
    g.cache = 0;
    return oldest;
  }
  ThreadGhost& g = set.ghosts[set.next_ghost];
  set.next_ghost = static_cast<uint8_t>((set.next_ghost + 1) % kThreadWays);
  g.cache = cache;
  g.key = hash;
  return std::nullopt;
}

}  // namespace

NodeCache::NodeCache(size_t capacity)
    : id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)),
      capacity_(capacity),
      shards_(std::make_unique<Shard[]>(kShards)) {}

bool NodeCache::from_thread_table(const std::shared_ptr<const Node>& node) {
  return std::get_deleter<ThreadHold>(node) != nullptr;
}

NodeCache::~NodeCache() = default;

namespace {

size_t shard_of(const hex::Hash32& hash) {
  // A byte the key's hash (its first eight) does not use: the map places by
  // that hash's top bits and the threads' tables by its low ones.
  return hash[31] % kShards;
}

}  // namespace

std::shared_ptr<const Node> NodeCache::get(std::string_view hash) const {
  if (capacity_ == 0) return nullptr;
  std::optional<hex::Hash32> raw = hex::decode_hash64(hash);
  return raw ? get(*raw) : nullptr;
}

std::shared_ptr<const Node> NodeCache::get(const hex::Hash32& hash) const {
  if (capacity_ == 0) return nullptr;
  ThreadSet& set = thread_set(hash);
  for (size_t w = 0; w < kThreadWays; ++w) {
    ThreadWay& way = set.ways[w];
    if (way.cache != id_ || way.key != hash) continue;
    set.used[w] = ++set.clock;
    return way.node;
  }
  std::shared_ptr<const Node> node;
  size_t bytes = 0;
  {
    Shard& s = shards_[shard_of(hash)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(hash);
    if (it == s.map.end()) return nullptr;
    // Written only when it changes: a hot entry's line stays shared.
    std::atomic_ref<bool> read(it->second.read);
    if (!read.load(std::memory_order_relaxed)) read.store(true, std::memory_order_relaxed);
    node = it->second.node;
    bytes = it->second.bytes;
  }
  if (bytes > kThreadMaxEntryBytes) return node;
  std::optional<size_t> w = admit(set, id_, hash);
  if (!w) return node;
  ThreadWay& way = set.ways[*w];
  const Node* raw = node.get();
  way.node = std::shared_ptr<const Node>(raw, ThreadHold{std::move(node)});
  way.cache = id_;
  way.key = hash;
  set.used[*w] = ++set.clock;
  return way.node;
}

void NodeCache::put(std::shared_ptr<const Node> node, size_t bytes) const {
  const size_t share = capacity_ / kShards;
  if (!node || bytes > share) return;
  std::optional<hex::Hash32> key = hex::decode_hash64(node->hash);
  if (!key) return;
  Shard& s = shards_[shard_of(*key)];
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(*key);
  if (!inserted) return;
  s.ages.push_back(*key);
  it->second.node = std::move(node);
  it->second.bytes = bytes;
  s.used += bytes;
  while (s.used > share) {
    auto old = s.map.find(s.ages.front());
    s.ages.pop_front();
    if (old->second.read) {
      old->second.read = false;
      s.ages.push_back(old->first);
      continue;
    }
    s.used -= old->second.bytes;
    s.map.erase(old);
  }
}

size_t NodeCache::used() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    n += shards_[i].used;
  }
  return n;
}

size_t NodeCache::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    n += shards_[i].map.size();
  }
  return n;
}

size_t node_bytes(const Node& node) {
  if (node.held.value != 0) return node.held.value;
  size_t bytes = sizeof(Node) + json::approx_bytes(node.data) + node.id.capacity() +
                 node.coll.capacity() + node.hash.capacity() +
                 (node.prev ? node.prev->capacity() : 0);
  for (const std::string& c : node.caused_by) bytes += sizeof(std::string) + c.capacity();
  return bytes;
}

size_t NodeCache::entry_bytes(const Node& node) {
  // The shared node's control block, the map's slot with its key (about one
  // and a seventh slot per entry, with its byte of the group's metadata) and
  // the key again in the age queue.
  return node_bytes(node) + 64 + 80 + sizeof(hex::Hash32);
}

}  // namespace kelm::store
