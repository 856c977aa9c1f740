// Test access to the counters and flags a Db keeps to itself: tests check
// what a write, a scan or a warm start left in them, and put a database into
// states (not ready, maps cleared) that only recovery reaches otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/hex.h"
#include "engine/db.h"

namespace kelm::db {

class DbInternals {
 public:
  static std::string head(const Db& db) { return db.head(); }
  static TipEntry tip_entry(const Db& db) { return db.tip_entry_.get(); }
  static std::optional<TipEntry> coll_tip(const Db& db, const std::string& coll) {
    return db.coll_tips_.get(coll);
  }
  static std::map<std::string, TipEntry> coll_tips(const Db& db) {
    std::map<std::string, TipEntry> out;
    for (auto& [coll, tip] : db.coll_tips_.snapshot()) out.emplace(std::move(coll), std::move(tip));
    return out;
  }
  static std::map<uint64_t, std::string> by_seq(const Db& db) {
    std::map<uint64_t, std::string> out;
    for (auto& [seq, hash] : db.by_seq_.snapshot()) out.emplace(seq, hex::encode_hash64(hash));
    return out;
  }
  static std::optional<std::string> hash_at(const Db& db, uint64_t seq) {
    return db.get_hash_by_seq(seq);
  }
  static bool dirty(const Db& db) { return db.dirty_.load(); }
  static bool rebuild_ids(const Db& db) { return db.rebuild_ids_.load(); }
  // Whether the opening holds the folder's exclusive lock.
  static bool holds_lock(const Db& db) { return db.lock_file_.held(); }

  static void set_ready(Db& db, bool ready) { db.ready_.store(ready); }
  // As after a warm start, which restores neither.
  static void forget_seq_map(Db& db) { db.by_seq_.clear(); }
  static void forget_collections(Db& db) { db.collection_set_.clear(); }
};

}  // namespace kelm::db
