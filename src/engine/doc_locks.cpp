/*
 * Locks a document by keeping its key in a shard's `held` set, so no document needs a mutex of its
 * own. lock and lock_all insert keys through take and return a Guard; releasing it hands the keys
 * to unlock, which erases them and wakes waiters. The shard mutex covers only the set and the
 * waiter count, never the caller's work on the document.
 */
#include "engine/doc_locks.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kelm::db {

uint64_t DocLocks::key(std::string_view coll, std::string_view id) {
  uint64_t h = std::hash<std::string_view>{}(coll);
  h ^= std::hash<std::string_view>{}(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  // Finalised so that the top bits, which choose the shard, are well mixed.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

DocLocks::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), one_(o.one_), many_(std::move(o.many_)) {}

DocLocks::Guard& DocLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    one_ = o.one_;
    many_ = std::move(o.many_);
  }
  return *this;
}

void DocLocks::Guard::release() noexcept {
  if (!owner_) return;
  if (many_.empty()) {
    owner_->unlock({&one_, 1});
  } else {
    owner_->unlock(many_);
  }
  owner_ = nullptr;
  many_.clear();
}

void DocLocks::take(Shard& s, std::unique_lock<std::mutex>& held_lock, uint64_t key) {
  // A wake-up is for the whole shard, not for one key, so a waiter must look for its own key
  // again.
  while (s.held.count(key) != 0) {
    ++s.waiting;
    s.cv.wait(held_lock);
    --s.waiting;
  }
  s.held.insert(key);
}

DocLocks::Guard DocLocks::lock(uint64_t key) {
  Shard& s = shards_[shard_of(key)];
  {
    std::unique_lock held_lock(s.mu);
    take(s, held_lock, key);
  }
  Guard g;
  g.owner_ = this;
  g.one_ = key;
  return g;
}

DocLocks::Guard DocLocks::lock_all(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  // A repeated key would make take wait for the entry this same call had inserted, which nobody
  // could release.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Guard g;
  if (keys.empty()) return g;
  size_t i = 0;
  while (i < keys.size()) {
    Shard& s = shards_[shard_of(keys[i])];
    std::unique_lock held_lock(s.mu);
    for (; i < keys.size() && &shards_[shard_of(keys[i])] == &s; ++i) take(s, held_lock, keys[i]);
  }
  g.owner_ = this;
  if (keys.size() == 1) {
    g.one_ = keys[0];
  } else {
    g.many_ = std::move(keys);
  }
  return g;
}

void DocLocks::unlock(std::span<const uint64_t> keys) noexcept {
  size_t i = 0;
  while (i < keys.size()) {
    Shard& s = shards_[shard_of(keys[i])];
    bool wake = false;
    {
      std::lock_guard held_lock(s.mu);
      for (; i < keys.size() && &shards_[shard_of(keys[i])] == &s; ++i) s.held.erase(keys[i]);
      // Read under the mutex that guards the counter, so a waiter already asleep is not missed.
      wake = s.waiting != 0;
    }
    if (wake) s.cv.notify_all();
  }
}

}  // namespace kelm::db
