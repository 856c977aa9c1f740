// Db: one open database — its object store, id indexes, sorted indexes, graph
// store and the counters that every write shares (sequence number, head digest,
// tips) — together with its opening from a folder and the write path.
//
// Thread safety: a Db is shared by reference count among request handlers,
// query languages and its own background threads; nothing locks it as a whole.
// - next_seq_, dirty_ and ready_ are atomics.
// - Writes fold into the head and move the tips one at a time under fold_mu_,
//   which also guards head_. Readers read the head from head_shown_ without a
//   lock; tip_entry_ sits behind its own reader-writer lock, which only the
//   folding writer and the openings take exclusively.
// - coll_tips_, by_seq_ and collection_set_ are sharded concurrent maps.
// - Writers of one (collection, id) are serialised by that document's own
//   lock (`doc_locks_`), so the prev chain of a document never forks and its
//   current version always holds its highest sequence number; writers of
//   different documents never wait for each other. A batch holds all its
//   documents at once, taken in one global order. Collection registration is
//   serialised per name by `coll_locks_`, taken before any document lock,
//   never while one is held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/brief_mutex.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/rw_locked.h"
#include "common/seq_locked.h"
#include "common/sharded_map.h"
#include "engine/doc_locks.h"
#include "engine/graph.h"
#include "engine/index.h"
#include "engine/lock_file.h"
#include "engine/node.h"
#include "engine/options.h"
#include "engine/root.h"
#include "engine/seal.h"
#include "engine/seqmap.h"
#include "engine/sorted.h"
#include "engine/store.h"

namespace kelm::db {
class Db;
}
namespace kelm::manifest {
struct Manifest;
Manifest snapshot(const db::Db& db);
void tick(db::Db& db);
}  // namespace kelm::manifest
namespace kelm::scan {
void run(db::Db& db);
}

namespace kelm::db {

// The engine's own collections.
inline constexpr std::string_view kCollections = "_kelm.collections";
inline constexpr std::string_view kRoots = "_kelm.roots";
inline constexpr std::string_view kMeta = "_kelm.meta";
inline constexpr std::string_view kMemoryDir = ":memory:";

// What a write refused while the start-up scan runs throws: writing then would
// hand out sequence numbers the scan is about to assign again.
class NotReady : public Error {
 public:
  NotReady();
};

// (sequence number, hash) of a newest node.
struct TipEntry {
  uint64_t seq = 0;
  std::string hash;
};

// A database's next sequence number and its head, read together.
struct Position {
  uint64_t next_seq = 0;
  std::string head;  // 64 hex digits, or empty before the first node
};

// The sequence numbers the sequence map holds: the smallest, the largest and
// how many; all zero when it is empty.
struct SeqMapExtent {
  uint64_t min = 0;
  uint64_t max = 0;
  uint64_t count = 0;
};

// One item of a batch write.
struct PutItem {
  std::string coll;
  std::string id;
  json::value data;
  std::vector<std::string> caused_by;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_to;
};

class Db {
  struct Private {};

 public:
  // Opens (creating when missing) the database folder `dir`. Folder layout:
  // LOCK, MANIFEST, objects/ (or objects/segments/), indexes/,
  // graveyard/indexes/, graph/. Unless the MANIFEST gives a warm start the
  // Db is not ready; the caller then runs start_cold_scan.
  static std::shared_ptr<Db> open(const std::filesystem::path& dir, const Options& options = {},
                                  std::optional<store::Dek> dek = std::nullopt);
  // A database without files, ready at once; everything dies with it.
  static std::shared_ptr<Db> in_memory(const Options& options = {});

  Db(Private, LockFile lock, store::ObjectStore store, index::IdIndex ids, index::IdIndex graveyard,
     graph::GraphStore graph, std::filesystem::path dir);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // ---- The parts of the database ----
  // The object store: every node by its hash.
  store::ObjectStore& store() { return store_; }
  const store::ObjectStore& store() const { return store_; }
  // Live documents: (coll, id) -> current hash.
  index::IdIndex& ids() { return ids_; }
  const index::IdIndex& ids() const { return ids_; }
  // Deleted documents: (coll, id) -> tombstone hash.
  index::IdIndex& graveyard() { return graveyard_; }
  const index::IdIndex& graveyard() const { return graveyard_; }
  // Reads every stored object back, as ObjectStore::verify_all does, and
  // adds (false, hash) for each node that the id index or the graveyard names
  // but no store holds. The names are taken before the objects are listed,
  // and a node is stored before it is named, so a write racing the pass is
  // never taken for a loss.
  std::vector<std::pair<bool, std::string>> verify_all() const;
  sorted::SortedIndexes& sorted() { return sorted_; }
  const sorted::SortedIndexes& sorted() const { return sorted_; }
  graph::GraphStore& graph() { return graph_; }
  const graph::GraphStore& graph() const { return graph_; }

  // ---- Where the database stands ----
  const std::filesystem::path& dir() const { return dir_; }  // ":memory:" without files
  bool is_memory() const { return dir_ == kMemoryDir; }
  // False while the start-up scan runs.
  bool is_ready() const { return ready_.load(std::memory_order_acquire); }
  // The head and then the next sequence number, so the head never covers a
  // write numbered at or above `next_seq`.
  Position position() const;
  // The next sequence number alone, for callers that do not show the head.
  uint64_t next_seq() const { return next_seq_.load(std::memory_order_acquire); }
  // What the sequence map covers right now.
  SeqMapExtent seq_map_extent() const;
  // Whether writing `bytes` more could fill the active segment, so that the
  // append would seal it and start the next one in the writing thread.
  // Always false without segments.
  bool write_may_seal(uint64_t bytes) const;

  // ---- Write path (write.cpp) ----
  // put, put_batch, del and put_unchecked throw NotReady while the start-up
  // scan runs.

  // Checks the collection name and the causes, registers the collection on
  // its first write, then writes the document's next version.
  store::Node put(std::string_view coll, std::string_view id, json::value data,
                  std::vector<std::string> caused_by = {},
                  std::optional<std::string> valid_from = std::nullopt,
                  std::optional<std::string> valid_to = std::nullopt);
  // The same without name rules or registration (engine collections).
  store::Node put_unchecked(std::string_view coll, std::string_view id, json::value data,
                            std::vector<std::string> caused_by = {},
                            std::optional<std::string> valid_from = std::nullopt,
                            std::optional<std::string> valid_to = std::nullopt);
  // Writes every item with one block of consecutive sequence numbers and one
  // timestamp; returns the nodes in item order. Items naming the same
  // (collection, id) apply in order: each one's prev is the item before it.
  std::vector<store::Node> put_batch(std::vector<PutItem> items);
  // Writes the document's next version from its current one while holding
  // the document, so that concurrent read-modify-writes of one document never
  // lose each other's changes. `change` gets the current version and returns
  // the new data. None (nothing written) when the document has no current
  // version; a current version that cannot be read throws.
  std::optional<store::Node> update(std::string_view coll, std::string_view id,
                                    const std::function<json::value(store::Node&)>& change);
  // Db::delete: writes a tombstone for the current version. False (and
  // nothing written) when the document has no current version.
  bool del(std::string_view coll, std::string_view id);

  // Live collection names, ascending bytewise.
  std::vector<std::string> collections() const;
  std::optional<std::string> get_hash_by_seq(uint64_t seq) const;
  // Newest node of the database / of one collection; nothing when unknown or
  // unreadable.
  std::optional<store::Node> tip() const;
  std::optional<store::Node> tip_collection(std::string_view coll) const;

  // The head after folding (seq, hash) into `head`.
  static std::string fold_head(std::string_view head, uint64_t seq, std::string_view hash);
  // The same, replacing `head`, without a temporary copy.
  static void fold_head_in_place(std::string& head, uint64_t seq, std::string_view hash);

  // ---- Recovery: db_checkpoint.cpp, db.cpp, scan.cpp, migrate.cpp ----

  // Rewrites MANIFEST through MANIFEST.tmp and a rename; throws the I/O error.
  // Rewrites of one database never overlap (`manifest_mu_`).
  void try_flush_manifest();
  // Rewrites MANIFEST when the head moved since the last call; logs failures.
  void flush_manifest_if_dirty();
  // Flushes both id-index buffers, syncs the active segment and rewrites
  // MANIFEST; attempts every step, then throws the first failure.
  void try_flush_all();

  // Background work runs on threads the Db owns, each started at most once.
  // The release of the last reference stops the ticker, waits for a scan in
  // progress to end, then flushes.
  // The thread that flushes this database every interval until it is
  // released or dropped.
  static void start_manifest_ticker(std::shared_ptr<Db> db, uint32_t interval_ms = 1000);
  // Starts the background scan when the Db is not ready; returns at once. A
  // drop cuts the scan short.
  static void start_cold_scan(std::shared_ptr<Db> db);

  // Marks the database dropped: waits for file work in flight, and from then
  // on no flush, ticker or scan of this instance touches its folder again.
  // Call before the folder is removed.
  void mark_dropped();
  bool is_dropped() const { return dropped_.load(std::memory_order_acquire); }
  // Keeps mark_dropped() waiting while alive. It does not own the lock when
  // the database is already dropped: the caller must then leave the files alone.
  std::shared_lock<std::shared_mutex> hold_files() const;
  // ---- end Recovery ----

  // ---- Reads: db_history.cpp, db_sorted.cpp, links.cpp, db_roots.cpp ----
  // None of the reads takes a database-wide lock or fails: an object that
  // cannot be read counts as absent. A read that overlaps writes may see some
  // of them; every node it returns is a complete, verified version.

  // The node stored under `hash`, or nothing when it cannot be read.
  std::optional<store::Node> read_node(std::string_view hash) const;
  // The same, shared with the node cache rather than copied out of it; null
  // when it cannot be read.
  std::shared_ptr<const store::Node> read_shared(std::string_view hash) const;
  std::shared_ptr<const store::Node> read_shared(const hex::Hash32& hash) const;
  // How many nodes read_node and read_shared were asked for on the calling
  // thread, over every database: for tests that bound what a path reads.
  static uint64_t nodes_read_on_this_thread();
  // The document's version as of sequence number `seq` (the newest with seq
  // at most `seq`), falling back to the deleted version's chain.
  std::optional<store::Node> get_as_of(std::string_view coll, std::string_view id,
                                       uint64_t seq) const;
  // The newest node of the prev chain starting at `hash` with seq <= `seq`.
  std::optional<store::Node> walk_back_to(std::string_view hash, uint64_t seq) const;
  // Live and deleted ids of a collection, ascending bytewise, each once.
  std::vector<std::string> list_ids_including_deleted(std::string_view coll) const;
  // The sequence number below which past states are not promised; 0 unless
  // `_kelm.meta/history_floor` holds {"floor": <u64>}.
  uint64_t history_floor() const;
  // Current nodes of a collection's live documents, ascending by id.
  std::vector<store::Node> list(std::string_view coll) const;
  // Nothing when (coll, field) has no sorted index; otherwise the nodes
  // listed under any of the values, in value order, each node once.
  std::optional<std::vector<store::Node>> index_lookup(std::string_view coll,
                                                       std::string_view field,
                                                       std::span<const json::value> values) const;
  // Nothing without an index; otherwise the nodes whose key lies inside the
  // bounds (a null bound is open), in key order.
  std::optional<std::vector<store::Node>> range_scan(std::string_view coll, std::string_view field,
                                                     const json::value* lower,
                                                     const json::value* upper, bool lower_inclusive,
                                                     bool upper_inclusive) const;
  // At most k current nodes ordered by the field's value. Through the index
  // when there is one (documents without the field are then absent);
  // otherwise by sorting the whole collection, a missing field sorting as null
  // and ties kept in id order.
  std::vector<store::Node> order_by_asc(std::string_view coll, std::string_view field,
                                        size_t k) const;
  std::vector<store::Node> order_by_desc(std::string_view coll, std::string_view field,
                                         size_t k) const;
  // Registers a sorted index on (coll, field) and fills it from the current
  // documents; an existing index only gains missing entries. Never fails.
  void create_sorted_index(std::string_view coll, std::string_view field);

  // Writes the link document `frm|rel|to` into `__links__` after checking
  // that both ends ("coll:id") exist. Throws with the message for the client.
  store::Node link(std::string_view frm, std::string_view rel, std::string_view to);
  // Current nodes that the links of `from` ("coll:id") under `relation`
  // point to, in link-id order, one per link.
  std::vector<store::Node> neighbors(std::string_view from, std::string_view relation) const;

  // The state root of the current content: live collections and documents.
  // Throws kelm::Error("NaN cannot be committed to a state root").
  root::StateRoot current_state_root() const;
  // The state root of the content as of `seq`; throws like current_state_root.
  root::StateRoot state_root_as_of(uint64_t seq) const;
  // Computes the root as of `seq` and stores it as `_kelm.roots/<20 digits>`.
  // Throws "compute root at seq {}: {}" or the store's error.
  root::RootRecord create_root_at(uint64_t seq);
  // The readable root records, ascending by sequence number.
  std::vector<root::RootRecord> list_roots() const;
  // ---- end Reads ----

 private:
  // The cold scan and the MANIFEST code restore and save the counters below.
  friend void scan::run(Db& db);
  friend manifest::Manifest manifest::snapshot(const Db& db);
  friend void manifest::tick(Db& db);
  // Tests reach the counters and flags through tests/support/db_internals.h.
  friend class DbInternals;

  // ---- Steps of opening, writing and releasing that callers never take
  // on their own ----
  // Replaces the head (an opening's); takes fold_mu_.
  void set_head(std::string head);
  // The head; lock-free unless it is not 64 digits or empty.
  std::string head() const;
  // Publishes head_ to readers; the caller holds fold_mu_.
  void show_head_locked();
  // Folds one written node into the head, the tips and the dirty flag.
  void update_head(std::string_view coll, uint64_t seq, std::string_view hash);
  // The same for a batch's nodes, in their order: each lock taken once, each
  // collection's tip set once.
  void update_heads(const std::vector<store::Node>& nodes);
  void ensure_collection(std::string_view coll);
  void write_collection_record(std::string_view coll);
  // Holds the write lock of one document for as long as the guard lives, so
  // that work outside the write path (an index fill) can see a document's
  // current version without a write slipping in between.
  DocLocks::Guard lock_document(std::string_view coll, std::string_view id);
  // Wall clock as seconds since the Unix epoch (0 before it).
  static double now_ts();
  // Opening steps, run by open() in this order once the Db is assembled:
  // migrate_v1() (only does something when the folder holds a version-1
  // log.aof), then warm_start(), which restores the counters from MANIFEST or
  // leaves the Db not ready for the cold scan.
  void migrate_v1();
  void warm_start();
  // What the release of the last reference does once the background threads
  // have stopped. After a clean flush it also records that this run stopped
  // cleanly.
  void release_flush() noexcept;

  static constexpr size_t kCollStripes = 64;

  // The write of one checked document: takes its lock, writes it, then
  // settles the leaf backlog.
  store::Node write_checked(std::string_view coll, std::string_view id, json::value data,
                            std::vector<std::string> caused_by,
                            std::optional<std::string> valid_from,
                            std::optional<std::string> valid_to);
  // The write of one document's next version; the caller holds its lock.
  store::Node write_locked(std::string_view coll, std::string_view id, json::value data,
                           std::vector<std::string> caused_by,
                           std::optional<std::string> valid_from,
                           std::optional<std::string> valid_to);
  // Flushes an id index whose pending leaves reached its hard bound. Every
  // write calls it once its documents are released and before it returns, so
  // the backlog stays bounded without a document being held over disk work.
  void settle_leaf_backlog() noexcept;
  // Removes the sorted entries of the version `prev_hash` of a document of `coll`.
  void unindex_version(std::string_view coll, std::string_view prev_hash);
  void index_version(std::string_view coll, const json::value& data, std::string_view hash);
  void check_ready() const;
  // Refuses a write while not ready or once dropped; the guard it returns
  // keeps the folder from being dropped under the write. Never nested.
  std::shared_lock<std::shared_mutex> begin_write() const;
  // MANIFEST rewrites; the caller holds hold_files().
  void rewrite_manifest_held();
  void flush_manifest_if_dirty_held();
  // Stops the ticker, then waits for it and for the scan.
  void stop_background() noexcept;

  // Declared first, so that the LOCK file is released last.
  LockFile lock_file_;
  store::ObjectStore store_;
  index::IdIndex ids_;
  index::IdIndex graveyard_;
  sorted::SortedIndexes sorted_;
  graph::GraphStore graph_;
  std::filesystem::path dir_;

  // The counters every write shares.
  std::atomic<uint64_t> next_seq_{0};
  // The head as the folding writer keeps it: 64 hex digits, or empty before
  // the first node (a MANIFEST written by hand may hold other text).
  std::string head_;
  // The same as every request that answers a position reads it. A head that
  // is not 64 digits or empty (only ever one read from a MANIFEST, until the
  // next write folds it) is read from head_ under fold_mu_ instead.
  struct ShownHead {
    bool fits = true;
    uint8_t size = 0;
    std::array<char, 64> digits{};
  };
  SeqLocked<ShownHead> head_shown_;
  RwLocked<TipEntry> tip_entry_;
  ShardedMap<std::string, TipEntry, TextHash, TextEqual> coll_tips_;
  // Taken around a write's fold into the head and tips. Every write folds,
  // and reader-writer locks degrade badly when many writers contend for them
  // at once: at 16 connections writing one collection, waiting on those three
  // locks took over a third of the daemon's time. Writers queue here instead,
  // spinning briefly, and then take the tip locks uncontended. Nothing under
  // it waits for a reader: the head is shown through head_shown_, since a
  // folding writer that waited for the head's readers held every other
  // writer up behind it.
  mutable BriefMutex fold_mu_;
  seqmap::SeqMap by_seq_;  // sequence number -> hash
  ShardedSet<std::string, TextHash, TextEqual> collection_set_;
  std::atomic<bool> dirty_{false};  // the head moved since the last MANIFEST rewrite

  std::atomic<bool> ready_{false};
  std::atomic<bool> dropped_{false};
  // Set by warm_start() when the last run did not stop cleanly: the cold scan
  // then rebuilds the id indexes from the objects instead of trusting them.
  std::atomic<bool> rebuild_ids_{false};
  mutable std::shared_mutex files_mu_;  // shared: file work; exclusive: mark_dropped
  std::mutex manifest_mu_;              // one MANIFEST rewrite at a time

  // The background threads. They use this Db without holding a reference,
  // so ~Db joins them first; background_mu_ guards the two threads and the
  // ticker's wait.
  std::mutex background_mu_;
  std::condition_variable background_cv_;
  bool stopping_ = false;
  // Set when an id index has many leaves to write: the ticker flushes at
  // once rather than at its next tick.
  std::atomic<bool> flush_soon_{false};
  std::thread ticker_;
  std::thread scanner_;

  DocLocks doc_locks_;
  std::array<std::mutex, kCollStripes> coll_locks_;
};

}  // namespace kelm::db
