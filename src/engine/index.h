// IdIndex: (collection, document id) -> hash of the document's current node.
// A Db keeps two: its live ids and its graveyard of deleted ids. Every index
// answers from memory: each collection's ids in a few ordered shards of their
// own, so listing the first n ids of one collection costs about n + log(size)
// whatever the other collections hold. An index kept in files also has one
// small leaf file per entry, root/<collection>/id/<shard>/<leaf>: they are
// read once, when the index is opened, and written by the flush, which writes
// each id changed since the last flush once, in place, in parallel. Requests
// never open a leaf. Leaves are trusted only after a clean stop; any other
// stop makes the next opening rebuild the index from the stored objects (see
// the database's start-up scan). Another process sharing the folder sees this
// one's changes only after reopening it.
//
// A document hash is kept as its 32 bytes, not its 64 hex digits: the map of
// a large database is mostly hashes.
//
// Thread safety: `write_buf_` and the shards of `mem_` each sit behind their
// own reader-writer lock; get, set, remove and list_ids may run from any
// thread at any time. Flushes of one index are serialised by `flush_mu_`, so
// an older value can never land on a leaf after a newer one; writers are
// never blocked by a flush.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "common/sharded_map.h"
#include "engine/options.h"

namespace kelm::index {

inline constexpr size_t kMaxLeafName = 255;

// The shard folder of an id: low 8 bits of FNV-1a-32 of its bytes, two
// lowercase hex digits ("abc" -> "0b").
std::string shard_of(std::string_view id);
// The leaf file name of an id: [0-9A-Za-z._-] kept, other bytes %XX. The
// names ".", ".." and a final ".tmp" are escaped too, so every id has a
// real leaf that list_ids decodes back.
std::string leaf_name(std::string_view id);
// leaf_name(id).size(), without building the name.
size_t leaf_name_size(std::string_view id);
// Decodes a leaf name ("%" + two hex digits of either case -> byte).
std::string decode_leaf_name(std::string_view name);

// Throws kelm::Error for an id that can have no leaf at all (empty, or a
// leaf name over 255 bytes). Write paths call it before taking a sequence
// number, for document ids and for every other text used as an id.
void check_id(std::string_view id);

// How many leaf files this process has read, for tests that check a path
// reads none.
uint64_t leaf_reads();

// One value of an index as it is kept in memory: a node hash (64 lowercase
// hex digits) as its 32 bytes, any other text (a graveyard's list of
// tombstones, a hand-written leaf) as that text, so that reading it back
// gives exactly what was stored.
class Value {
 public:
  using Raw = hex::Hash32;

  Value() = default;
  explicit Value(std::string_view text);
  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  // The hash's bytes, or null for a value kept as text.
  const Raw* raw() const { return text_ ? nullptr : &raw_; }
  // The value as it was stored.
  std::string text() const;
  // The same written into `buf` when it is a hash (64 digits, no
  // allocation); otherwise a view of the kept text.
  std::string_view text(std::array<char, 64>& buf) const;

 private:
  Raw raw_{};
  std::unique_ptr<std::string> text_;
};

class IdIndex {
 public:
  // Rooted at <folder>/indexes, which is created (with parents); every leaf
  // under it is read. `backlog_limit` is the hard bound on pending leaves
  // (see over_backlog_limit).
  static IdIndex open(const std::filesystem::path& folder,
                      size_t backlog_limit = db::kDefaultLeafBacklogLimit);
  static IdIndex in_memory();

  IdIndex(IdIndex&&) noexcept = default;
  IdIndex& operator=(IdIndex&&) noexcept = default;

  std::optional<std::string> get(std::string_view coll, std::string_view id) const;
  // get for many pairs: out[i] is get(pairs[i]). Each shard of the map is
  // read-locked once for all of its pairs, as set_all writes them.
  std::vector<std::optional<std::string>> get_all(std::span<const TextPairView> pairs) const;
  void set(std::string_view coll, std::string_view id, std::string_view hash) const;
  void remove(std::string_view coll, std::string_view id) const;
  // The same as set for each entry in order (a pair given twice ends with
  // its later hash), for a batch: each shard of the map is locked once for
  // all of its entries, not once per entry, so that the tasks of one batch
  // and concurrent batches do not queue on the shards' locks entry by entry.
  struct Set {
    std::string_view coll, id, hash;
  };
  void set_all(std::span<const Set> entries) const;
  // Where a listing starts: after `id`, or at it when `inclusive`.
  struct From {
    std::string_view id;
    bool inclusive = false;
  };

  // Ids of a collection, ascending bytewise, without duplicates; with a
  // limit, only the first `limit` of them; with `from`, only those past it.
  // The cost follows `limit`, not the collection's size.
  std::vector<std::string> list_ids(std::string_view coll, size_t limit = SIZE_MAX,
                                    std::optional<From> from = std::nullopt) const;

  // The same ids with their values, read in one pass, so that a read in id
  // order needs no look-up per id.
  struct Entry {
    std::string id;
    Value value;
  };
  std::vector<Entry> list_entries(std::string_view coll, size_t limit = SIZE_MAX,
                                  std::optional<From> from = std::nullopt) const;

  // Calls fn(part, value) for every value of a collection. The collection's
  // ids are split into kValueParts parts, each read under its own lock; the
  // parts are visited in parallel, the values of one part one at a time, in
  // no particular order, each part's after begin(part, number of values).
  // For passes over every name an index holds.
  static constexpr size_t kValueParts = 16;
  void visit_values(std::string_view coll,
                    const std::function<void(size_t part, size_t count)>& begin,
                    const std::function<void(size_t part, const Value&)>& fn) const;

  // Writes pending entries to their leaves; throws the first failure
  // ("id-index leaf <coll>/<id>: <error>"); failed entries stay pending.
  // `periodic`: the once-a-second flush, which nobody waits for. When it
  // starts with the backlog below the early-flush mark it writes on two
  // threads at most (creating files on many threads at once mostly spins on
  // the file system's own locks, taking processors from the requests), until
  // writers bring the backlog to the hard bound meanwhile.
  void try_flush_write_buf(bool periodic = false) const;

  // True when the index holds nothing yet: no collection folder under the
  // root and no pending set (file-less: an empty map).
  bool is_empty() const;
  size_t pending() const { return write_buf_->size(); }

  // Past half the hard bound every change calls the backlog hook, so that
  // the owner can flush early and a clean stop has little left to write.
  void set_backlog_hook(std::function<void()> hook) const { *backlog_hook_ = std::move(hook); }
  // The hard bound: at this many pending leaves a writer flushes them itself
  // (flush_backlog) before it answers, so the backlog cannot outgrow the
  // flush however fast writes arrive.
  size_t backlog_limit() const { return backlog_limit_; }
  bool over_backlog_limit() const {
    return files_ && backlog_->load(std::memory_order_relaxed) >= backlog_limit_;
  }
  // try_flush_write_buf when the backlog is still at its hard bound once
  // this caller's turn to flush comes; otherwise nothing.
  void flush_backlog() const;

  bool is_memory() const { return !files_; }
  const std::filesystem::path& root() const { return root_; }

  // Tests only: runs between a flush's leaf writes and its buffer clean-up,
  // to place a concurrent change exactly there.
  void set_flush_hook_for_test(std::function<void()> hook) const { *flush_hook_ = std::move(hook); }
  std::filesystem::path path(std::string_view coll, std::string_view id) const;
  std::filesystem::path raw_path(std::string_view coll, std::string_view id) const;

 private:
  using Key = TextPair;
  using Buffer = ShardedMap<Key, std::optional<std::string>, TextHash, TextEqual>;
  struct Mem;  // the file-less index: per collection, ordered shards

  IdIndex() = default;
  void load_leaves();
  // The flush itself; the caller holds `flush_mu_`.
  void flush_locked(bool calm = false) const;
  // The backlog at which changes call the backlog hook: half the hard bound.
  size_t early_flush_at() const { return backlog_limit_ / 2; }

  std::filesystem::path root_;
  bool files_ = false;
  size_t backlog_limit_ = db::kDefaultLeafBacklogLimit;
  std::shared_ptr<Mem> mem_;
  std::shared_ptr<Buffer> write_buf_;
  std::shared_ptr<std::mutex> flush_mu_;
  std::shared_ptr<std::function<void()>> flush_hook_;
  std::shared_ptr<std::function<void()>> backlog_hook_;
  // Entries in `write_buf_`, kept beside it so that writers need not count.
  std::shared_ptr<std::atomic<size_t>> backlog_;
  void add_pending(std::string_view coll, std::string_view id,
                   std::optional<std::string> value) const;
  // Counts `added` new entries of the buffer and calls the backlog hook
  // once the backlog has reached the early-flush mark.
  void count_pending(size_t added) const;
};

}  // namespace kelm::index
