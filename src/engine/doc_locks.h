// DocLocks: the write lock of each document, keyed by a 64-bit digest of its
// collection and id. Writers of one document take turns; writers of different
// documents never wait for each other (two documents whose digests collide
// share a turn, which costs time, never correctness).
//
// Thread safety: every member may be called from any thread. A key is held
// by at most one guard at a time. A guard that holds several keys took them
// in ascending order, and every caller takes its keys that way, so two
// holders can never wait for each other in a cycle.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelm::db {

class DocLocks {
 public:
  // The digest a document is locked under.
  static uint64_t key(std::string_view coll, std::string_view id);

  // Holds its keys until it is destroyed or released.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() noexcept;

   private:
    friend class DocLocks;
    DocLocks* owner_ = nullptr;
    uint64_t one_ = 0;            // the key of a single-document guard
    std::vector<uint64_t> many_;  // ascending, when the guard holds several
  };

  // Waits until the document is free and holds it.
  Guard lock(uint64_t key);
  // Holds every key given (duplicates allowed), taken in ascending order.
  Guard lock_all(std::vector<uint64_t> keys);

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<uint64_t> held;
    size_t waiting = 0;
  };
  // The top bits choose the shard, so the keys of a sorted list visit the
  // shards in order and one shard lock serves a run of them.
  static size_t shard_of(uint64_t key) { return static_cast<size_t>(key >> 58); }
  static void take(Shard& s, std::unique_lock<std::mutex>& held_lock, uint64_t key);
  void unlock(std::span<const uint64_t> keys) noexcept;

  std::array<Shard, kShards> shards_;
};

}  // namespace kelm::db
