#include "engine/scan.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/sharded_map.h"
#include "engine/db.h"
#include "engine/history.h"
#include "engine/index.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/segment.h"
#include "engine/store.h"

namespace kelm::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTombstonePrefix = "_del_";

// What the scan keeps of one listed object once it has been read: enough for
// the tips and the id-index rebuild, not the document itself.
struct Scanned {
  bool ok = false;
  bool tombstone = false;
  uint64_t seq = 0;
  std::string coll;
  // The document the node is a version of: its id, or for a tombstone the
  // id it deleted. Filled only when the id indexes are rebuilt.
  std::string doc_id;
};

// The newest node of one (collection, document id), by position in the list.
struct Newest {
  uint64_t seq = 0;
  size_t pos = 0;
  bool tombstone = false;
};

using DocMap = std::unordered_map<TextPair, Newest, TextHash, TextEqual>;

// Keeps the node at `pos` when it is newer than what `map` holds for `key`;
// on equal sequence numbers the node met first stays.
void keep_newest(DocMap& map, const std::string& coll, const std::string& id, const Scanned& s,
                 size_t pos) {
  auto [it, inserted] = map.try_emplace(TextPair(coll, id), Newest{s.seq, pos, s.tombstone});
  if (!inserted && s.seq > it->second.seq) it->second = Newest{s.seq, pos, s.tombstone};
}

// Whether (coll, id) may become an index entry at all: both end up in a path.
bool indexable(std::string_view coll, std::string_view id) {
  if (!names::is_valid_name(coll)) return false;
  try {
    index::check_id(id);
  } catch (const Error&) {
    return false;
  }
  return true;
}

// The collections an on-disk index has folders for.
std::vector<std::string> indexed_collections(const index::IdIndex& idx) {
  std::vector<std::string> out;
  if (idx.is_memory()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(idx.root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (names::is_valid_name(name)) out.push_back(std::move(name));
  }
  return out;
}

using Wanted = std::unordered_map<TextPair, std::string, TextHash, TextEqual>;

// Makes `idx` hold `want` ((coll, id) -> hash). When `trusted_empty` the index
// is known to hold nothing, so existing entries are not looked at. Otherwise
// an entry missing from `want` is removed when a readable node exists for its
// key (it was deleted or superseded) or when its hash names no stored object
// at all (its write never landed); an entry naming an object that is stored
// but could not be read (a wrong data key, a damaged file) is kept, so that
// one bad opening does not wipe the index.
void rebuild_index(const index::IdIndex& idx, const Wanted& want, const DocMap& known,
                   const std::unordered_set<std::string_view>& listed, bool trusted_empty) {
  if (!trusted_empty) {
    for (const std::string& coll : indexed_collections(idx)) {
      for (const std::string& id : idx.list_ids(coll)) {
        TextPairView key(coll, id);
        if (want.find(key) != want.end()) continue;
        if (known.find(key) == known.end()) {
          // A graveyard entry lists several hashes; the newest stands for it.
          std::optional<std::string> current = idx.get(coll, id);
          if (current) {
            std::vector<std::string_view> first = db::tombstones(*current);
            if (!first.empty() && listed.count(first.front()) != 0) continue;
          }
        }
        idx.remove(coll, id);
      }
    }
  }
  for (const auto& [key, hash] : want) {
    if (!trusted_empty) {
      std::optional<std::string> current = idx.get(key.first, key.second);
      if (current && *current == hash) continue;
    }
    idx.set(key.first, key.second, hash);
  }
}

void flush_rebuilt(const index::IdIndex& idx) {
  try {
    idx.try_flush_write_buf();
  } catch (const std::exception& e) {
    fmt::print(stderr, "kelm: id-index rebuild flush failed: {}\n", e.what());
  }
}

// Sorted indexes can be created while the scan runs (index creation does not
// wait for it). Once the id index is complete, make every such index hold
// exactly the current versions: add current ones, drop any other version an
// early fill may have entered from a stale id index.
void settle_sorted_indexes(db::Db& db, const std::vector<std::string>& hashes,
                           const std::vector<Scanned>& scanned) {
  if (db.sorted().count() == 0) return;
  for (size_t pos = 0; pos < scanned.size(); ++pos) {
    const Scanned& s = scanned[pos];
    if (!s.ok || !db.sorted().has_any(s.coll)) continue;
    store::Node node;
    try {
      node = db.store().read(hashes[pos]);
    } catch (const std::exception&) {
      continue;
    }
    if (!node.data.is_object()) continue;
    std::optional<std::string> current = db.ids().get(node.coll, node.id);
    bool is_current = current && *current == hashes[pos];
    for (const auto& kv : node.data.get_object()) {
      if (!db.sorted().has(node.coll, kv.key())) continue;
      if (is_current) {
        db.sorted().insert(node.coll, kv.key(), kv.value(), hashes[pos]);
      } else {
        db.sorted().remove(node.coll, kv.key(), kv.value(), hashes[pos]);
      }
    }
  }
}

// Rebuilds Db.ids (and the graveyard) from the nodes read. A document whose
// newest node is a tombstone is not live: it goes to the graveyard, which
// maps every deleted id to its newest tombstone. Returns the live count.
size_t rebuild_id_indexes(db::Db& db, const std::vector<std::string>& hashes,
                          const std::vector<Scanned>& scanned, bool forced, bool ids_empty,
                          bool graveyard_empty) {
  DocMap docs;
  docs.reserve(scanned.size());
  DocMap tombs;
  // Every tombstone of a document, for the graveyard's list of its lives.
  std::unordered_map<TextPair, std::vector<std::pair<uint64_t, size_t>>, TextHash, TextEqual> lives;
  for (size_t pos = 0; pos < scanned.size(); ++pos) {
    const Scanned& s = scanned[pos];
    if (!s.ok) continue;
    keep_newest(docs, s.coll, s.doc_id, s, pos);
    if (s.tombstone) {
      keep_newest(tombs, s.coll, s.doc_id, s, pos);
      lives[TextPair(s.coll, s.doc_id)].emplace_back(s.seq, pos);
    }
  }
  std::unordered_set<std::string_view> listed;
  if (forced) listed.insert(hashes.begin(), hashes.end());

  Wanted live;
  live.reserve(docs.size());
  for (const auto& [key, n] : docs) {
    if (n.tombstone || !indexable(key.first, key.second)) continue;
    live.emplace(key, hashes[n.pos]);
  }
  size_t live_count = live.size();
  rebuild_index(db.ids(), live, docs, listed, ids_empty);
  live.clear();

  if (forced || graveyard_empty) {
    Wanted deleted;
    for (auto& [key, found] : lives) {
      if (!indexable(key.first, key.second)) continue;
      // Oldest first, as the deletes added them.
      std::sort(found.begin(), found.end());
      std::optional<std::string> entry;
      for (const auto& [seq, pos] : found) entry = db::add_tombstone(hashes[pos], entry);
      deleted.emplace(key, std::move(*entry));
    }
    rebuild_index(db.graveyard(), deleted, tombs, listed, graveyard_empty);
  }
  return live_count;
}

void print_progress(size_t i, size_t n, std::chrono::steady_clock::time_point start) {
  float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  float rate = static_cast<float>(i) / elapsed;
  float eta = static_cast<float>(n - i) / rate;
  fmt::print(stderr, "\r  [kelmd]   {:>3}%  {:>8} / {:>8}  ({:>8.0f}/s  eta {:.0f}s)   ",
             i * 100 / n, i, n, rate, eta);
}

// What the scan keeps of every listed object. The store reads the objects in
// parallel; each one is handled by the worker that read it: the progress
// line of its position, then the decode, then what the scan keeps of the
// node. Objects that cannot be read are left as they are (not ok).
class Reader {
 public:
  Reader(db::Db& db, seqmap::SeqMap& by_seq, const std::atomic<bool>& stop,
         const std::vector<std::string>& hashes, std::vector<Scanned>& scanned, bool need_ids)
      : db_(db),
        by_seq_(by_seq),
        stop_(stop),
        hashes_(hashes),
        scanned_(scanned),
        need_ids_(need_ids),
        n_(hashes.size()),
        step_(progress_step(n_)),
        start_(std::chrono::steady_clock::now()) {}

  void read(const store::ObjectStore::Listing& listing) {
    db_.store().read_all(
        listing, [&](size_t pos, const std::string_view* bytes) { read_one(pos, bytes); }, &stop_);
  }

  std::chrono::steady_clock::time_point start() const { return start_; }

  // How many sequence numbers the scan added to the sequence map (rather
  // than replaced the hash of).
  size_t new_keys() { return new_keys_.combine(std::plus<>()); }

 private:
  // The object at position i, its stored bytes proven against its hash, or
  // nullptr when it could not be read.
  void read_one(size_t i, const std::string_view* bytes) {
    if (i != 0 && i % step_ == 0) print_progress(i, n_, start_);
    if (bytes == nullptr) return;  // unreadable objects only count towards N and the head
    store::Node node;
    try {
      node = db_.store().decode(*bytes, hashes_[i]);
    } catch (const std::exception&) {
      return;
    }
    keep(i, node);
  }

  void keep(size_t i, store::Node& node) {
    const hex::Hash32 hash = seqmap::entry(hashes_[i]);
    if (by_seq_.insert(node.seq, hash)) {
      ++new_keys_.local();
    } else {
      by_seq_.set(node.seq, hash);
    }
    Scanned& s = scanned_[i];
    s.ok = true;
    s.seq = node.seq;
    s.coll = std::move(node.coll);
    if (need_ids_) {
      if (auto target = tombstone_target(node.id, node.data, node.prev)) {
        s.tombstone = true;
        s.doc_id = std::move(*target);
      } else {
        s.doc_id = std::move(node.id);
      }
    }
  }

  db::Db& db_;
  seqmap::SeqMap& by_seq_;
  const std::atomic<bool>& stop_;
  const std::vector<std::string>& hashes_;
  std::vector<Scanned>& scanned_;
  const bool need_ids_;
  const size_t n_;
  const size_t step_;
  const std::chrono::steady_clock::time_point start_;
  tbb::enumerable_thread_specific<size_t> new_keys_{0};
};

// Positions of `hashes` in ascending byte order of their texts. The sort
// runs on the first eight bytes (big-endian, zero-padded), which order like
// the texts themselves, and compares whole texts only on a tie.
std::vector<size_t> ascending_order(const std::vector<std::string>& hashes) {
  std::vector<std::pair<uint64_t, size_t>> keys(hashes.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, hashes.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        const std::string& h = hashes[i];
                        uint64_t key = 0;
                        for (size_t b = 0; b < 8; ++b) {
                          key = (key << 8) | (b < h.size() ? static_cast<unsigned char>(h[b]) : 0u);
                        }
                        keys[i] = {key, i};
                      }
                    });
  tbb::parallel_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return hashes[a.second] < hashes[b.second];
  });
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
  return order;
}

// BLAKE2b-512 (first 32 bytes, hex) over max_seq as 8 little-endian bytes
// and the texts of `hashes` taken in `order`, fed through a small staging
// buffer rather than one call per text.
std::string head_digest(uint64_t max_seq, const std::vector<std::string>& hashes,
                        const std::vector<size_t>& order) {
  constexpr size_t kStage = 64 << 10;
  crypto::Blake2b512 digest;
  std::string stage;
  stage.reserve(kStage);
  for (int b = 0; b < 8; ++b) stage.push_back(static_cast<char>((max_seq >> (8 * b)) & 0xff));
  for (size_t i : order) {
    const std::string& h = hashes[i];
    if (stage.size() + h.size() > kStage) {
      digest.update(stage);
      stage.clear();
      if (h.size() > kStage) {
        digest.update(h);
        continue;
      }
    }
    stage.append(h);
  }
  digest.update(stage);
  crypto::Digest32 d = digest.finish_32();
  return hex::encode(d.data(), d.size());
}

}  // namespace

uint64_t progress_step(uint64_t n) {
  return std::max<uint64_t>(n / 10, 1000);
}

std::optional<std::string> tombstone_target(std::string_view id, const json::value& data,
                                            const std::optional<std::string>& prev) {
  if (!id.starts_with(kTombstonePrefix) || !prev || !data.is_object()) return std::nullopt;
  const json::object& o = data.get_object();
  const json::value* deleted = o.if_contains("_deleted");
  const json::value* was = o.if_contains("_prev");
  if (deleted == nullptr || !deleted->is_string() || was == nullptr || !was->is_string()) {
    return std::nullopt;
  }
  std::string_view target(deleted->get_string().data(), deleted->get_string().size());
  if (id.substr(kTombstonePrefix.size()) != target) return std::nullopt;
  if (std::string_view(was->get_string().data(), was->get_string().size()) != *prev) {
    return std::nullopt;
  }
  return std::string(target);
}

void run(db::Db& db) {
  const bool forced = db.rebuild_ids_.load(std::memory_order_acquire);
  // Emptiness is decided before anything is read: nothing writes ids while
  // the database is not ready, and the migration's pending sets count.
  const bool ids_empty = !forced && db.ids().is_empty();
  const bool graveyard_empty = !forced && db.graveyard().is_empty();
  const bool need_ids = forced || ids_empty;

  store::ObjectStore::Listing listing = db.store().list_all();
  std::vector<std::string>& hashes = listing.hashes;
  const size_t n = hashes.size();
  std::vector<Scanned> scanned(n);

  size_t new_keys = 0;
  // The order of the head digest depends on the list alone: it is sorted
  // beside the reads.
  std::vector<size_t> head_order;
  tbb::task_group sorting;
  if (n > 0) {
    fmt::print(stderr, "  [kelmd] background scan — {} objects...\n", n);
    sorting.run([&] { head_order = ascending_order(hashes); });
    // Every readable object adds one sequence number: size the map once
    // rather than rehash it while the readers insert.
    db.by_seq_.reserve(n);
    Reader reader(db, db.by_seq_, db.dropped_, hashes, scanned, need_ids);
    reader.read(listing);
    if (db.is_dropped()) {
      // Its folder is going away: nothing of the scan would be kept.
      sorting.wait();
      fmt::print(stderr, "\n  [kelmd] background scan stopped — the database was dropped\n");
      return;
    }
    new_keys = reader.new_keys();
    listing.locations.clear();
    listing.locations.shrink_to_fit();
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - reader.start()).count();
    fmt::print(stderr, "\r  [kelmd]   100%  {:>8} / {:>8}  ({:.1f}s){:24}\n", n, n, secs, "");
  } else if (!forced) {
    db.ready_.store(true, std::memory_order_release);
    return;
  }

  // Counter.
  uint64_t max_seq = 0;
  size_t readable = 0;
  for (const Scanned& s : scanned) {
    if (!s.ok) continue;
    ++readable;
    max_seq = std::max(max_seq, s.seq);
  }

  // The head digest and the search for the newest entry of the sequence map
  // only read what the parallel part left, so they run beside the tips and
  // the id-index rebuild; their results are stored in the same order as ever.
  // Nothing removes entries from the sequence map: when it holds exactly the
  // entries the scan added, its newest one is the largest sequence number
  // read, and it need not be walked.
  sorting.wait();
  std::string head;
  std::optional<uint64_t> newest;
  tbb::task_group side;
  if (n > 0) {
    side.run([&] { head = head_digest(max_seq, hashes, head_order); });
    if (db.by_seq_.size() == new_keys) {
      if (readable > 0) newest = max_seq;
    } else {
      side.run([&] {
        db.by_seq_.for_each([&](uint64_t seq, const hex::Hash32&) {
          if (!newest || seq > *newest) newest = seq;
        });
      });
    }
  }

  // Collection tips: the newest node per collection, the first met on a tie.
  std::unordered_map<std::string, db::TipEntry, TextHash, TextEqual> tips;
  for (size_t pos = 0; pos < n; ++pos) {
    const Scanned& s = scanned[pos];
    if (!s.ok) continue;
    auto it = tips.find(s.coll);
    if (it == tips.end()) {
      tips.emplace(s.coll, db::TipEntry{s.seq, hashes[pos]});
    } else if (s.seq > it->second.seq) {
      it->second = db::TipEntry{s.seq, hashes[pos]};
    }
  }

  if (n > 0) db.next_seq_.store(max_seq + 1, std::memory_order_release);
  for (auto& [coll, tip] : tips) db.coll_tips_.set(coll, std::move(tip));
  tips.clear();

  // Id indexes.
  if (forced || (ids_empty && readable > 0)) {
    size_t live = rebuild_id_indexes(db, hashes, scanned, forced, ids_empty, graveyard_empty);
    {
      auto files = db.hold_files();
      if (files.owns_lock()) {
        flush_rebuilt(db.ids());
        flush_rebuilt(db.graveyard());
      }
    }
    if (forced) {
      if (n > 0)
        fmt::print(stderr,
                   "  [kelmd] id index rebuilt from objects after an unclean stop — {} entries\n",
                   live);
    } else {
      fmt::print(stderr, "  [kelmd] id index was empty — rebuilt {} entries from objects\n", live);
    }
  }
  settle_sorted_indexes(db, hashes, scanned);
  side.wait();
  scanned.clear();
  scanned.shrink_to_fit();

  if (n == 0) {
    // Only a rebuild after an unclean stop gets here: the store is empty, so
    // there are no counters to restore.
    db.rebuild_ids_.store(false, std::memory_order_release);
    db.ready_.store(true, std::memory_order_release);
    return;
  }

  db.set_head(std::move(head));
  hashes.clear();
  hashes.shrink_to_fit();

  // Tip: the newest entry of the sequence map.
  std::optional<std::string> tip_hash;
  if (newest) tip_hash = db.get_hash_by_seq(*newest);
  db.tip_entry_.set(db::TipEntry{max_seq, tip_hash ? std::move(*tip_hash) : std::string()});

  try {
    db.try_flush_manifest();
  } catch (const std::exception& e) {
    fmt::print(stderr, "kelm: MANIFEST flush failed: {}\n", e.what());
  }
  db.rebuild_ids_.store(false, std::memory_order_release);
  db.ready_.store(true, std::memory_order_release);
  fmt::print(stderr, "  [kelmd] background scan complete — seq={} objects={} MANIFEST written\n",
             max_seq, n);
}

}  // namespace kelm::scan

namespace kelm::db {

void Db::start_cold_scan(std::shared_ptr<Db> db) {
  if (!db || db->is_ready()) return;
  if (!db->store().all_hashes().next()) {
    // Nothing stored: ready at once, no thread, no line. After an unclean
    // stop the id indexes may still name objects that never landed.
    if (db->rebuild_ids_.load(std::memory_order_acquire)) {
      scan::run(*db);
    } else {
      db->ready_.store(true, std::memory_order_release);
    }
    return;
  }
  Db* self = db.get();
  std::lock_guard lock(self->background_mu_);
  if (self->scanner_.joinable() || self->stopping_) return;
  fmt::print(stderr,
             "  [kelmd] cold start — background scan starting, server accepting reads now\n");
  try {
    self->scanner_ = std::thread([self] { scan::run(*self); });
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

}  // namespace kelm::db
