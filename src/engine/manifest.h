// MANIFEST: the small checkpoint of a database folder (next sequence number,
// head, newest node, newest node per collection) that makes a restart warm,
// and the background ticker that keeps it, the id indexes and the active
// segment flushed while the database is in use.
//
// The Db members that write and read it (try_flush_manifest,
// flush_manifest_if_dirty, try_flush_all, release_flush, warm_start,
// start_manifest_ticker) are declared in db.h and defined in db_checkpoint.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::db {
class Db;
}

namespace kelm::manifest {

// The file names inside a database folder.
inline constexpr std::string_view kFile = "MANIFEST";
inline constexpr std::string_view kTmpFile = "MANIFEST.tmp";
// Present while a process has the database open; removed only after the final
// flush of a clean stop. Finding it at opening means the last run was killed
// or crashed, so MANIFEST and the id indexes may lag the stored objects.
inline constexpr std::string_view kRunningMarker = "RUNNING";

struct Manifest {
  uint64_t seq = 0;      // next sequence number to hand out
  std::string head;      // 64 hex digits, or empty
  std::string tip_hash;  // hash of the newest node, or empty
  // collection -> hash of its newest node
  std::vector<std::pair<std::string, std::string>> coll_tips;
};

// Compact JSON: {"seq":..,"head":..,"tip_hash":..,"coll_tips":{..}}, no white
// space, no final line feed; collections in ascending order.
std::string encode(const Manifest& m);

// Reads either form: an object with "seq" and "head" (and optionally
// "tip_hash" and "coll_tips"; other keys ignored), or an array of the same
// values in that order. Throws kelm::Error when the text is not one.
Manifest parse(std::string_view text);

// The values a MANIFEST rewrite would store right now. The head and the tip
// are read one after the other, never locked together.
Manifest snapshot(const db::Db& db);

// One turn of the ticker: id-index buffers, then, when the head moved, the
// active segment and MANIFEST. Failures are printed; nothing is thrown.
void tick(db::Db& db);

}  // namespace kelm::manifest
