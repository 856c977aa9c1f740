#include "engine/scan.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/crypto.h"
#include "common/hex.h"
#include "engine/db.h"
#include "engine/index.h"
#include "engine/names.h"
#include "engine/node.h"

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
          std::optional<std::string> current = idx.get(coll, id);
          if (current && listed.count(*current) != 0) continue;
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
  if (db.sorted.count() == 0) return;
  for (size_t pos = 0; pos < scanned.size(); ++pos) {
    const Scanned& s = scanned[pos];
    if (!s.ok || !db.sorted.has_any(s.coll)) continue;
    store::Node node;
    try {
      node = db.store.read(hashes[pos]);
    } catch (const std::exception&) {
      continue;
    }
    if (!node.data.is_object()) continue;
    std::optional<std::string> current = db.ids.get(node.coll, node.id);
    bool is_current = current && *current == hashes[pos];
    for (const auto& kv : node.data.get_object()) {
      if (!db.sorted.has(node.coll, kv.key())) continue;
      if (is_current) {
        db.sorted.insert(node.coll, kv.key(), kv.value(), hashes[pos]);
      } else {
        db.sorted.remove(node.coll, kv.key(), kv.value(), hashes[pos]);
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
  DocMap tombs;
  for (size_t pos = 0; pos < scanned.size(); ++pos) {
    const Scanned& s = scanned[pos];
    if (!s.ok) continue;
    keep_newest(docs, s.coll, s.doc_id, s, pos);
    if (s.tombstone) keep_newest(tombs, s.coll, s.doc_id, s, pos);
  }
  std::unordered_set<std::string_view> listed;
  if (forced) listed.insert(hashes.begin(), hashes.end());

  Wanted live;
  for (const auto& [key, n] : docs) {
    if (n.tombstone || !indexable(key.first, key.second)) continue;
    live.emplace(key, hashes[n.pos]);
  }
  size_t live_count = live.size();
  rebuild_index(db.ids, live, docs, listed, ids_empty);
  live.clear();

  if (forced || graveyard_empty) {
    Wanted deleted;
    for (const auto& [key, n] : tombs) {
      if (indexable(key.first, key.second)) deleted.emplace(key, hashes[n.pos]);
    }
    rebuild_index(db.graveyard, deleted, tombs, listed, graveyard_empty);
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

}  // namespace

uint64_t progress_step(uint64_t n) {
  return std::max<uint64_t>(n / 10, 1000);
}

std::string scan_head(uint64_t max_seq, std::vector<std::string>& hashes) {
  std::sort(hashes.begin(), hashes.end());
  crypto::Blake2b512 digest;
  char le[8];
  for (int b = 0; b < 8; ++b) le[b] = static_cast<char>((max_seq >> (8 * b)) & 0xff);
  digest.update(std::string_view(le, 8));
  for (const std::string& h : hashes) digest.update(h);
  crypto::Digest32 d = digest.finish_32();
  return hex::encode(d.data(), d.size());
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

void run(const std::shared_ptr<db::Db>& db_ptr) {
  db::Db& db = *db_ptr;
  const bool forced = db.rebuild_ids.load(std::memory_order_acquire);
  // Emptiness is decided before anything is read: nothing writes ids while
  // the database is not ready, and the migration's pending sets count.
  const bool ids_empty = !forced && db.ids.is_empty();
  const bool graveyard_empty = !forced && db.graveyard.is_empty();
  const bool need_ids = forced || ids_empty;

  std::vector<std::string> hashes;
  {
    store::HashList list = db.store.all_hashes();
    while (auto h = list.next()) hashes.push_back(std::move(*h));
  }
  const size_t n = hashes.size();
  std::vector<Scanned> scanned(n);

  if (n > 0) {
    fmt::print(stderr, "  [kelmd] background scan — {} objects...\n", n);
    const size_t step = progress_step(n);
    const auto start = std::chrono::steady_clock::now();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        if (i != 0 && i % step == 0) print_progress(i, n, start);
        store::Node node;
        try {
          node = db.store.read(hashes[i]);
        } catch (const std::exception&) {
          continue;  // unreadable objects only count towards N and the head
        }
        db.by_seq.set(node.seq, hashes[i]);
        Scanned& s = scanned[i];
        s.ok = true;
        s.seq = node.seq;
        s.coll = std::move(node.coll);
        if (need_ids) {
          if (auto target = tombstone_target(node.id, node.data, node.prev)) {
            s.tombstone = true;
            s.doc_id = std::move(*target);
          } else {
            s.doc_id = std::move(node.id);
          }
        }
      }
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print(stderr, "\r  [kelmd]   100%  {:>8} / {:>8}  ({:.1f}s){:24}\n", n, n, secs, "");
  } else if (!forced) {
    db.ready.store(true, std::memory_order_release);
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

  // Collection tips: the newest node per collection, the first met on a tie.
  std::unordered_map<std::string, db::TipEntry, TextHash, TextEqual> tips;
  for (size_t pos = 0; pos < n; ++pos) {
    const Scanned& s = scanned[pos];
    if (!s.ok) continue;
    auto [it, inserted] = tips.try_emplace(s.coll, db::TipEntry{s.seq, hashes[pos]});
    if (!inserted && s.seq > it->second.seq) it->second = db::TipEntry{s.seq, hashes[pos]};
  }

  if (n > 0) db.next_seq.store(max_seq + 1, std::memory_order_release);
  for (auto& [coll, tip] : tips) db.coll_tips.set(coll, std::move(tip));
  tips.clear();

  // Id indexes.
  if (forced || (ids_empty && readable > 0)) {
    size_t live = rebuild_id_indexes(db, hashes, scanned, forced, ids_empty, graveyard_empty);
    {
      auto files = db.hold_files();
      if (files.owns_lock()) {
        flush_rebuilt(db.ids);
        flush_rebuilt(db.graveyard);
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
  scanned.clear();
  scanned.shrink_to_fit();

  if (n == 0) {
    // Only a rebuild after an unclean stop gets here: the store is empty, so
    // there are no counters to restore.
    db.rebuild_ids.store(false, std::memory_order_release);
    db.ready.store(true, std::memory_order_release);
    return;
  }

  // Head.
  db.head_hash.set(scan_head(max_seq, hashes));
  hashes.clear();
  hashes.shrink_to_fit();

  // Tip: the newest entry of the sequence map.
  std::optional<std::pair<uint64_t, std::string>> newest;
  db.by_seq.for_each([&](uint64_t seq, const std::string& hash) {
    if (!newest || seq > newest->first) newest.emplace(seq, hash);
  });
  db.tip_entry.set(db::TipEntry{max_seq, newest ? std::move(newest->second) : std::string()});

  try {
    db.try_flush_manifest();
  } catch (const std::exception& e) {
    fmt::print(stderr, "kelm: MANIFEST flush failed: {}\n", e.what());
  }
  db.rebuild_ids.store(false, std::memory_order_release);
  db.ready.store(true, std::memory_order_release);
  fmt::print(stderr, "  [kelmd] background scan complete — seq={} objects={} MANIFEST written\n",
             max_seq, n);
}

}  // namespace kelm::scan

namespace kelm::db {

void Db::start_cold_scan(std::shared_ptr<Db> db) {
  if (!db || db->is_ready()) return;
  if (!db->store.all_hashes().next()) {
    // Nothing stored: ready at once, no thread, no line. After an unclean
    // stop the id indexes may still name objects that never landed.
    if (db->rebuild_ids.load(std::memory_order_acquire)) {
      scan::run(db);
    } else {
      db->ready.store(true, std::memory_order_release);
    }
    return;
  }
  fmt::print(stderr,
             "  [kelmd] cold start — background scan starting, server accepting reads now\n");
  try {
    std::thread([db = std::move(db)]() mutable {
      scan::run(db);
      // When this was the last reference, the release flush runs here.
      db.reset();
    }).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

}  // namespace kelm::db
