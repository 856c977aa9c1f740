// NodeCache: decoded nodes of one database, keyed by their hash, bounded in
// bytes. Stored objects never change under their hash, so an entry can never
// be stale; it only ages out, oldest first, except that one read since its
// last turn gets another (second chance).
//
// Thread safety: every operation may run on many threads at once; each of
// the cache's shards has its own lock, shared by lookups and held alone only
// for an insert. In front of the shards each thread keeps a small table of
// the small nodes it read last, with references counted apart from the
// shared ones: many threads reading the same few nodes then write to no
// memory they share (a shared lock and a shared reference count would move
// between their processors on every read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/hex.h"
#include "engine/node.h"

namespace kelm::store {

// About the bytes a decoded node holds in memory: what a statement's memory
// budget charges for holding it, and the cache's measure of its share. A node
// the store cached was measured when it was read, and answers from that.
size_t node_bytes(const Node& node);

class NodeCache {
 public:
  // At most about `capacity` bytes of nodes (as estimated by node_bytes,
  // with the cache's own entry on top);
  // 0 keeps nothing.
  explicit NodeCache(size_t capacity);
  ~NodeCache();
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // The node stored under `hash` (its 64 digits or its 32 bytes), or null.
  // A node still in this thread's table is found there even after the
  // shards let it go.
  std::shared_ptr<const Node> get(std::string_view hash) const;
  std::shared_ptr<const Node> get(const hex::Hash32& hash) const;
  // Keeps `node` under its hash unless it is there already, is larger than a
  // shard's share of the capacity, or its hash is not 64 lowercase digits.
  // `bytes` is what the node counts for, entry_bytes as a rule.
  void put(std::shared_ptr<const Node> node, size_t bytes) const;

  size_t capacity() const { return capacity_; }
  // Bytes held now, as estimated at insertion, and the nodes held.
  size_t used() const;
  size_t size() const;

  // What one entry costs the cache: the node and the entry around it.
  static size_t entry_bytes(const Node& node);

  // Whether `node` came from a thread's table. Its use_count() then counts
  // that table's references alone, never the node's other holders.
  static bool from_thread_table(const std::shared_ptr<const Node>& node);
  // Entries of a thread's table, and the largest node (in entry_bytes) it
  // keeps: a thread holds at most this many times this many bytes there.
  static constexpr size_t kThreadSlots = 256;
  static constexpr size_t kThreadMaxEntryBytes = 4096;

 private:
  struct Shard;
  // Names this cache in the threads' tables; never reused.
  const uint64_t id_;
  size_t capacity_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace kelm::store
