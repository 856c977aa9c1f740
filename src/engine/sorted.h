// SortedIndexes: a database's secondary indexes, kept in memory only. For a
// pair (collection, top-level field) an index maps each value, in the value
// order (query/value_order.h), to the hashes of the nodes that hold it, in
// insertion order and each at most once. The write path keeps exactly one
// entry per live document.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/brief_mutex.h"
#include "common/sharded_map.h"
#include "query/value_order.h"

namespace kelm::sorted {

// The value order lives with the query code; the indexes key by it.
using query::compare_doubles;
using query::compare_values;
using query::number_as_double;
using query::OrderedValue;
using query::OrderedValueLess;
using query::value_rank;
using query::values_equal;

// The hashes listed under one value: insertion order, no duplicates. Small
// lists are scanned; a long list (a low-cardinality field) keeps a position
// map so that inserting and removing stay O(1).
class HashList {
 public:
  HashList() = default;
  HashList(HashList&&) noexcept = default;
  HashList& operator=(HashList&&) noexcept = default;

  // False when the hash was already listed.
  bool insert(std::string_view hash);
  // False when the hash was not listed.
  bool remove(std::string_view hash);
  bool contains(std::string_view hash) const;
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  template <typename F>
  void for_each(F&& f) const {
    for (const std::string& h : items_)
      if (!h.empty()) f(h);
  }
  // Calls f(hash) in order until it returns false; returns false when stopped.
  template <typename F>
  bool for_each_until(F&& f) const {
    for (const std::string& h : items_)
      if (!h.empty() && !f(h)) return false;
    return true;
  }

 private:
  static constexpr size_t kLinear = 16;
  void rebuild_positions();

  // Removed slots are left empty (a hash is never empty) while `positions_`
  // is in use, and compacted once they outnumber the live ones.
  std::vector<std::string> items_;
  std::unique_ptr<std::unordered_map<std::string, size_t, TextHash, TextEqual>> positions_;
  size_t live_ = 0;
};

// Thread safety: the registry is split into shards by (collection, field);
// each shard's reader-writer lock guards its map of indexes and their
// contents and is held for one operation on one index only, never while
// another shard lock is held or while anything is read from storage.
// `count_` only grows and is read without a lock. Which pairs and
// collections have an index is also published whole, as a set no one
// changes, on every registration: the write path asks that for each field it
// writes, and would otherwise meet the writers of the index on its lock.
class SortedIndexes {
 public:
  using Index = std::map<OrderedValue, HashList, OrderedValueLess>;

  SortedIndexes();
  SortedIndexes(const SortedIndexes&) = delete;
  SortedIndexes& operator=(const SortedIndexes&) = delete;

  bool has(std::string_view coll, std::string_view field) const;
  // Number of indexes in the registry. Indexes are never dropped, so a zero
  // here lets the write path skip reading a document's previous version.
  size_t count() const { return count_.load(std::memory_order_seq_cst); }

  // Whether any index exists on a field of `coll`.
  bool has_any(std::string_view coll) const;

  // Creates an empty index on the pair unless one exists (`register`).
  void register_index(std::string_view coll, std::string_view field);

  // Both do nothing when the pair has no index.
  void insert(std::string_view coll, std::string_view field, const boost::json::value& value,
              std::string_view hash);
  void remove(std::string_view coll, std::string_view field, const boost::json::value& value,
              std::string_view hash);

  // Hashes listed under the value (the key that compares equal), in stored
  // order; empty when the pair has no index or the key is absent.
  std::vector<std::string> lookup(std::string_view coll, std::string_view field,
                                  const boost::json::value& value) const;

  // Hashes of every key inside the bounds, keys ascending, each key's list in
  // stored order. A null bound leaves that side open; bounds that admit no
  // key give nothing.
  std::vector<std::string> range(std::string_view coll, std::string_view field,
                                 const boost::json::value* lower, const boost::json::value* upper,
                                 bool lower_inclusive, bool upper_inclusive) const;
  // The length `range` would return, without copying a hash.
  size_t range_len(std::string_view coll, std::string_view field, const boost::json::value* lower,
                   const boost::json::value* upper, bool lower_inclusive,
                   bool upper_inclusive) const;

  // The first k hashes of the index walked upward / downward; within one key
  // the hashes always come in insertion order.
  std::vector<std::string> top_k_asc(std::string_view coll, std::string_view field, size_t k) const;
  std::vector<std::string> top_k_desc(std::string_view coll, std::string_view field,
                                      size_t k) const;

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    // Every write to a collection with an index takes its lock exclusively;
    // under a plain reader-writer lock 40% of the writes of 16 connections
    // into one indexed collection slept on it.
    mutable BriefSharedMutex mu;
    std::unordered_map<TextPair, Index, TextHash, TextEqual> indexes;
  };

  Shard& shard(std::string_view coll, std::string_view field);
  const Shard& shard(std::string_view coll, std::string_view field) const;
  // Runs f(const Index&) under the shard's read lock; false when no index.
  template <typename F>
  bool read_index(std::string_view coll, std::string_view field, F&& f) const;
  template <typename F>
  void walk_range(const Index& index, const boost::json::value* lower,
                  const boost::json::value* upper, bool lower_inclusive, bool upper_inclusive,
                  F&& f) const;

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> count_{0};
  // The pairs that have an index and their collections, as published last.
  struct Registered {
    std::unordered_set<TextPair, TextHash, TextEqual> pairs;
    std::unordered_set<std::string, TextHash, TextEqual> colls;
  };
  std::atomic<const Registered*> registered_;
  // Every version published, kept since a reader may still hold any of
  // them; one per index ever made. Under `registry_mu_`.
  std::mutex registry_mu_;
  std::vector<std::unique_ptr<const Registered>> versions_;
};

}  // namespace kelm::sorted
