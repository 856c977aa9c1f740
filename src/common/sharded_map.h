// A small concurrent hash map: N shards, each a reader-writer lock around an
// open-addressing hash table (entries move when it grows, so nothing hands
// out a reference past the shard's lock). Unlike tbb::concurrent_hash_map
// it can be walked while other threads insert and erase.
//
// Thread safety: every operation takes the lock of the one shard it touches
// (shared for lookups, exclusive for changes); walks take one shard's shared
// lock at a time, so a walk sees each shard as it was at some moment, not the
// whole map at one instant. Callbacks run under the shard lock and must not
// call back into the same map.
#pragma once

#include <tbb/parallel_for.h>

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm {

// Transparent hashing for text keys and pairs of text keys, so lookups by
// string_view need no allocation.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
  template <typename A, typename B>
  size_t operator()(const std::pair<A, B>& p) const noexcept {
    size_t h1 = (*this)(std::string_view(p.first));
    size_t h2 = (*this)(std::string_view(p.second));
    return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
  }
};

struct TextEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return eq(a, b);
  }

 private:
  static bool eq(std::string_view a, std::string_view b) noexcept { return a == b; }
  template <typename A1, typename B1, typename A2, typename B2>
  static bool eq(const std::pair<A1, B1>& a, const std::pair<A2, B2>& b) noexcept {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

using TextPair = std::pair<std::string, std::string>;
using TextPairView = std::pair<std::string_view, std::string_view>;

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<>,
          size_t kShards = 64>
class ShardedMap {
 public:
  using Map = boost::unordered_flat_map<K, V, Hash, Eq>;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value under key, or nullopt.
  template <typename Q>
  std::optional<V> get(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  template <typename Q>
  bool contains(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.find(key) != s.map.end();
  }

  // Runs f(const V&) under the shared lock when key is present; returns whether it was.
  template <typename Q, typename F>
  bool visit(const Q& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Inserts or replaces.
  void set(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }

  // Inserts unless present; returns whether it inserted.
  bool insert(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.map.try_emplace(std::move(key), std::move(value)).second;
  }

  template <typename Q>
  bool erase(const Q& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

  // Erases key only when pred(const V&) holds, under the shard's exclusive lock.
  template <typename Q, typename P>
  bool erase_if(const Q& key, P&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(it->second)) return false;
    s.map.erase(it);
    return true;
  }

  // Runs f(V&, bool inserted) under the exclusive lock, default-constructing V when absent.
  template <typename F>
  void update(K key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key));
    f(it->second, inserted);
  }

  // update() with the key in any form the hash and equality take: the K is
  // built only when the key is absent, so that updating an existing entry
  // allocates nothing.
  template <typename Q, typename F>
  void update_as(const Q& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    const bool inserted = it == s.map.end();
    if (inserted) it = s.map.try_emplace(K(key)).first;
    f(it->second, inserted);
  }

  // update() for many keys, taking each shard's lock once for all of its
  // keys rather than once per key: a batch of a thousand writes would
  // otherwise meet every other writer a thousand times. key_of(i) is item i's
  // key in any form the hash and equality take; make_key(i) builds the K
  // stored when it is absent. f(i, V&, bool inserted) runs under the lock;
  // the items of one key run in their given order. From kParallelUpdate
  // items on, the shards are filled on the task pool at once, so f must be
  // safe to run for items of different keys at the same time.
  static constexpr size_t kParallelUpdate = 256;
  template <typename KeyOf, typename MakeKey, typename F>
  void update_all(size_t n, KeyOf&& key_of, MakeKey&& make_key, F&& f) {
    if (n == 0) return;
    // A counting sort by shard, stable, so one key's items keep their order.
    std::vector<uint32_t> shard_of(n);
    std::array<size_t, kShards + 1> start{};
    for (size_t i = 0; i < n; ++i) {
      shard_of[i] = static_cast<uint32_t>(index_of(key_of(i)));
      ++start[shard_of[i] + 1];
    }
    for (size_t s = 0; s < kShards; ++s) start[s + 1] += start[s];
    std::vector<size_t> order(n);
    std::array<size_t, kShards> fill{};
    for (size_t i = 0; i < n; ++i) order[start[shard_of[i]] + fill[shard_of[i]]++] = i;
    auto fill_shard = [&](size_t s) {
      if (start[s] == start[s + 1]) return;
      Shard& shard = shards_[s];
      std::unique_lock lock(shard.mu);
      for (size_t k = start[s]; k < start[s + 1]; ++k) {
        const size_t i = order[k];
        auto it = shard.map.find(key_of(i));
        const bool inserted = it == shard.map.end();
        if (inserted) it = shard.map.try_emplace(make_key(i)).first;
        f(i, it->second, inserted);
      }
    };
    if (n >= kParallelUpdate) {
      tbb::parallel_for(size_t{0}, kShards, fill_shard);
    } else {
      for (size_t s = 0; s < kShards; ++s) fill_shard(s);
    }
  }

  // Runs f(const K&, const V&) for every entry, one shard at a time.
  template <typename F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for_each([&](const K& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  bool empty() const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      if (!s.map.empty()) return false;
    }
    return true;
  }

  // Makes room for about `total` entries in all, so that a bulk load does not
  // rehash as it goes. Keys spread unevenly, so each shard gets a little more
  // than its share. Never shrinks a shard.
  void reserve(size_t total) {
    size_t per = total / kShards;
    per += per / 8 + 8;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      if (s.map.bucket_count() * s.map.max_load_factor() < static_cast<float>(per)) {
        s.map.reserve(per);
      }
    }
  }

  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  template <typename Q>
  Shard& shard(const Q& key) {
    return shards_[index_of(key)];
  }
  template <typename Q>
  const Shard& shard(const Q& key) const {
    return shards_[index_of(key)];
  }
  template <typename Q>
  static size_t index_of(const Q& key) {
    size_t h = Hash{}(key);
    // Mix so that hashers with weak low bits still spread over the shards.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return h % kShards;
  }

  std::array<Shard, kShards> shards_;
};

// A concurrent set, built on the map.
template <typename K, typename Hash = std::hash<K>, typename Eq = std::equal_to<>,
          size_t kShards = 64>
class ShardedSet {
 public:
  template <typename Q>
  bool contains(const Q& key) const {
    return map_.contains(key);
  }
  bool insert(K key) { return map_.insert(std::move(key), Unit{}); }
  template <typename Q>
  bool erase(const Q& key) {
    return map_.erase(key);
  }
  template <typename F>
  void for_each(F&& f) const {
    map_.for_each([&](const K& k, const Unit&) { f(k); });
  }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

 private:
  struct Unit {};
  ShardedMap<K, Unit, Hash, Eq, kShards> map_;
};

}  // namespace kelm
